#include "core/atomic_file.h"

#include "core/errors.h"
#include "core/read_to_end.h"
#include "core/write_fully.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>

namespace atomic_file {
namespace {

void ensureParent(const QString &path)
{
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        throw FileSystemError(QStringLiteral("Cannot create folder ") + parent, parent);
}

void removeIfExists(const QString &path)
{
    if (QFileInfo::exists(path) && !QFile::remove(path))
        throw FileSystemError(QStringLiteral("Cannot delete ") + path, path);
}

void renameFile(const QString &from, const QString &to)
{
    QFile file(from);
    if (!file.rename(to))
        throw FileSystemError(QStringLiteral("Cannot rename ") + from + QStringLiteral(" to ") + to + QStringLiteral(": ")
                                  + file.errorString(),
                              to);
}

class SystemFileOperations final : public FileOperations {
public:
    void write(const QString &path, const QByteArray &data) override { atomic_file::write(path, data); }
    bool exists(const QString &path) override { return QFileInfo::exists(path); }
    void remove(const QString &path) override { removeIfExists(path); }
    void rename(const QString &from, const QString &to) override { renameFile(from, to); }
};

} // namespace

FileOperations &FileOperations::system()
{
    static SystemFileOperations operations;
    return operations;
}

QString backupPath(const QString &path)
{
    return path + QStringLiteral(".bak");
}

namespace {

void writeAtomically(const QString &path, const QByteArray &data, std::optional<QFileDevice::Permissions> permissions)
{
    ensureParent(path);
    // QSaveFile writes a hidden temporary next to the target, syncs it to
    // disk and renames it over the target on commit; on failure the
    // temporary is removed and the target is untouched. Unbuffered: a
    // buffered save file commits even when the flush of its buffer failed
    // (a full disk), leaving the target cut short.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw FileSystemError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + file.errorString(), path);
    if (permissions && !file.setPermissions(*permissions)) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FileSystemError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + reason, path);
    }
    if (!writeFully(file, data)) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FileSystemError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + reason, path);
    }
    if (!file.commit())
        throw FileSystemError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + file.errorString(), path);
}

} // namespace

void write(const QString &path, const QByteArray &data)
{
    writeAtomically(path, data, std::nullopt);
}

void write(const QString &path, const QByteArray &data, QFileDevice::Permissions permissions)
{
    writeAtomically(path, data, permissions);
}

void writeWithBackup(const QString &path, const QByteArray &data, const QString &tempPath,
                     FileOperations &operations)
{
    const QString temp = tempPath.isEmpty() ? path + QStringLiteral(".tmp") : tempPath;
    const QString backup = backupPath(path);
    operations.write(temp, data);
    bool movedAside = false;
    try {
        // A missing file means an earlier swap stopped between its renames:
        // the backup is then the only readable copy and stays until the new
        // file is in place.
        if (operations.exists(path)) {
            operations.remove(backup);
            operations.rename(path, backup);
            movedAside = true;
        }
        operations.rename(temp, path);
    } catch (...) {
        try {
            if (movedAside && !operations.exists(path))
                operations.rename(backup, path);
            operations.remove(temp);
        } catch (const FileSystemError &) {
            // The failure that stopped the swap is the one to report; this
            // only tidies up, as a reader finds the previous content in the
            // backup anyway.
        }
        throw;
    }
    operations.remove(backup);
}

std::optional<QByteArray> readWithBackup(const QString &path, const std::function<bool(const QByteArray &)> &accept)
{
    for (const QString &candidate : {path, backupPath(path)}) {
        QFile file(candidate);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const std::optional<QByteArray> content = readToEnd(file);
        if (!content)
            continue;
        if (!accept || accept(*content))
            return content;
    }
    return std::nullopt;
}

} // namespace atomic_file
