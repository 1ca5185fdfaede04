#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

// The memory files hold the user's prompts and replies in plain text, so
// their folders are open to the user alone and their files are created with
// owner-only permissions. Failures raise FileSystemError.
namespace memory_files {

// The folder and its missing parents, restricted to the current user.
void ensureFolder(const QString &folder);
// Appends and flushes; creates the file (and its folder) when missing.
void append(const QString &path, const QByteArray &data);
// Replaces the whole file in one step.
void replace(const QString &path, const QByteArray &data);

} // namespace memory_files
