#pragma once

#include <QtCore/QString>

// Whether a relative path taken from a runtime's files, its receipt or an
// archive may be joined to a folder: not empty; "/" as the only separator (a
// "\" fails); not starting with "/"; no NUL and no ":" (so no drive letter or
// stream name); and every segment non-empty and neither "." nor "..".
bool safeRelativePath(const QString &path);
