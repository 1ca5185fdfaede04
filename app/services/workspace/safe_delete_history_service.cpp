/*
 * Moves files and folders into a recycle area, lists what lies there and moves it back. Each
 * operation has a folder named by its id, with the items and a manifest.json that is written
 * before the first move and again as each target's status changes; the listing is rebuilt from
 * these manifests alone, so it survives a crash. A restore takes such a record and leaves a
 * restore.json beside the manifest, which the next listing reads. Moves try a rename first and
 * copy only across volumes. The disk work runs on a worker thread with values copied out of the
 * options.
 */
#include "services/workspace/safe_delete_history_service.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/folders.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/worker_thread.h"
#include "services/desktop/runtime_paths.h"
#include "services/settings/general_settings_service.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QUuid>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// Goes through UTF-16, so that a name does not depend on the system's narrow encoding.
fs::path trashFsPath(const QString &path)
{
    return fs::path(path.toStdU16String());
}

QString trashText(const fs::path &path)
{
    return QDir::toNativeSeparators(QString::fromStdU16String(path.u16string()));
}

// Works on the text alone and leaves links unresolved, so that moveToTrash still sees a link as a
// link and can refuse it. A relative path is taken from the current folder.
QString trashAbsolute(const QString &path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
}

// Absolute, with "." and ".." gone and the links of its existing part
// resolved.
fs::path trashResolved(const QString &path)
{
    const fs::path absolute = trashFsPath(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    std::error_code failure;
    const fs::path resolved = fs::weakly_canonical(absolute, failure);
    // When the links cannot be read, the path tidied as text stands in, so callers get a path to
    // compare rather than an exception.
    return failure ? absolute.lexically_normal() : resolved;
}

// A trailing separator yields an empty last part, which is dropped: "/a/b/" and "/a/b" both give
// "/", "a", "b". Otherwise the extra part would upset the counting in safeDeleteIsInside.
QStringList trashSegments(const fs::path &path)
{
    QStringList segments;
    for (const fs::path &part : path) {
        const QString text = QString::fromStdU16String(part.u16string());
        if (!text.isEmpty())
            segments.append(text);
    }
    return segments;
}

// Case is ignored only in the Windows style, as in trashPathKey; the two must agree, or a path
// could count as new in one check and as known in the other.
bool trashSameSegment(const QString &a, const QString &b, PathStyle style)
{
    return QString::compare(a, b, style == PathStyle::windows ? Qt::CaseInsensitive : Qt::CaseSensitive) == 0;
}

// The key under which two spellings of one path meet.
QString trashPathKey(const QString &absolute, PathStyle style)
{
    return style == PathStyle::windows ? absolute.toLower() : absolute;
}

// Reports a link as itself, not as its target. A missing path is an answer, not_found, while other
// failures raise: a path that could not be examined must not pass for a free one, since a restore
// moves items onto free paths.
fs::file_status trashStatus(const QString &path)
{
    std::error_code failure;
    const fs::file_status status = fs::symlink_status(trashFsPath(path), failure);
    if (failure && failure != std::errc::no_such_file_or_directory)
        throw FileSystemError(QString::fromStdString(failure.message()), path);
    return status;
}

bool trashExists(const QString &path)
{
    return trashStatus(path).type() != fs::file_type::not_found;
}

// An AppError carries its message as a QString; text from other exceptions, such as those of
// std::filesystem, is read in the local encoding.
QString trashFailureText(const std::exception &failure)
{
    if (const auto *app = dynamic_cast<const AppError *>(&failure))
        return app->message();
    return QString::fromLocal8Bit(failure.what());
}

// The bytes of the files beneath a folder; a link anywhere inside refuses
// the folder, since moving it would carry the link's target along.
qint64 trashFolderSize(const fs::path &folder)
{
    // The sum also serves as the check of a copy: trashMoveDirectory compares the size planned
    // before the move with that of the finished copy. An empty folder gives 0. The throwing calls
    // let an unreadable subfolder raise instead of being left out of the sum.
    qint64 total = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status))
            throw StateError(QStringLiteral("文件夹包含符号链接"));
        // Other kinds, such as a pipe, add nothing here; they are refused by trashCopyDirectory if
        // a copy turns out to be needed.
        if (fs::is_regular_file(status))
            total += static_cast<qint64>(it->file_size());
    }
    return total;
}

// Copies depth first. copy_file is called without an overwrite option, so a file already at the
// target raises, and an entry that is neither a regular file nor a folder raises too. What was
// copied up to then stays; the callers discard it.
void trashCopyDirectory(const fs::path &source, const fs::path &destination)
{
    fs::create_directories(destination);
    for (const fs::directory_entry &entry : fs::directory_iterator(source)) {
        const fs::file_status status = entry.symlink_status();
        const fs::path target = destination / entry.path().filename();
        if (fs::is_regular_file(status))
            fs::copy_file(entry.path(), target);
        else if (fs::is_directory(status))
            trashCopyDirectory(entry.path(), target);
        else
            throw StateError(QStringLiteral("回收区包含不支持的链接类型"));
    }
}

// A rename across volumes gets its own exception type, because it is the one failure that
// trashRenamed answers with a copy instead of passing on.
void trashSystemRename(const QString &from, const QString &to)
{
    std::error_code failure;
    fs::rename(trashFsPath(from), trashFsPath(to), failure);
    if (failure == std::errc::cross_device_link)
        throw CrossVolumeRenameError(QString::fromStdString(failure.message()), from);
    if (failure)
        throw FileSystemError(QString::fromStdString(failure.message()), from);
}

// Deletes a file or an empty folder, not a folder with contents: trashRemoveCopiedSource relies on
// that refusal to keep whatever was not copied. A path that is already gone is no failure.
void trashSystemRemove(const QString &path)
{
    std::error_code failure;
    fs::remove(trashFsPath(path), failure);
    if (failure)
        throw FileSystemError(QString::fromStdString(failure.message()) + QStringLiteral(": ") + path, path);
}

// A copy that failed half-way is not left to look like an item.
void trashDiscardCopy(const fs::path &copy)
{
    std::error_code ignored;
    fs::remove_all(copy, ignored);
}

using TrashRename = std::function<void(const QString &, const QString &)>;
using TrashRemove = std::function<void(const QString &)>;

// False when the paths lie on different volumes; every other refusal passes
// through, for a copy-then-delete would empty a source the system keeps from
// moving (a read-only parent, a file held open).
bool trashRenamed(const TrashRename &rename, const QString &from, const QString &to)
{
    try {
        rename(from, to);
        return true;
    } catch (const CrossVolumeRenameError &) {
        return false;
    }
}

// Two regular files of equal size count as the same; the contents are not read. A file that cannot
// be examined answers false, which makes the callers keep the source.
bool trashSameFile(const fs::path &a, const fs::path &b)
{
    std::error_code failure;
    if (!fs::is_regular_file(fs::symlink_status(a, failure)) || !fs::is_regular_file(fs::symlink_status(b, failure)))
        return false;
    const auto sizeA = fs::file_size(a, failure);
    if (failure)
        return false;
    const auto sizeB = fs::file_size(b, failure);
    return !failure && sizeA == sizeB;
}

// Deletes the source folder bottom-up, one entry at a time, and only what
// has its verified counterpart in the copy: anything that appeared meanwhile
// stays, and so does the folder holding it. The first refusal raises, with
// everything deleted so far safe in the copy.
void trashRemoveCopiedSource(const fs::path &source, const fs::path &copy, const TrashRemove &remove)
{
    for (const fs::directory_entry &entry : fs::directory_iterator(source)) {
        const fs::file_status status = entry.symlink_status();
        const fs::path counterpart = copy / entry.path().filename();
        if (fs::is_directory(status) && fs::is_directory(fs::symlink_status(counterpart)))
            trashRemoveCopiedSource(entry.path(), counterpart, remove);
        else if (fs::is_regular_file(status) && trashSameFile(entry.path(), counterpart))
            remove(trashText(entry.path()));
    }
    // An entry skipped above keeps this folder from being empty, so the default remove refuses it
    // and the exception ends the walk upwards too. With a.txt copied and b.txt added later, a.txt
    // is deleted and b.txt stays with its folder.
    remove(trashText(source));
}

// Rename, else (only across volumes) copy, verify and then delete the
// source: any failure of the copy raises while the source is whole.
void trashMoveFile(const QString &source, const QString &destination, const TrashRename &rename,
                   const TrashRemove &remove)
{
    // The rename and the copy both need the destination's parent folder to exist.
    fs::create_directories(trashFsPath(destination).parent_path());
    if (trashRenamed(rename, source, destination))
        return;
    const fs::path from = trashFsPath(source);
    const fs::path to = trashFsPath(destination);
    try {
        fs::copy_file(from, to);
        if (!trashSameFile(from, to))
            throw StateError(QStringLiteral("回收区副本校验失败"));
        // The source stays whole when it cannot be deleted: no second copy
        // is left behind in the area.
        remove(source);
    } catch (...) {
        // Reached also when the deletion of the source fails. For a single file that means the
        // source is still there, so the copy can go; a folder needs the separate step in
        // trashMoveDirectory.
        trashDiscardCopy(to);
        throw;
    }
}

// What became of a folder's move across volumes.
enum class TrashFolderMove { renamed, copiedAndRemoved };

// Rename, else (only across volumes) copy and verify, tell `copied`, and
// then delete the source. A failure before `copied` leaves the source whole
// and no copy; a failure after it leaves a whole copy and raises.
TrashFolderMove trashMoveDirectory(const QString &source, const QString &destination, qint64 size,
                                   const TrashRename &rename, const TrashRemove &remove,
                                   const std::function<void()> &copied)
{
    fs::create_directories(trashFsPath(destination).parent_path());
    if (trashRenamed(rename, source, destination))
        return TrashFolderMove::renamed;
    const fs::path from = trashFsPath(source);
    const fs::path to = trashFsPath(destination);
    try {
        trashCopyDirectory(from, to);
        // Compares with the size summed while planning, so a source that changed in between is
        // refused as well: 300 bytes planned and 340 copied raises, and the copy is discarded.
        if (!fs::is_directory(fs::symlink_status(to)) || trashFolderSize(to) != size)
            throw StateError(QStringLiteral("回收区副本校验失败"));
        // Called inside the try on purpose: if the manifest cannot be written, the copy is
        // discarded while the source is still whole. Deleting must not start before the "copied"
        // status is on disk.
        copied();
    } catch (...) {
        trashDiscardCopy(to);
        throw;
    }
    // Outside the try, because from here on the copy may hold the only version of a deleted file.
    // Discarding it after a failure would lose data.
    trashRemoveCopiedSource(from, to, remove);
    return TrashFolderMove::copiedAndRemoved;
}

// Moves a file or folder of the area back to where it came from (which is
// free), by rename, else across volumes by copy and delete.
void trashMoveBack(const fs::path &item, const fs::path &original, const QString &operationId,
                   const TrashRename &rename, const TrashRemove &remove)
{
    const fs::file_status status = fs::symlink_status(item);
    fs::create_directories(original.parent_path());
    if (trashRenamed(rename, trashText(item), trashText(original)))
        return;
    if (fs::is_directory(status)) {
        // Built aside and renamed into place: the original path never shows
        // a half copy.
        fs::path staging = original;
        // The staging folder sits next to the original, so the final rename stays within one
        // parent folder. For operation id X, "/work/site" is built as
        // "/work/site.kelvra-restore-X".
        staging += QString(QStringLiteral(".kelvra-restore-") + operationId).toStdU16String();
        // An interrupted restore of the same operation can have left this folder behind; its files
        // would make copy_file raise.
        fs::remove_all(staging);
        try {
            trashCopyDirectory(item, staging);
            fs::rename(staging, original);
        } catch (...) {
            trashDiscardCopy(staging);
            throw;
        }
        // The original is complete by now, so a failed deletion leaves it in place and merely
        // keeps the rest of the item in the area. Only entries with a counterpart at the original
        // are deleted.
        trashRemoveCopiedSource(item, original, remove);
        return;
    }
    try {
        fs::copy_file(item, original);
        if (!trashSameFile(item, original))
            throw StateError(QStringLiteral("回收区副本校验失败"));
    } catch (...) {
        trashDiscardCopy(original);
        throw;
    }
    // Deleted only once the restored file has been compared, so a failed copy leaves the item in
    // the area.
    remove(trashText(item));
}

// A partial item's restore: what is missing at the original goes back,
// what remained there stays as it is.
void trashMergeBack(const fs::path &item, const fs::path &original, const QString &operationId,
                    const TrashRename &rename, const TrashRemove &remove)
{
    // Fills the gaps level by level. If the area holds a.txt and b.txt and the original folder
    // still has b.txt, a.txt goes back and both versions of b.txt stay where they are. A subfolder
    // missing at the original is moved whole; one present on both sides is entered.
    for (const fs::directory_entry &entry : fs::directory_iterator(item)) {
        const fs::file_status status = entry.symlink_status();
        // Links and special files are left in the area, since trashMoveBack handles only files and
        // folders.
        if (!fs::is_directory(status) && !fs::is_regular_file(status))
            continue;
        const fs::path counterpart = original / entry.path().filename();
        const fs::file_status there = fs::symlink_status(counterpart);
        if (there.type() == fs::file_type::not_found)
            trashMoveBack(entry.path(), counterpart, operationId, rename, remove);
        else if (fs::is_directory(status) && fs::is_directory(there))
            trashMergeBack(entry.path(), counterpart, operationId, rename, remove);
    }
}

// One target of an operation. Paths, kind and size are fixed while planning; only the result
// changes, from "pending" to "moved" or "failed", with "copied" in between when a folder crosses
// volumes.
struct TrashPlanEntry {
    QString originalPath;
    QString trashPath;
    bool directory = false;
    // For a folder, the sum of the regular files beneath it; the copy is checked against it.
    qint64 size = 0;
    Json result;
};

// Renders the whole plan each time, so that a rewrite replaces the manifest completely and targets
// not yet reached stay in it as "pending". trashReadOperation reads these keys back, so a key
// renamed here must be renamed there.
QByteArray trashManifest(const QString &operationId, const QString &createdAt, const QString &reason,
                         const QList<TrashPlanEntry> &entries)
{
    Json targets = Json::array();
    for (const TrashPlanEntry &entry : entries) {
        Json target = Json::object();
        target["originalPath"] = json::fromString(entry.originalPath);
        target["trashPath"] = json::fromString(entry.trashPath);
        target["kind"] = entry.directory ? "directory" : "file";
        target["size"] = entry.size;
        target["result"] = entry.result;
        targets.push_back(std::move(target));
    }
    Json manifest = Json::object();
    manifest["version"] = 1;
    manifest["operationId"] = json::fromString(operationId);
    manifest["createdAt"] = json::fromString(createdAt);
    manifest["reason"] = json::fromString(reason);
    manifest["targets"] = std::move(targets);
    return json::dump(manifest);
}

// The "error" key is present only when there is a text for it.
Json trashStatusResult(const char *status, const QString &error = {})
{
    Json result = Json::object();
    result["status"] = status;
    if (!error.isEmpty())
        result["error"] = json::fromString(error);
    return result;
}

// The index keeps items of the same name apart, as they share one folder: two files called
// notes.txt become "0000_notes.txt" and "0001_notes.txt". A path with no name, such as "/", gives
// just "0000_".
QString trashItemName(int index, const QString &originalPath)
{
    const QStringList parts = QDir::fromNativeSeparators(originalPath).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return QStringLiteral("%1_").arg(index, 4, 10, QLatin1Char('0')) + (parts.isEmpty() ? QString() : parts.last());
}

// The file's bytes when it is a regular file of at most `limit` bytes.
std::optional<QByteArray> trashReadSmallFile(const QString &path, qint64 limit)
{
    const fs::file_status status = trashStatus(path);
    if (!fs::is_regular_file(status))
        return std::nullopt;
    const qint64 size = static_cast<qint64>(fs::file_size(trashFsPath(path)));
    if (size > limit)
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Asks for one byte more than allowed, so that a file that grew after the size check is
    // noticed and refused instead of being cut off and parsed.
    QByteArray bytes = file.read(limit + 1);
    if (bytes.size() > limit)
        return std::nullopt;
    return bytes;
}

// A restore.json that is missing, too large or malformed means not restored, which keeps the
// operation open to another attempt.
bool trashWasRestored(const QString &operationFolder, int targetCount)
{
    const std::optional<QByteArray> bytes = trashReadSmallFile(
        operationFolder + QStringLiteral("/restore.json"), SafeDeleteHistoryService::kMaxRestoreBytes);
    if (!bytes)
        return false;
    const std::optional<Json> restore = json::parse(*bytes);
    if (!restore || !restore->is_object())
        return false;
    if (json::boolean(*restore, "complete") == true)
        return true;
    // Without "complete" set to true the count decides: with 3 targets listed, "restored" of 3 is
    // enough and 2 is not. A missing count is 0, and the caller passes at least 1, so it does not
    // pass for a restore.
    return json::integerLenient(*restore, "restored").value_or(0) >= targetCount;
}

std::optional<SafeDeleteOperationRecord> trashReadOperation(const QString &folder, const QString &name)
{
    const QString manifestPath = folder + QStringLiteral("/manifest.json");
    const std::optional<QByteArray> bytes =
        trashReadSmallFile(manifestPath, SafeDeleteHistoryService::kMaxManifestBytes);
    if (!bytes)
        return std::nullopt;
    const std::optional<Json> manifest = json::parse(*bytes);
    if (!manifest || !manifest->is_object())
        return std::nullopt;
    const QString operationId = json::textForm(*manifest, "operationId").trimmed();
    // The id must equal the folder's name, as moveToTrash creates it; a manifest copied into some
    // other folder is not listed a second time.
    if (operationId.isEmpty() || operationId != name)
        return std::nullopt;
    const Json *targets = json::member(*manifest, "targets");
    if (!targets || !targets->is_array())
        return std::nullopt;

    SafeDeleteOperationRecord record;
    record.operationId = operationId;
    record.manifestPath = QDir::toNativeSeparators(manifestPath);
    record.reason = json::textForm(*manifest, "reason");
    for (const Json &target : *targets) {
        // A malformed target is left out by itself; the remaining ones can still be restored.
        if (!target.is_object())
            continue;
        const QString originalPath = json::textForm(target, "originalPath");
        const QString trashPath = json::textForm(target, "trashPath");
        if (originalPath.isEmpty() || trashPath.isEmpty())
            continue;
        const Json *result = json::member(target, "result");
        const QString status = result && result->is_object() ? json::textForm(*result, "status") : QString();
        // A target without a result object counts as moved. Whether its item is still in the area
        // is looked at only when restoring.
        const bool moved = !result || !result->is_object() || status == QLatin1String("moved");
        // Copied whole, with its source's deletion stopped part-way or not
        // known to have ended: what left the source is only here.
        const bool partial = status == QLatin1String("copied");
        // A move whose manifest update a crash cut off: the item is in the
        // area and its original is gone, so it is listed to be restored.
        const bool caughtUp = status == QLatin1String("pending") && trashExists(trashPath) && !trashExists(originalPath);
        // Drops "failed" targets and those still "pending" with the original in place. A kill
        // during a copy leaves a pending target with both paths present; its source is whole, so
        // there is nothing to bring back.
        if (!moved && !partial && !caughtUp)
            continue;
        // An unreadable size is listed as 0. Restoring does not depend on it.
        bool parsed = false;
        const qint64 size = json::textForm(target, "size").toLongLong(&parsed);
        record.targets.append(SafeDeleteTargetRecord{originalPath, trashPath, parsed ? size : 0, partial});
    }
    if (record.targets.isEmpty())
        return std::nullopt;
    // A creation time that cannot be parsed is replaced by the manifest's last modification, so
    // that the record still has a place in the sorted list.
    if (const std::optional<DateTime> created = DateTime::parse(json::textForm(*manifest, "createdAt")))
        record.createdAt = created->toUtc();
    else
        record.createdAt = DateTime::fromMillisecondsSinceEpoch(
            QFileInfo(manifestPath).lastModified().toMSecsSinceEpoch(), true);
    // Counts the targets listed, not those in the manifest: of three targets with one failed, two
    // brought back make the operation restored.
    record.restored = trashWasRestored(folder, int(record.targets.size()));
    return record;
}

// Raises instead of answering, so that restore stops before it touches a path outside the expected
// folder.
void trashRequireInside(const QString &folder, const QString &path, PathStyle style, const char *message)
{
    if (!safeDeleteIsInside(folder, path, style))
        throw StateError(QString::fromUtf8(message));
}

} // namespace

// Compares resolved paths part by part, and a folder counts as inside itself. With "/data/trash"
// as the folder, "/data/trash/x" is inside while "/data/trash-old" is not, which a plain prefix
// comparison would get wrong. A blank path on either side gives false.
bool safeDeleteIsInside(const QString &folder, const QString &path, PathStyle style)
{
    if (folder.trimmed().isEmpty() || path.trimmed().isEmpty())
        return false;
    const QStringList parent = trashSegments(trashResolved(folder));
    const QStringList child = trashSegments(trashResolved(path));
    if (child.size() < parent.size())
        return false;
    for (qsizetype i = 0; i < parent.size(); ++i) {
        if (!trashSameSegment(parent[i], child[i], style))
            return false;
    }
    return true;
}

SafeDeleteHistoryService::SafeDeleteHistoryService(SafeDeleteHistoryOptions options)
    : m_options(std::move(options))
{
    // The clock is kept as a plain pointer, so one passed in must outlive the service.
    if (!m_options.clock)
        m_options.clock = &Clock::system();
    if (!m_options.dataFolder)
        m_options.dataFolder = [] { return RuntimePaths::dataDir(); };
    // The replaceable rename must throw CrossVolumeRenameError for paths on different volumes,
    // since no other failure leads to the copy.
    if (!m_options.rename)
        m_options.rename = trashSystemRename;
    if (!m_options.remove)
        m_options.remove = trashSystemRemove;
}

// The folder option wins over the stored preference, and that over "trash" in the data folder; a
// blank value counts as unset. Worked out anew on each call, so a changed preference takes effect
// with the next operation.
QString SafeDeleteHistoryService::resolveTrashRoot() const
{
    QString chosen = m_options.folder.trimmed();
    if (chosen.isEmpty() && m_options.preferences)
        chosen = m_options.preferences->string(QString::fromLatin1(GeneralSettingsService::kTrashPathKey))
                     .value_or(QString())
                     .trimmed();
    if (chosen.isEmpty())
        chosen = joinPath(hostPathStyle(), {m_options.dataFolder(), QStringLiteral("trash")});
    return trashAbsolute(chosen);
}

// Works in three steps: reduce the paths to distinct outermost targets, examine them all and write
// the plan, then move them one by one. A refusal in the first two steps raises with nothing moved.
// In the third, a failed move is recorded for its target and the next one is tried.
QCoro::Task<SafeDeleteMoveResult> SafeDeleteHistoryService::moveToTrash(QStringList paths, QString reason,
                                                                        bool recursive)
{
    const PathStyle style = m_options.pathStyle;
    const QString root = resolveTrashRoot();

    QStringList given;
    QSet<QString> seen;
    for (const QString &path : paths) {
        const QString trimmed = path.trimmed();
        if (trimmed.isEmpty())
            continue;
        const QString absolute = trashAbsolute(trimmed);
        // Two spellings of one path would otherwise be planned twice, and the second move would
        // find its source gone. The first spelling is kept.
        if (seen.contains(trashPathKey(absolute, style)))
            continue;
        seen.insert(trashPathKey(absolute, style));
        given.append(absolute);
    }
    if (given.isEmpty())
        throw ArgumentError(QStringLiteral("paths is required"));
    // A folder's path is shorter than the paths beneath it, so it is taken first and the loop
    // below can drop what it carries along: "/a/b/c.txt" and "/a/b" leave only "/a/b". Paths of
    // equal length keep the caller's order.
    std::stable_sort(given.begin(), given.end(),
                     [](const QString &a, const QString &b) { return a.size() < b.size(); });
    QStringList targets;
    for (const QString &path : given) {
        // A path that holds the area would move the area into itself.
        if (safeDeleteIsInside(root, path, style) || safeDeleteIsInside(path, root, style))
            throw StateError(QStringLiteral("拒绝删除 Tovira 回收区内的内容"));
        const bool carried = std::any_of(targets.cbegin(), targets.cend(), [&](const QString &taken) {
            return safeDeleteIsInside(taken, path, style);
        });
        if (!carried)
            targets.append(path);
    }

    // Names the operation's folder and stands in the manifest, where trashReadOperation compares
    // the two.
    const QString operationId = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    const DateTime createdAt = m_options.clock->nowUtc();
    const QString trimmedReason = reason.trimmed();
    const TrashRename rename = m_options.rename;
    const TrashRemove remove = m_options.remove;
    // Captures values and not the service, so the worker shares no member with the calling thread.
    std::function<SafeDeleteMoveResult()> work = [root, targets, operationId, createdAt, trimmedReason, recursive,
                                                  rename, remove] {
        const QString operationFolder = root + QDir::separator() + operationId;
        const QString itemsFolder = operationFolder + QDir::separator() + QStringLiteral("items");
        QList<TrashPlanEntry> entries;
        for (const QString &path : targets) {
            // The whole set is examined before the first move, so a single missing path, link or
            // unsupported kind refuses the operation while everything is still in place.
            const fs::file_status status = trashStatus(path);
            TrashPlanEntry entry;
            entry.originalPath = path;
            switch (status.type()) {
            case fs::file_type::not_found:
                throw StateError(QStringLiteral("目标不存在：") + path);
            case fs::file_type::symlink:
                throw StateError(QStringLiteral("不支持删除符号链接：") + path);
            case fs::file_type::directory:
                if (!recursive)
                    throw StateError(QStringLiteral("删除文件夹必须设置 recursive=true：") + path);
                entry.directory = true;
                entry.size = trashFolderSize(trashFsPath(path));
                break;
            case fs::file_type::regular:
                entry.size = static_cast<qint64>(fs::file_size(trashFsPath(path)));
                break;
            default:
                throw StateError(QStringLiteral("不支持的文件类型：") + path);
            }
            entry.trashPath = itemsFolder + QDir::separator() + trashItemName(int(entries.size()), path);
            entry.result = trashStatusResult("pending");
            entries.append(std::move(entry));
        }

        makeFolder(itemsFolder);
        const QString manifestPath = operationFolder + QDir::separator() + QStringLiteral("manifest.json");
        const QString createdText = createdAt.toIso8601();
        // On disk before the first move, so that a crash from here on leaves a manifest that says
        // where each item came from.
        atomic_file::write(manifestPath, trashManifest(operationId, createdText, trimmedReason, entries));

        SafeDeleteMoveResult result;
        result.record.operationId = operationId;
        result.record.createdAt = createdAt;
        result.record.reason = trimmedReason;
        result.record.manifestPath = manifestPath;
        const auto writeManifest = [&] {
            atomic_file::write(manifestPath, trashManifest(operationId, createdText, trimmedReason, entries));
        };
        for (TrashPlanEntry &entry : entries) {
            // Tells the handler below whether the source's deletion may have begun, which decides
            // between "failed" and "copied".
            bool copied = false;
            // Said before the source's deletion starts, so that a kill during
            // it leaves the item listed.
            const std::function<void()> onCopied = [&] {
                entry.result = trashStatusResult("copied");
                writeManifest();
                copied = true;
            };
            try {
                if (entry.directory)
                    trashMoveDirectory(entry.originalPath, entry.trashPath, entry.size, rename, remove, onCopied);
                else
                    trashMoveFile(entry.originalPath, entry.trashPath, rename, remove);
                entry.result = trashStatusResult("moved");
                result.record.targets.append(SafeDeleteTargetRecord{entry.originalPath, entry.trashPath, entry.size});
            } catch (const std::exception &failure) {
                const QString text = trashFailureText(failure);
                // After a failure past the copy, the area holds the whole folder and the source
                // perhaps only part of it. The target is then reported as a failure and also
                // recorded as partial, so that restore can merge it back.
                entry.result = trashStatusResult(copied ? "copied" : "failed", text);
                result.failures.append(entry.originalPath + QStringLiteral(": ") + text);
                if (copied)
                    result.record.targets.append(
                        SafeDeleteTargetRecord{entry.originalPath, entry.trashPath, entry.size, true});
            }
            // Written after each target, so a kill leaves at most the one in hand with an outdated
            // status; trashReadOperation sorts that case out by looking at both paths.
            writeManifest();
        }
        return result;
    };
    QCoro::Task<SafeDeleteMoveResult> moving = runOnWorkerThread<SafeDeleteMoveResult>(std::move(work));
    co_return co_await std::move(moving);
}

QCoro::Task<QList<SafeDeleteOperationRecord>> SafeDeleteHistoryService::loadOperations()
{
    const QString root = resolveTrashRoot();
    std::function<QList<SafeDeleteOperationRecord>()> work = [root] {
        QList<SafeDeleteOperationRecord> records;
        // The area is made by the first move, so its absence means an empty list and not a
        // failure.
        if (!trashExists(root))
            return records;
        for (const fs::directory_entry &entry : fs::directory_iterator(trashFsPath(root))) {
            // The status does not follow links, so a link to a folder is passed over along with
            // stray files.
            if (!fs::is_directory(entry.symlink_status()))
                continue;
            const QString name = QString::fromStdU16String(entry.path().filename().u16string());
            std::optional<SafeDeleteOperationRecord> record;
            try {
                record = trashReadOperation(trashText(entry.path()), name);
            } catch (const std::exception &) {
                // One unreadable operation is skipped; the others are listed.
                continue;
            }
            if (record)
                records.append(std::move(*record));
        }
        std::stable_sort(records.begin(), records.end(),
                         [](const SafeDeleteOperationRecord &a, const SafeDeleteOperationRecord &b) {
                             // Newest first.
                             return a.createdAt > b.createdAt;
                         });
        return records;
    };
    QCoro::Task<QList<SafeDeleteOperationRecord>> loading =
        runOnWorkerThread<QList<SafeDeleteOperationRecord>>(std::move(work));
    co_return co_await std::move(loading);
}

QCoro::Task<SafeDeleteRestoreResult> SafeDeleteHistoryService::restore(SafeDeleteOperationRecord record)
{
    const PathStyle style = m_options.pathStyle;
    const QString root = resolveTrashRoot();
    const DateTime restoredAt = m_options.clock->nowUtc();
    const TrashRename rename = m_options.rename;
    const TrashRemove remove = m_options.remove;
    std::function<SafeDeleteRestoreResult()> work = [root, record, restoredAt, rename, remove, style] {
        // Derived from the record's manifest path, not from its id; the checks that follow
        // therefore have to hold for that path before anything is moved.
        const QString operationFolder = QFileInfo(record.manifestPath).absolutePath();
        // Checked against the area in use now: a record listed before the area was changed to
        // another folder is refused.
        trashRequireInside(root, operationFolder, style, "回收记录路径越界，拒绝恢复");
        // The area itself is no operation's folder.
        if (safeDeleteIsInside(operationFolder, root, style))
            throw StateError(QStringLiteral("回收记录路径越界，拒绝恢复"));
        int restored = 0;
        int skipped = 0;
        for (const SafeDeleteTargetRecord &target : record.targets) {
            // An item must lie in its own operation's folder, so that one record cannot move
            // another operation's items.
            trashRequireInside(operationFolder, target.trashPath, style, "回收记录路径越界，拒绝恢复");
            // Putting an item back inside the area would mix it with the recycled operations.
            if (safeDeleteIsInside(root, target.originalPath, style))
                throw StateError(QStringLiteral("原路径位于 Tovira 回收区内，拒绝恢复"));
            const fs::file_status item = trashStatus(target.trashPath);
            const fs::file_status original = trashStatus(target.originalPath);
            const fs::path from = trashFsPath(target.trashPath);
            const fs::path to = trashFsPath(target.originalPath);
            // An item that is gone, for instance brought back by an earlier run, is skipped rather
            // than raised, as is a link found in its place.
            if (!fs::is_regular_file(item) && !fs::is_directory(item)) {
                ++skipped;
                continue;
            }
            // A free original path takes the whole item. An occupied one is merged into only when
            // the target is partial and both sides are folders; otherwise the target is skipped,
            // so what now stands at the original is not overwritten.
            if (original.type() == fs::file_type::not_found)
                trashMoveBack(from, to, record.operationId, rename, remove);
            else if (target.partial && fs::is_directory(item) && fs::is_directory(original))
                trashMergeBack(from, to, record.operationId, rename, remove);
            else {
                ++skipped;
                continue;
            }
            ++restored;
        }
        Json written = Json::object();
        written["version"] = 1;
        written["operation_id"] = json::fromString(record.operationId);
        written["restored_at"] = json::fromString(restoredAt.toIso8601());
        written["restored"] = restored;
        written["skipped"] = skipped;
        // True only when no target was skipped: with 3 targets and 1 skipped, "restored" is 2 and
        // "complete" is false. A merged target counts as restored even if some of its files stayed
        // in the area.
        written["complete"] = restored == record.targets.size();
        // Written after the loop, so a run ended by an exception does not mark the operation as
        // restored.
        atomic_file::write(operationFolder + QDir::separator() + QStringLiteral("restore.json"), json::dump(written));
        return SafeDeleteRestoreResult{};
    };
    QCoro::Task<SafeDeleteRestoreResult> restoring = runOnWorkerThread<SafeDeleteRestoreResult>(std::move(work));
    co_return co_await std::move(restoring);
}
