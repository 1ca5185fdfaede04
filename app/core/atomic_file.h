#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <functional>
#include <optional>

// Files that must survive a crash. Every writer creates missing parent
// folders, flushes the data to disk before it becomes visible and leaves no
// temporary file behind; failures raise FileSystemError.
namespace atomic_file {

// Replaces the file in one step: readers see the old or the new content,
// never a part.
void write(const QString &path, const QByteArray &data);

// Replaces the file keeping the previous one as "<path>.bak" while the swap
// runs, so that a reader using readWithBackup() always finds one of them.
// The data is first written to tempPath (default "<path>.tmp").
void writeWithBackup(const QString &path, const QByteArray &data, const QString &tempPath = {});

// The content of the file, else of "<path>.bak": the first that exists,
// can be read and is accepted. None when neither serves.
std::optional<QByteArray> readWithBackup(const QString &path,
                                         const std::function<bool(const QByteArray &)> &accept = {});

QString backupPath(const QString &path);

} // namespace atomic_file
