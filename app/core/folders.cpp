#include "core/folders.h"

#include "core/errors.h"

#include <QtCore/QDir>

void makeFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        throw FileSystemError(QStringLiteral("Cannot create folder ") + QDir::toNativeSeparators(path), path);
}
