#pragma once

#include <QtCore/QString>

// Creates the folder and any missing parents; FileSystemError ("Cannot create
// folder <path>") when that fails.
void makeFolder(const QString &path);
