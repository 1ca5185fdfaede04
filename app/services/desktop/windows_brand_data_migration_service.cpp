#include "services/desktop/windows_brand_data_migration_service.h"

#include "core/atomic_file.h"
#include "core/errors.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace {

const QString kOldBrandFolder = QStringLiteral("cn.norvak/Kelvra");
const QString kProductFolder = QStringLiteral("cn.norvak/Tovira");

void makeBrandMigrationFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        throw FileSystemError(QStringLiteral("cannot create the folder"), path);
}

// Copies the entries of `folder` below `sourceRoot` to the same places below
// `targetRoot`, depth first, one at a time. Links and other special entries
// are left out; files already at the target keep their content.
void copyBrandFolder(const QString &folder, const QString &targetRoot, const QString &sourceRoot,
                     const QString &skippedFileName)
{
    const QDir source(sourceRoot);
    const QFileInfoList entries = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString relative = source.relativeFilePath(entry.absoluteFilePath());
        // Only the credential store's file at the top is the store's own.
        if (!skippedFileName.isEmpty() && relative == skippedFileName)
            continue;
        const QString target = QDir(targetRoot).filePath(relative);
        if (entry.isSymLink())
            continue;
        if (entry.isDir()) {
            makeBrandMigrationFolder(target);
            copyBrandFolder(entry.absoluteFilePath(), targetRoot, sourceRoot, skippedFileName);
        } else if (entry.isFile()) {
            if (QFileInfo::exists(target))
                continue;
            makeBrandMigrationFolder(QFileInfo(target).absolutePath());
            if (!QFile::copy(entry.absoluteFilePath(), target))
                throw FileSystemError(QStringLiteral("cannot copy the file"), entry.absoluteFilePath());
        }
    }
}

} // namespace

QCoro::Task<bool> WindowsBrandDataMigrationService::migrateIfNeeded()
{
    // The platform credential store keeps no file in the data folder, so
    // nothing at the top of the old folder is the store's own.
    co_return co_await migrateIfNeeded(qEnvironmentVariable("APPDATA"), QString());
}

QCoro::Task<bool> WindowsBrandDataMigrationService::migrateIfNeeded(QString appDataRoot, QString skippedFileName)
{
    const QString root = appDataRoot.trimmed();
    if (root.isEmpty())
        co_return false;
    const QString source = QDir(root).filePath(kOldBrandFolder);
    const QString target = QDir(root).filePath(kProductFolder);
    const QString marker = QDir(target).filePath(QString::fromLatin1(kMarkerFileName));
    if (!QFileInfo(source).isDir() || QFileInfo::exists(marker))
        co_return false;
    makeBrandMigrationFolder(target);
    copyBrandFolder(source, target, source, skippedFileName);
    atomic_file::write(marker, QByteArrayLiteral("1"));
    co_return true;
}
