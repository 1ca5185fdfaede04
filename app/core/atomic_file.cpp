#include "core/atomic_file.h"

#include "core/errors.h"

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

} // namespace

QString backupPath(const QString &path)
{
    return path + QStringLiteral(".bak");
}

void write(const QString &path, const QByteArray &data)
{
    ensureParent(path);
    // QSaveFile writes a hidden temporary next to the target, syncs it to
    // disk and renames it over the target on commit; on failure the
    // temporary is removed and the target is untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileSystemError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + file.errorString(), path);
    if (file.write(data) != data.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw FileSystemError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + reason, path);
    }
    if (!file.commit())
        throw FileSystemError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + file.errorString(), path);
}

void writeWithBackup(const QString &path, const QByteArray &data, const QString &tempPath)
{
    const QString temp = tempPath.isEmpty() ? path + QStringLiteral(".tmp") : tempPath;
    const QString backup = backupPath(path);
    write(temp, data);
    try {
        removeIfExists(backup);
        if (QFileInfo::exists(path))
            renameFile(path, backup);
    } catch (...) {
        QFile::remove(temp);
        throw;
    }
    try {
        renameFile(temp, path);
        removeIfExists(backup);
    } catch (...) {
        // Put the previous file back so that readers keep a valid one.
        if (!QFileInfo::exists(path) && QFileInfo::exists(backup))
            QFile::rename(backup, path);
        QFile::remove(temp);
        throw;
    }
    QFile::remove(temp);
}

std::optional<QByteArray> readWithBackup(const QString &path, const std::function<bool(const QByteArray &)> &accept)
{
    for (const QString &candidate : {path, backupPath(path)}) {
        QFile file(candidate);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray content = file.readAll();
        if (file.error() != QFileDevice::NoError)
            continue;
        if (!accept || accept(content))
            return content;
    }
    return std::nullopt;
}

} // namespace atomic_file
