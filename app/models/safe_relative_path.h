#pragma once

#include <QtCore/QString>

// Whether a relative path taken from a runtime's files, its receipt or an
// archive may be joined to a folder: not empty; "/" as the only separator (a
// "\" fails); not starting with "/"; no NUL and no ":" (so no drive letter or
// stream name); and every segment non-empty and neither "." nor "..".
bool safeRelativePath(const QString &path);

// Whether an id from outside may stand as one folder or file name on every
// system: 1 to 128 UTF-16 code units; no control character and none of
// / \ : * ? " < > |; neither "." nor ".."; not ending in "." or a space
// (Windows drops those, so two ids would meet in one folder).
bool isSafePathSegment(const QString &segment);
// The id when it is a safe segment, else the lower-case hex SHA-256 of its
// UTF-8 bytes, which always is one.
QString pathSegmentForId(const QString &id);
