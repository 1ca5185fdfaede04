#pragma once

#include "core/json.h"
#include "services/workspace/safe_delete_history_service.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

// The rules of the workspace file commands that need no cloud: what a
// relative path and an entry name may be, how a path resolves inside the
// workspace root, the listing, creation and delete. Everything here works
// on the disk directly and raises the command's failure with its text.

// A listing holds at most this many entries and then reports `truncated`.
inline constexpr int kWorkspaceListingLimit = 500;
// A delete names at most this many paths.
inline constexpr int kWorkspaceDeleteLimit = 100;

// The normal form "a/b/c" of a relative path ("" for the root); "\" counts
// as "/". FormatError "工作区路径无效" for an empty, "." or ".." segment or
// one with ":"; a segment that is no valid entry name fails as such.
QString workspaceRelativePath(const QString &path);
// The trimmed name; FormatError "文件或文件夹名称无效" for a blank name,
// "." or "..", a trailing dot, a control or reserved character, or a
// reserved device name.
QString workspaceEntryName(const QString &name);
// Refuses, with FormatError ".kelvra 是工作区保留名称，不能使用", the name of
// the workspace's metadata folder (in any letter case, as Windows folds it)
// for an entry a user or an agent creates: a file of that name would keep
// the folder from ever being made, and every later delete would fail.
void refuseWorkspaceMetadataName(const QString &name);

// The resolved folder (links followed) for the normal relative path.
// FileSystemError "工作区文件夹不存在" when no folder is there,
// "工作区路径越界" when it resolves outside the root.
QString workspaceDirectory(const QString &root, const QString &relative);
// The resolved plain file; a link or anything else is "工作区文件不存在".
QString workspaceFile(const QString &root, const QString &relative);
// The last non-empty segment, split at "/" and "\".
QString pathBaseName(const QString &path);
// Whether anything, a dangling link included, is at the path.
bool workspaceEntryExists(const QString &path);

// {root_name, current_path, entries, truncated} of the folder at the normal
// relative path.
Json workspaceListingOf(const QString &root, const QString &relative);
// Creates the file or folder `name` in the folder at the relative path;
// "同名文件或文件夹已存在" when anything is there already, also when it
// appears between the check and the creation.
void createWorkspaceEntry(const QString &root, const QString &relativePath, const QString &name, bool folder);

// The checked input of a workspace delete: the resolved paths.
QStringList workspaceDeleteTargets(const QString &root, const std::optional<QStringList> &paths);
// Moves the targets into the workspace's own recycle area and gives
// {operation_id, moved, failures}.
QCoro::Task<Json> moveWorkspaceEntriesToTrash(QString root, QStringList targets, QString reason, bool recursive,
                                              SafeDeleteHistoryOptions options);

// Moves `from` to `to` unless anything is at `to`, as one step of the file
// system, so a file made there meanwhile is never replaced. False when `to`
// is taken; FileSystemError for any other refusal.
bool renameWithoutReplacing(const QString &from, const QString &to);
