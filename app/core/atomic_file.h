#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFileDevice>
#include <QtCore/QString>

#include <functional>
#include <optional>

// Files that must survive a crash. Every writer creates missing parent
// folders, flushes the data to disk before it becomes visible and leaves no
// temporary file behind; failures raise FileSystemError.
namespace atomic_file {

// The file steps that writeWithBackup() takes, each atomic on its own. Crash
// tests substitute steps that stop at a chosen one, to see what a crash at
// every point leaves on disk.
class FileOperations {
public:
    virtual ~FileOperations() = default;

    // The disk itself.
    static FileOperations &system();

    // Writes the whole file or nothing, as write() does.
    virtual void write(const QString &path, const QByteArray &data) = 0;
    virtual bool exists(const QString &path) = 0;
    // A missing file is no failure.
    virtual void remove(const QString &path) = 0;
    // Fails when `to` exists.
    virtual void rename(const QString &from, const QString &to) = 0;
};

// Replaces the file in one step: readers see the old or the new content,
// never a part.
void write(const QString &path, const QByteArray &data);
// As above, the new file getting exactly these permissions; the temporary is
// private to the user from its creation, so the content is never readable
// by others on the way.
void write(const QString &path, const QByteArray &data, QFileDevice::Permissions permissions);

// Replaces the file keeping the previous one as "<path>.bak" while the swap
// runs, so that a reader using readWithBackup() finds the old or the new
// content at every instant, also after crashes in consecutive writes. The
// data is first written to tempPath (default "<path>.tmp").
void writeWithBackup(const QString &path, const QByteArray &data, const QString &tempPath = {},
                     FileOperations &operations = FileOperations::system());

// The content of the file, else of "<path>.bak": the first that exists,
// can be read and is accepted. None when neither serves.
std::optional<QByteArray> readWithBackup(const QString &path,
                                         const std::function<bool(const QByteArray &)> &accept = {});

QString backupPath(const QString &path);

} // namespace atomic_file
