#pragma once

#include "core/json.h"

#include <QtCore/QString>

// The workspace read from this machine's disk. Paths from the panel are
// split at "/" (and "\"); a "." or ".." segment is refused, and whatever a
// path resolves to, links followed, must stay inside the root, compared
// segment by segment (case-insensitively only on Windows). Failures are
// FileSystemError with the text the panel shows.

// The resolved folder: "工作区路径无效", "工作区文件夹不存在" or
// "工作区路径越界".
QString localWorkspaceDirectory(const QString &root, const QString &relativePath);
// The resolved plain file strictly inside the root: "工作区文件路径无效"
// for an empty path, "工作区文件不存在" when the entry is missing, is no
// plain file or is a link (a link to a file counts as missing),
// "工作区路径越界".
QString localWorkspaceFile(const QString &root, const QString &relativePath);
// {current_path, entries} in the "workspace_list" form: links and the
// ".kelvra" folder left out, at most 500 entries in the order the file
// system yields them, then sorted.
Json localWorkspaceListing(const QString &root, const QString &relativePath);
