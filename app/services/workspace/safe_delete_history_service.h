#pragma once

#include "core/errors.h"
#include "core/path_style.h"
#include "services/workspace/safe_delete_records.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class Clock;
class PreferenceStore;

// The system refused a rename because its two paths lie on different
// volumes. Only this refusal makes the recycle area copy an item and then
// delete its source; any other refusal fails the item's move.
class CrossVolumeRenameError : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

struct SafeDeleteHistoryOptions {
    // The recycle area's folder; when blank, the preference
    // "general.trash_path", else the data folder's "trash".
    QString folder{};
    // Read afresh each time the folder is chosen; none: no preference.
    PreferenceStore *preferences = nullptr;
    // The system clock when none.
    Clock *clock = nullptr;
    // The application's data folder; RuntimePaths::dataDir when none.
    std::function<QString()> dataFolder{};
    // Decides whether paths compare without regard to case: only Windows'
    // file systems fold case.
    PathStyle pathStyle = hostPathStyle();
    // Renames a file or folder; raises CrossVolumeRenameError when the two
    // paths lie on different volumes, FileSystemError for any other refusal.
    // The system's rename when none.
    std::function<void(const QString &from, const QString &to)> rename{};
    // Deletes one file or one empty folder whose copy is safe elsewhere;
    // raises FileSystemError when the system refuses. The system's when none.
    std::function<void(const QString &path)> remove{};
};

// The recycle area: nothing a delete takes is removed from the disk. Each
// delete operation gets a folder "<root>/<operation id>" with its items under
// "items" and a manifest.json telling where each came from and how far its
// move got; a restore moves the items back and writes restore.json. The
// system never empties the area.
//
// Across volumes an item is copied, verified and only then deleted at its
// source, file by file; the manifest says "copied" while that runs. Should
// the deletion stop part-way (an undeletable file, a kill), the item is still
// listed, and its restore brings back what is missing at the source: every
// file is always at its source or restorable.
//
// Paths are compared segment by segment after resolving links, without
// regard to case only on Windows. The file work runs on a worker thread.
class SafeDeleteHistoryService {
public:
    static constexpr qint64 kMaxManifestBytes = 1048576;
    static constexpr qint64 kMaxRestoreBytes = 65536;

    explicit SafeDeleteHistoryService(SafeDeleteHistoryOptions options = {});

    // Absolute; not created.
    QString resolveTrashRoot() const;

    // Moves the paths into a new operation. Validation failures (StateError
    // texts, ArgumentError "paths is required") come before anything is
    // created or moved; a path inside the recycle area, or one that holds
    // it, refuses the whole call. A failure to move one item is recorded in
    // the manifest and in `failures`, and the others are still moved; an
    // item copied whole whose source could not be emptied is in both, as a
    // `partial` target.
    QCoro::Task<SafeDeleteMoveResult> moveToTrash(QStringList paths, QString reason, bool recursive);
    // Newest first; damaged or foreign folders are skipped.
    QCoro::Task<QList<SafeDeleteOperationRecord>> loadOperations();
    // Moves the record's items back, skipping those whose original exists
    // again; a partial item's missing files go back beside what remained.
    // The first failure ends it without writing restore.json.
    QCoro::Task<SafeDeleteRestoreResult> restore(SafeDeleteOperationRecord record);

private:
    SafeDeleteHistoryOptions m_options;
};

// Whether the path is the folder or lies below it, compared segment by
// segment once both are absolute and their links resolved (as far as they
// exist); case-insensitive only for Windows paths.
bool safeDeleteIsInside(const QString &folder, const QString &path, PathStyle style);
