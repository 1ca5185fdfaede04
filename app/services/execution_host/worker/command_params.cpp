/*
 * Turns loosely typed command params into plain values, giving zero or an empty list for missing
 * input instead of raising.
 */
#include "services/execution_host/worker/command_params.h"

#include <nlohmann/json.hpp>

namespace command_params {

qint64 positiveInt(const Json *value)
{
    if (!value)
        return 0;
    return json::asIntegerTruncating(*value).value_or(0);
}

QStringList commandAttachmentIds(const Json &params)
{
    QStringList ids;
    const Json *value = json::member(params, "attachment_ids");
    if (!value || !value->is_array())
        return ids;
    for (const Json &entry : *value) {
        // Ids are trimmed before the duplicate check, so ["a", " a ", ""] gives one id, "a".
        const QString id = json::asString(entry).value_or(QString()).trimmed();
        if (!id.isEmpty() && !ids.contains(id))
            ids.append(id);
    }
    return ids;
}

bool isImageAttachment(const QString &path, const QString &mediaType)
{
    if (mediaType.trimmed().toLower().startsWith(u"image/"))
        return true;
    // Reached when the media type does not say image, so "photo.HEIC" sent as
    // application/octet-stream still counts.
    static const char *const extensions[] = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".heic", ".heif"};
    const QString lower = path.toLower();
    for (const char *extension : extensions) {
        if (lower.endsWith(QLatin1String(extension)))
            return true;
    }
    return false;
}

} // namespace command_params
