#pragma once

#include <QtCore/QString>

// Creates the folder and any missing parents; FileSystemError ("Cannot create
// folder <path>") when that fails.
void makeFolder(const QString &path);

// The path, cleaned, when it names something inside the folder: absolute,
// below the folder after "." and ".." are resolved, and, where it exists, with
// its links resolved too still below the folder's real place. Otherwise the
// empty text.
QString confinedPath(const QString &path, const QString &folder);
