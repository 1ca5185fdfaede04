/*
 * Reads a published component description and accepts it only as a whole. The fields are first
 * normalised by trimming, lower-casing or path cleaning, then checked together, so a caller gets
 * either a manifest that meets every rule here or a FormatError. Paths are read first, which makes
 * a bad path the error reported even when other fields are broken too.
 */
#include "services/skills/skill_component_manifest.h"

#include "core/errors.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <cmath>

namespace {

[[noreturn]] void failComponentManifest()
{
    throw FormatError(QStringLiteral("skill component manifest is invalid"));
}

// "\" reads as "/"; a leading "." segment is fine, an empty or ".." one is
// not.
QString componentRelativePath(const QString &raw)
{
    QString path = raw.trimmed().replace(u'\\', u'/');
    if (path.isEmpty())
        return path;
    // Backslashes are already slashes here, so "\x" fails as absolute; the colon test stops drive
    // forms such as "C:/x".
    bool unsafe = path.startsWith(u'/') || path.contains(QChar(0)) || path.contains(u':');
    // The split yields an empty segment for "a//b" and for a trailing slash as in "bin/", so both
    // are refused, while "./run" passes.
    for (const QString &segment : path.split(u'/')) {
        if (segment.isEmpty() || segment == QLatin1String(".."))
            unsafe = true;
    }
    if (unsafe)
        throw FormatError(QStringLiteral("skill component path is unsafe"));
    return path;
}

qint64 componentSize(const Json &json)
{
    const Json *value = json::member(json, "size");
    if (!value)
        return 0;
    if (value->is_number_integer())
        return value->get<qint64>();
    if (value->is_number_float()) {
        // The bound lies just under the qint64 limit of about 9.22e18, which keeps the cast
        // defined. 12.9 becomes 12; an infinite or larger value becomes 0, which the size check
        // then rejects.
        const double whole = std::trunc(value->get<double>());
        return std::isfinite(whole) && std::fabs(whole) < 9.2e18 ? qint64(whole) : 0;
    }
    bool ok = false;
    const qint64 parsed = json::asTextForm(*value).value_or(QString()).trimmed().toLongLong(&ok, 10);
    return ok ? parsed : 0;
}

// The match covers the whole text only because each pattern is anchored with \A and \z; a new
// pattern needs both. Unlike $, \z does not tolerate a trailing newline.
bool matchesWhole(const QRegularExpression &pattern, const QString &text)
{
    return pattern.match(text).hasMatch();
}

} // namespace

SkillComponentManifest SkillComponentManifest::fromJson(const Json &json)
{
    SkillComponentManifest manifest;
    manifest.entrypoint = componentRelativePath(json::textForm(json, "entrypoint"));
    manifest.bootstrap = componentRelativePath(json::textForm(json, "bootstrap"));
    manifest.skillId = json::textForm(json, "skill_id").trimmed();
    manifest.componentId = json::textForm(json, "component_id").trimmed();
    manifest.version = json::textForm(json, "version").trimmed();
    manifest.platform = json::textForm(json, "platform").trimmed().toLower();
    manifest.downloadPath = json::textForm(json, "download_path").trimmed();
    manifest.fileName = json::textForm(json, "file_name").trimmed();
    manifest.sha256 = json::textForm(json, "sha256").trimmed().toLower();
    manifest.size = componentSize(json);

    static const QRegularExpression skillIdPattern(
        QStringLiteral("\\Askill_kelvra_[a-z0-9](?:[a-z0-9-]{0,78}[a-z0-9])?\\z"));
    // One to 80 characters: a first, up to 78 in the middle and a last, so a hyphen can stand
    // neither first nor last.
    static const QRegularExpression componentIdPattern(QStringLiteral("\\A[a-z0-9](?:[a-z0-9-]{0,78}[a-z0-9])?\\z"));
    static const QRegularExpression versionPattern(QStringLiteral("\\A[0-9]+\\.[0-9]+\\.[0-9]+\\z"));
    static const QRegularExpression fileNamePattern(QStringLiteral(
        "\\Akelvra-component-[a-z0-9][a-z0-9-]{0,79}-(?:windows|linux|macos)-(?:x64|arm64)-[0-9]+\\.[0-9]+\\.[0-9]+\\.zip\\z"));
    static const QRegularExpression sha256Pattern(QStringLiteral("\\A[0-9a-f]{64}\\z"));
    static const QStringList platforms{QStringLiteral("windows-x64"), QStringLiteral("windows-arm64"),
                                       QStringLiteral("linux-x64"),   QStringLiteral("linux-arm64"),
                                       QStringLiteral("macos-x64"),   QStringLiteral("macos-arm64")};
    // The file name pattern admits no slash, so the required download path is exactly one segment
    // below "/dl/". An empty bootstrap passes, an empty entry point does not.
    if (!matchesWhole(skillIdPattern, manifest.skillId) || !matchesWhole(componentIdPattern, manifest.componentId)
        || !matchesWhole(versionPattern, manifest.version) || !platforms.contains(manifest.platform)
        || !matchesWhole(fileNamePattern, manifest.fileName)
        || manifest.downloadPath != QStringLiteral("/dl/") + manifest.fileName
        || !matchesWhole(sha256Pattern, manifest.sha256) || manifest.size < 1
        || manifest.size > kMaxSkillComponentSize || manifest.entrypoint.isEmpty())
        failComponentManifest();
    return manifest;
}
