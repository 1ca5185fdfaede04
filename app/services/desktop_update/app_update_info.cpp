/*
 * Reads a decoded update manifest into a plain value and derives the version label, size text and
 * file name from it. fromJson() takes the keys one by one: a text or list of the wrong JSON type
 * ends the whole reading with FormatError, while a number or flag that yields no value becomes 0
 * or false. The labels work on the stored fields alone and change nothing, so they also work on a
 * default-constructed value.
 */
#include "services/desktop_update/app_update_info.h"

#include "core/errors.h"

#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

namespace {

[[noreturn]] void throwInvalidUpdateManifest()
{
    throw FormatError(QStringLiteral("更新清单格式无效"));
}

// None for an absent key and for null, so the caller's default applies. A text of blanks is
// present and comes back as "", so a blank "title" stays empty and does not get the default.
std::optional<QString> manifestText(const Json &manifest, std::string_view key)
{
    const Json *value = json::member(manifest, key);
    if (!value || value->is_null())
        return std::nullopt;
    if (!value->is_string())
        throwInvalidUpdateManifest();
    return json::asString(*value).value_or(QString()).trimmed();
}

// 0 therefore stands for "not given"; resolvedVersionLabel() and sizeLabel() rely on it by
// treating values below 1 as unknown.
qint64 manifestInteger(const Json &manifest, std::string_view key)
{
    return json::integerLenient(manifest, key).value_or(0);
}

} // namespace

AppUpdateInfo AppUpdateInfo::fromJson(const Json &manifest)
{
    AppUpdateInfo info;
    info.app = manifestText(manifest, "app").value_or(QString());
    info.platform = manifestText(manifest, "platform").value_or(QStringLiteral("android"));
    info.versionName = manifestText(manifest, "version_name").value_or(QString());
    info.versionCode = manifestInteger(manifest, "version_code");
    info.forced = json::boolean(manifest, "force").value_or(false);
    info.title = manifestText(manifest, "title").value_or(QStringLiteral("发现新版本"));
    if (const Json *changelog = json::member(manifest, "changelog"); changelog && !changelog->is_null()) {
        if (!changelog->is_array())
            throwInvalidUpdateManifest();
        for (const Json &item : *changelog) {
            // Entries without a text form, or with a blank one, are dropped and do not fail the
            // manifest.
            const QString line = json::asTextForm(item).value_or(QString()).trimmed();
            if (!line.isEmpty())
                info.changelog.append(line);
        }
    }
    info.url = manifestText(manifest, "apk_url").value_or(QString());
    info.sha256 = manifestText(manifest, "sha256").value_or(QString());
    info.size = manifestInteger(manifest, "size");
    info.minSupportedVersionCode = manifestInteger(manifest, "min_supported_version_code");
    info.accountProtocol = manifestInteger(manifest, "account_protocol");
    info.minimumAccountProtocol = manifestInteger(manifest, "minimum_account_protocol");
    // A date that cannot be parsed leaves the field unset; only a value that is not text is an
    // error here.
    if (const std::optional<QString> retirement = manifestText(manifest, "legacy_protocol_retirement_at"))
        if (const std::optional<DateTime> time = DateTime::parse(*retirement))
            info.legacyProtocolRetirementAt = time->toUtc();
    return info;
}

QString AppUpdateInfo::resolvedVersionLabel() const
{
    if (!versionName.isEmpty())
        return versionName;
    if (versionCode >= 1)
        return QString::number(versionCode);
    return QStringLiteral("未知版本");
}

QString AppUpdateInfo::sizeLabel() const
{
    if (size < 1)
        return {};
    // The divisors are powers of 1024: 1536 gives "1.5 KB" and 1073741824 gives "1.00 GB".
    const double bytes = double(size);
    if (size < 1024)
        return QString::number(size) + QStringLiteral(" B");
    if (size < 1048576)
        return QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KB");
    if (size < 1073741824)
        return QString::number(bytes / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(bytes / 1073741824.0, 'f', 2) + QStringLiteral(" GB");
}

QString AppUpdateInfo::resolvedFileName() const
{
    // QUrl::path() leaves the query out, so a URL ending in "/a.apk?x=1" gives "a.apk". An empty
    // URL, or a path ending in "/", gives an empty segment and falls through to the built name.
    const QString path = QUrl(url).path();
    const QString last = path.section(QLatin1Char('/'), -1).trimmed();
    if (!last.isEmpty())
        return last;
    return QStringLiteral("kelvra-") + resolvedVersionLabel() + QStringLiteral(".apk");
}

AppUpdateInfo AppUpdateInfo::copyWith(const QString &newUrl) const
{
    // The hash and size are carried over, so the new URL has to lead to the same package.
    AppUpdateInfo copy = *this;
    copy.url = newUrl;
    return copy;
}
