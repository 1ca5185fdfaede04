/*
 * Decides which names and paths are acceptable in a workspace, and lists, creates, trashes and
 * renames entries by those rules. A path from outside first becomes a relative one with forward
 * slashes; it is then joined to the root, resolved through its links and required to lie inside
 * the resolved root. Helpers that take a relative path only join it, so their callers must have
 * normalised it before. Refusals are thrown as FormatError or FileSystemError. Nothing is
 * remembered between calls, so every call examines the disk anew.
 */
#include "services/workspace/workspace_file_rules.h"

#include "core/errors.h"
#include "core/path_style.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

const char *const kBadWorkspacePath = "工作区路径无效";
const char *const kBadEntryName = "文件或文件夹名称无效";
const char *const kWorkspaceFolderMissing = "工作区文件夹不存在";
const char *const kWorkspaceFileMissing = "工作区文件不存在";
const char *const kWorkspaceEscaped = "工作区路径越界";
const char *const kWorkspaceEntryTaken = "同名文件或文件夹已存在";
const char *const kWorkspaceMetadataName = ".kelvra 是工作区保留名称，不能使用";

// The texts above are UTF-8 bytes and need this conversion; read as Latin-1 they would be garbled.
QString wsRuleText(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// An empty relative path means the root itself. Cleaning folds ".." segments, so the relative part
// must have passed workspaceRelativePath first.
QString joinUnderRoot(const QString &root, const QString &relative)
{
    return relative.isEmpty() ? QDir::cleanPath(root) : QDir::cleanPath(root + QLatin1Char('/') + relative);
}

// The path with its links resolved, or the cleaned path where nothing is.
QString resolvedWorkspacePath(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canonical;
}

// Both sides are resolved. If /w is a link to /data/w, then /w/a resolves to /data/w/a, which
// would not appear to lie under the unresolved /w.
bool liesInsideWorkspace(const QString &root, const QString &path)
{
    return safeDeleteIsInside(resolvedWorkspacePath(root), resolvedWorkspacePath(path), hostPathStyle());
}

// Name and kind are kept beside the JSON object so that sorting need not read them back out of it.
struct WorkspaceListedEntry {
    QString name;
    bool directory = false;
    Json object;
};

} // namespace

// Windows' naming limits hold on every platform. Outer blanks are trimmed and the trimmed name is
// returned: " a.txt " gives "a.txt", while "a." and "a?b" are refused.
QString workspaceEntryName(const QString &name)
{
    // Device names are reserved with or without an extension: "CON" and "com1.log" match,
    // "console.txt" and "com10" do not.
    static const QRegularExpression deviceName(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?$"),
                                               QRegularExpression::CaseInsensitiveOption);
    static const QString reserved = QStringLiteral("<>:\"/\\|?*");
    const QString trimmed = name.trimmed();
    bool refused = trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String("..")
                   || trimmed.endsWith(QLatin1Char('.')) || deviceName.match(trimmed).hasMatch();
    for (const QChar c : trimmed) {
        if (c.unicode() < 0x20 || reserved.contains(c))
            refused = true;
    }
    if (refused)
        throw FormatError(wsRuleText(kBadEntryName));
    return trimmed;
}

// Case is ignored because on a case-insensitive file system ".Kelvra" is the same folder.
void refuseWorkspaceMetadataName(const QString &name)
{
    if (name.trimmed().compare(QLatin1String(".kelvra"), Qt::CaseInsensitive) == 0)
        throw FormatError(wsRuleText(kWorkspaceMetadataName));
}

// Turns "docs\a.txt" into "docs/a.txt"; an empty path or "." gives the empty string, meaning the
// root. A leading, trailing or doubled slash leaves an empty segment and is refused, and the colon
// test refuses drive letters.
QString workspaceRelativePath(const QString &path)
{
    QString text = path.trimmed();
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (text.isEmpty() || text == QLatin1String("."))
        return {};
    const QStringList segments = text.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")
            || segment.contains(QLatin1Char(':')))
            throw FormatError(wsRuleText(kBadWorkspacePath));
    }
    // Called for its throw alone: the trimmed names it returns are dropped and the segments are
    // joined as given.
    for (const QString &segment : segments)
        workspaceEntryName(segment);
    return segments.join(QLatin1Char('/'));
}

// Empty segments are skipped, so "a/b/" gives "b" and "/" gives an empty string. The result is not
// checked, and ".." comes back as it is, so callers apply their own name rules.
QString pathBaseName(const QString &path)
{
    QString text = path;
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList segments = text.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return segments.isEmpty() ? QString() : segments.last();
}

// exists() follows links and is false for a dangling one, yet such a link still occupies the name.
bool workspaceEntryExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

QString workspaceDirectory(const QString &root, const QString &relative)
{
    const QString folder = joinUnderRoot(root, relative);
    if (!QFileInfo(folder).isDir())
        throw FileSystemError(wsRuleText(kWorkspaceFolderMissing), folder);
    // isDir() above follows links, so a link inside the workspace to a folder outside gets that
    // far and is caught here, where the resolved path is compared.
    if (!liesInsideWorkspace(root, folder))
        throw FileSystemError(wsRuleText(kWorkspaceEscaped), folder);
    return resolvedWorkspacePath(folder);
}

QString workspaceFile(const QString &root, const QString &relative)
{
    const QString file = joinUnderRoot(root, relative);
    const QFileInfo info(file);
    // A link as the last part is refused outright, even one that stays inside the root. Links
    // among the parent folders are judged by the containment test below.
    if (info.isSymLink() || !info.isFile())
        throw FileSystemError(wsRuleText(kWorkspaceFileMissing), file);
    if (!liesInsideWorkspace(root, file))
        throw FileSystemError(wsRuleText(kWorkspaceEscaped), file);
    return resolvedWorkspacePath(file);
}

Json workspaceListingOf(const QString &root, const QString &relative)
{
    const QString folder = workspaceDirectory(root, relative);
    if (!QDir(folder).isReadable())
        throw FileSystemError(QStringLiteral("Cannot list folder ") + QDir::toNativeSeparators(folder), folder);
    QList<WorkspaceListedEntry> collected;
    // Read as a stream and stop at the limit: a huge folder costs no more
    // than the entries shown.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    // The limit counts entries kept, not those skipped. It applies before the sort, so a larger
    // folder shows the entries the iterator gave first, not the first by name.
    while (collected.size() < kWorkspaceListingLimit && it.hasNext()) {
        const QFileInfo info(it.next());
        const QString name = pathBaseName(info.filePath());
        // Links and the workspace's own folder stay hidden, and an entry that vanished since it
        // was read is passed over.
        if (info.isSymLink() || name.isEmpty() || name == QLatin1String(".kelvra") || !info.exists())
            continue;
        WorkspaceListedEntry entry;
        entry.name = name;
        entry.directory = info.isDir();
        entry.object = Json::object();
        entry.object["name"] = json::fromString(name);
        // Relative to the root rather than to the listed folder: "a.txt" in "docs" gives
        // "docs/a.txt", and at the root just "a.txt".
        entry.object["path"] = json::fromString(relative.isEmpty() ? name : relative + QLatin1Char('/') + name);
        entry.object["is_directory"] = entry.directory;
        entry.object["size"] = entry.directory ? qint64(0) : info.size();
        entry.object["modified_at"] =
            json::fromString(info.lastModified().toUTC().toString(Qt::ISODateWithMs));
        collected.append(std::move(entry));
    }
    // Folders come first, then names without regard to case. Being stable, the sort leaves names
    // that differ only in case in the order they were read.
    std::stable_sort(collected.begin(), collected.end(),
                     [](const WorkspaceListedEntry &a, const WorkspaceListedEntry &b) {
                         if (a.directory != b.directory)
                             return a.directory;
                         return a.name.toLower() < b.name.toLower();
                     });
    Json entries = Json::array();
    for (WorkspaceListedEntry &entry : collected)
        entries.push_back(std::move(entry.object));
    Json listing = Json::object();
    listing["root_name"] = json::fromString(pathBaseName(root));
    listing["current_path"] = json::fromString(relative);
    listing["entries"] = std::move(entries);
    // Set when the limit was reached, whether or not more entries follow. Moving the objects out
    // above leaves the count of collected unchanged.
    listing["truncated"] = collected.size() >= kWorkspaceListingLimit;
    return listing;
}

void createWorkspaceEntry(const QString &root, const QString &relativePath, const QString &name, bool folder)
{
    const QString parent = workspaceDirectory(root, workspaceRelativePath(relativePath));
    const QString entryName = workspaceEntryName(name);
    refuseWorkspaceMetadataName(entryName);
    const QString target = parent + QLatin1Char('/') + entryName;
    if (workspaceEntryExists(target))
        throw FileSystemError(wsRuleText(kWorkspaceEntryTaken), target);
    if (folder) {
        if (!QDir(parent).mkdir(entryName)) {
            // Asked again after the failure, because an entry may have appeared since the check
            // above; it then gets the same message as one found at once.
            if (workspaceEntryExists(target))
                throw FileSystemError(wsRuleText(kWorkspaceEntryTaken), target);
            throw FileSystemError(QStringLiteral("Cannot create folder ") + QDir::toNativeSeparators(target), target);
        }
        return;
    }
    // NewOnly makes the open fail on an existing file instead of emptying it. The new file stays
    // empty and closes when the function ends.
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        if (workspaceEntryExists(target))
            throw FileSystemError(wsRuleText(kWorkspaceEntryTaken), target);
        throw FileSystemError(QStringLiteral("Cannot create file ") + QDir::toNativeSeparators(target) + QStringLiteral(": ")
                                  + file.errorString(),
                              target);
    }
}

// Only checks and resolves; nothing is deleted here. One bad item throws for the whole request, so
// the caller gets either every target or none.
QStringList workspaceDeleteTargets(const QString &root, const std::optional<QStringList> &paths)
{
    if (!paths || paths->isEmpty() || paths->size() > kWorkspaceDeleteLimit)
        throw FormatError(QStringLiteral("Workspace delete paths are invalid"));
    QStringList targets;
    for (const QString &item : *paths) {
        const QString relative = workspaceRelativePath(item);
        // Lower-cased for the comparison only. ".Kelvra/trash" is refused, while ".kelvrax" passes
        // because the prefix test includes the slash.
        const QString lowered = relative.toLower();
        if (relative.isEmpty() || lowered == QLatin1String(".kelvra") || lowered.startsWith(QLatin1String(".kelvra/")))
            throw FileSystemError(QStringLiteral("Tovira workspace metadata cannot be deleted"), root);
        const QString path = joinUnderRoot(root, relative);
        const QFileInfo info(path);
        if (info.isSymLink() || !(info.isFile() || info.isDir()))
            throw FileSystemError(QStringLiteral("Workspace delete target is unavailable"), path);
        const QString resolved = resolvedWorkspacePath(path);
        const QString resolvedRoot = resolvedWorkspacePath(root);
        const PathStyle style = hostPathStyle();
        // Tested both ways: the target must lie inside the root, and a target that contains the
        // root is refused.
        if (!safeDeleteIsInside(resolvedRoot, resolved, style) || safeDeleteIsInside(resolved, resolvedRoot, style))
            throw FileSystemError(QStringLiteral("Workspace delete path escaped its root"), path);
        targets.append(resolved);
    }
    return targets;
}

QCoro::Task<Json> moveWorkspaceEntriesToTrash(QString root, QStringList targets, QString reason, bool recursive,
                                              SafeDeleteHistoryOptions options)
{
    // Replaces whatever folder the caller's options held. The trash lies under ".kelvra", which
    // listings hide and workspaceDeleteTargets refuses.
    options.folder = QDir::cleanPath(root + QStringLiteral("/.kelvra/trash"));
    SafeDeleteHistoryService recycleArea(std::move(options));
    QCoro::Task<SafeDeleteMoveResult> moving = recycleArea.moveToTrash(std::move(targets), std::move(reason), recursive);
    const SafeDeleteMoveResult moved = co_await std::move(moving);
    Json result = Json::object();
    result["operation_id"] = json::fromString(moved.record.operationId);
    // A partial item is listed for its restore, but it did not move.
    result["moved"] = qint64(std::count_if(moved.record.targets.cbegin(), moved.record.targets.cend(),
                                           [](const SafeDeleteTargetRecord &target) { return !target.partial; }));
    result["failures"] = json::fromStringList(moved.failures);
    co_return result;
}

// Returns false only when the target name is taken; any other failure throws. The source keeps its
// name in both cases.
bool renameWithoutReplacing(const QString &from, const QString &to)
{
#ifdef Q_OS_WIN
    // With no flags Windows neither replaces an existing file nor copies across volumes.
    if (MoveFileExW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(from).utf16()),
                    reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(to).utf16()), 0))
        return true;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return false;
    throw FileSystemError(QStringLiteral("Cannot rename ") + QDir::toNativeSeparators(from), from);
#else
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // The kernel tests the name and renames in one step, so no other process can take the target
    // in between.
    int done = ::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
    if (done != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the flag: a hard link also refuses a taken
        // name in one step.
        done = ::link(source.constData(), target.constData());
        if (done == 0)
            ::unlink(source.constData());
    }
    if (done == 0)
        return true;
    // errno comes from link() when the fallback ran and from renameat2() otherwise; a taken name
    // gives EEXIST in either case.
    if (errno == EEXIST)
        return false;
    throw FileSystemError(QStringLiteral("Cannot rename ") + QDir::toNativeSeparators(from) + QStringLiteral(": ")
                              + QString::fromLocal8Bit(std::strerror(errno)),
                          from);
#endif
}
