/*
 * Creates folders and checks that a path lies inside a given folder, first by its text, then by
 * its links on disk.
 */
#include "core/folders.h"

#include "core/errors.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

void makeFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        throw FileSystemError(QStringLiteral("Cannot create folder ") + QDir::toNativeSeparators(path), path);
}

QString confinedPath(const QString &path, const QString &folder)
{
    if (path.isEmpty() || folder.isEmpty() || !QDir::isAbsolutePath(path))
        return {};
    const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QString cleaned = QDir::cleanPath(path);
    // The slash keeps siblings out: "/data/ab" does not start with "/data/a/". The folder itself
    // is refused too.
    if (!cleaned.startsWith(root + QLatin1Char('/')))
        return {};
    const QFileInfo info(cleaned);
    // exists() follows links and is false for a dangling one; isSymLink() brings that in here,
    // where its empty canonical path refuses it.
    if (info.exists() || info.isSymLink()) {
        const QString realRoot = QFileInfo(root).canonicalFilePath();
        const QString real = info.canonicalFilePath();
        if (realRoot.isEmpty() || real.isEmpty() || !real.startsWith(realRoot + QLatin1Char('/')))
            return {};
    }
    return cleaned;
}
