/*
 * Serves the agent's file reads and writes while holding them to the session's roots. Both
 * operations first pass the path through confine(), which refuses relative and ".." paths,
 * resolves links and looks for a root that holds the outcome; from then on they use the path it
 * returned, not the one requested. Failures come back as an Answer with a JSON-RPC code: invalid
 * params for a refused path or an absent file, internal error for trouble with size, encoding or
 * the disk.
 */
#include "agent_kernel/devin/devin_workspace_files.h"

#include "core/path_style.h"
#include "core/text.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

namespace {

constexpr qint64 kInvalidParams = -32602;
constexpr qint64 kInternalError = -32603;

const QString kOutsideRoots = QStringLiteral("Path outside workspace roots");

Qt::CaseSensitivity workspaceCase()
{
    return hostPathStyle() == PathStyle::windows ? Qt::CaseInsensitive : Qt::CaseSensitive;
}

// Forward slashes, as Qt's resolved paths have them.
QString uniformPath(const QString &path)
{
    // On other systems a backslash is an ordinary character in a file name, so it is left alone
    // there.
    return hostPathStyle() == PathStyle::windows ? QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')) : path;
}

bool hasParentSegment(const QString &uniform)
{
    for (const QString &segment : uniform.split(QLatin1Char('/'))) {
        // Whole segments are compared, so a name like "a..b" passes while "a/../b" does not.
        if (segment == QLatin1String(".."))
            return true;
    }
    return false;
}

// A link counts as present even when it leads nowhere: it must be resolved,
// never written through blindly.
bool isPresent(const QFileInfo &info)
{
    return info.exists() || info.isSymLink();
}

// The path with its deepest present part resolved through its links; none
// when that part cannot be resolved.
std::optional<QString> resolvedThroughExisting(const QString &uniform)
{
    QString present = QDir::cleanPath(uniform);
    QStringList missing;
    while (!isPresent(QFileInfo(present))) {
        const QFileInfo info(present);
        const QString parent = info.path();
        // Ends the climb at the top of the file system, where a path is its own parent and the
        // loop would otherwise never finish.
        if (parent == present || info.fileName().isEmpty())
            return std::nullopt;
        // The climb meets the last name first, so each is put in front: for /w/a/b.txt with only
        // /w present, the list ends as a, b.txt.
        missing.prepend(info.fileName());
        present = parent;
    }
    // Gives empty text for a link that leads nowhere, which turns into a refusal below.
    const QString resolved = QFileInfo(present).canonicalFilePath();
    if (resolved.isEmpty())
        return std::nullopt;
    if (missing.isEmpty())
        return resolved;
    return resolved + (resolved.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/"))
           + missing.join(QLatin1Char('/'));
}

QString resolvedRoot(const QString &root)
{
    const QString cleaned = QDir::cleanPath(uniformPath(root));
    const QString resolved = QFileInfo(cleaned).canonicalFilePath();
    // A root that does not exist has no canonical form and is compared by its cleaned spelling.
    return resolved.isEmpty() ? cleaned : resolved;
}

bool liesWithin(const QString &path, const QString &root)
{
    if (path.compare(root, workspaceCase()) == 0)
        return true;
    // The closing slash keeps siblings out: /work2/x starts with /work but not with /work/.
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.startsWith(prefix, workspaceCase());
}

DevinWorkspaceFiles::Answer workspaceError(qint64 code, const QString &message)
{
    DevinWorkspaceFiles::Answer answer;
    answer.errorCode = code;
    answer.errorMessage = message;
    return answer;
}

} // namespace

std::optional<QString> DevinWorkspaceFiles::confine(const QStringList &roots, const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty() || !QDir::isAbsolutePath(trimmed))
        return std::nullopt;
    const QString uniform = uniformPath(trimmed);
    // Must come before the path is cleaned, since cleanPath() folds ".." away as text:
    // /w/link/../x would become /w/x wherever the link leads.
    if (hasParentSegment(uniform))
        return std::nullopt;
    const std::optional<QString> resolved = resolvedThroughExisting(uniform);
    if (!resolved)
        return std::nullopt;
    for (const QString &root : roots) {
        // A blank root would end up as the prefix "/", which every absolute Unix path starts with.
        if (root.trimmed().isEmpty())
            continue;
        if (liesWithin(*resolved, resolvedRoot(root.trimmed())))
            return QDir::toNativeSeparators(*resolved);
    }
    return std::nullopt;
}

DevinWorkspaceFiles::Answer DevinWorkspaceFiles::read(const QStringList &roots, const QString &path)
{
    const std::optional<QString> confined = confine(roots, path);
    if (!confined)
        return workspaceError(kInvalidParams, kOutsideRoots);
    const QFileInfo info(*confined);
    if (!info.exists())
        return workspaceError(kInvalidParams, QStringLiteral("File not found: ") + *confined);
    if (info.size() > kReadLimit)
        return workspaceError(kInternalError, QStringLiteral("File is larger than 16 MiB: ") + *confined);
    QFile file(*confined);
    if (!file.open(QIODevice::ReadOnly))
        return workspaceError(kInternalError, file.errorString());
    // One byte past the limit tells a file that grew since it was measured.
    const QByteArray bytes = file.read(kReadLimit + 1);
    if (bytes.size() > kReadLimit)
        return workspaceError(kInternalError, QStringLiteral("File is larger than 16 MiB: ") + *confined);
    // The read returns only bytes, so a failure partway shows up in error() alone.
    if (file.error() != QFileDevice::NoError)
        return workspaceError(kInternalError, file.errorString());
    const std::optional<QString> text = decodeUtf8Strict(bytes);
    if (!text)
        return workspaceError(kInternalError, QStringLiteral("File is not valid UTF-8: ") + *confined);
    Answer answer;
    answer.result = JsonObject(Json{{"content", json::fromString(*text)}});
    answer.path = *confined;
    return answer;
}

DevinWorkspaceFiles::Answer DevinWorkspaceFiles::write(const QStringList &roots, const QString &path,
                                                       const QString &content)
{
    const std::optional<QString> confined = confine(roots, path);
    if (!confined)
        return workspaceError(kInvalidParams, kOutsideRoots);
    const QString parent = QFileInfo(*confined).path();
    if (!QDir().mkpath(parent))
        return workspaceError(kInternalError, QStringLiteral("Cannot create the folder: ") + parent);
    // The folders may have changed between the check and their creation.
    const std::optional<QString> target = confine(roots, *confined);
    if (!target)
        return workspaceError(kInvalidParams, kOutsideRoots);
    QFile file(*target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return workspaceError(kInternalError, file.errorString());
    const QByteArray bytes = content.toUtf8();
    // QFile buffers its writes, so an error such as a full disk may appear only at the flush.
    if (file.write(bytes) != bytes.size() || !file.flush())
        return workspaceError(kInternalError, file.errorString());
    file.close();
    Answer answer;
    // An empty object still counts as a result; error answers leave the field unset.
    answer.result = JsonObject();
    answer.path = *target;
    return answer;
}
