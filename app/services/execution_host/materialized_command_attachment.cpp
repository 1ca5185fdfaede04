/*
 * Classifies a command attachment as image or not, so that a missing or generic media type still
 * leaves the file name to decide.
 */
#include "services/execution_host/materialized_command_attachment.h"

bool isImageAttachment(const QString &path, const QString &mediaType)
{
    // Trimmed and lower-cased first, so " Image/PNG" matches too.
    if (mediaType.trimmed().toLower().startsWith(u"image/"))
        return true;
    static const char *const extensions[] = {".jpg", ".jpeg", ".png", ".gif", ".webp", ".bmp", ".heic", ".heif"};
    const QString lower = path.toLower();
    for (const char *extension : extensions) {
        if (lower.endsWith(QLatin1String(extension)))
            return true;
    }
    return false;
}
