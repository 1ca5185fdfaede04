/*
 * Writes memory files so that errors surface as exceptions at the point of writing. Both write
 * functions first make sure of the containing folder; append then extends the file in place, while
 * replace writes a temporary file and renames it over the old one.
 */
#include "memory/memory_files.h"

#include "core/errors.h"
#include "platform/user_only_folder.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>

#include <filesystem>

namespace {

constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner;

// The message shows the path with native separators, while the exception carries it unchanged for
// callers.
[[noreturn]] void failFileOperation(const QString &what, const QString &path, const QString &reason)
{
    throw FileSystemError(what + QDir::toNativeSeparators(path) + QStringLiteral(": ") + reason, path);
}

} // namespace

namespace memory_files {

void ensureFolder(const QString &folder)
{
    if (const std::error_code error = makeUserOnlyFolder(std::filesystem::path(folder.toStdU16String())))
        failFileOperation(QStringLiteral("Cannot create folder "), folder, QString::fromStdString(error.message()));
}

void append(const QString &path, const QByteArray &data)
{
    ensureFolder(QFileInfo(path).absolutePath());
    QFile file(path);
    // The permissions take effect when this call creates the file; an existing file keeps those it
    // has.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append, kOwnerOnly))
        failFileOperation(QStringLiteral("Cannot open "), path, file.errorString());
    // Flushing here hands buffered bytes to the system, so a full disk is reported now and not
    // lost when the file closes. A failed write returns -1, which also differs from the size.
    if (file.write(data) != data.size() || !file.flush())
        failFileOperation(QStringLiteral("Cannot write "), path, file.errorString());
}

void replace(const QString &path, const QByteArray &data)
{
    ensureFolder(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        failFileOperation(QStringLiteral("Cannot open "), path, file.errorString());
    // Set on the temporary file, so the renamed file is never readable by
    // others, not even for a moment.
    file.setPermissions(kOwnerOnly);
    // The old content stays in place until commit renames the temporary file; when an exception
    // comes first, the temporary file is discarded.
    if (file.write(data) != data.size() || !file.commit())
        failFileOperation(QStringLiteral("Cannot write "), path, file.errorString());
}

} // namespace memory_files
