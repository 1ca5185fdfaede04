/*
 * Checks and normalises panel paths, then hands them to the shared workspace file rules for
 * resolving and listing. All three functions split the path the same way, so the text that is
 * checked is also the text that is resolved.
 */
#include "providers/file_panel/workspace_local_access.h"

#include "core/errors.h"
#include "services/workspace/workspace_file_rules.h"

#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

namespace {

// Empty parts are dropped, so "/a//b\" gives "a" and "b", and a leading separator cannot make the
// path absolute.
QStringList filePanelPathSegments(const QString &relativePath)
{
    QString text = relativePath;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

bool hasDotSegment(const QStringList &segments)
{
    for (const QString &segment : segments) {
        // Only whole segments count; names such as ".config" or "..." pass.
        if (segment == QLatin1String(".") || segment == QLatin1String(".."))
            return true;
    }
    return false;
}

} // namespace

QString localWorkspaceDirectory(const QString &root, const QString &relativePath)
{
    const QStringList segments = filePanelPathSegments(relativePath);
    if (hasDotSegment(segments))
        throw FileSystemError(QStringLiteral("工作区路径无效"), relativePath);
    return workspaceDirectory(root, segments.join(QLatin1Char('/')));
}

QString localWorkspaceFile(const QString &root, const QString &relativePath)
{
    const QStringList segments = filePanelPathSegments(relativePath);
    if (segments.isEmpty() || hasDotSegment(segments))
        throw FileSystemError(QStringLiteral("工作区文件路径无效"), relativePath);
    return workspaceFile(root, segments.join(QLatin1Char('/')));
}

Json localWorkspaceListing(const QString &root, const QString &relativePath)
{
    // Called for its exceptions alone: a bad path fails here, before any listing is read.
    localWorkspaceDirectory(root, relativePath);
    const QString relative = filePanelPathSegments(relativePath).join(QLatin1Char('/'));
    const Json listing = workspaceListingOf(root, relative);
    Json result = Json::object();
    result["current_path"] = json::fromString(relative);
    const Json *entries = json::member(listing, "entries");
    // A listing without the member still yields an array, so the result has the same shape either
    // way.
    result["entries"] = entries ? *entries : Json::array();
    return result;
}
