/*
 * Judges paths and names by their text alone, without touching the file system, and replaces an id
 * that cannot serve as a file name with its hash.
 */
#include "models/safe_relative_path.h"

#include "core/sha256.h"

#include <QtCore/QList>
#include <QtCore/QStringView>

bool safeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':')) || path.contains(QChar(u'\0')))
        return false;
    // The split keeps empty pieces, so "a//b" and "a/" each yield an empty segment and fail below.
    const QList<QStringView> segments = QStringView(path).split(QLatin1Char('/'));
    for (const QStringView segment : segments) {
        if (segment.isEmpty() || segment == u"." || segment == u"..")
            return false;
    }
    return true;
}

bool isSafePathSegment(const QString &segment)
{
    constexpr qsizetype kMaxSegmentLength = 128;
    if (segment.isEmpty() || segment.size() > kMaxSegmentLength || segment == u"." || segment == u"..")
        return false;
    if (segment.endsWith(QLatin1Char('.')) || segment.endsWith(QLatin1Char(' ')))
        return false;
    for (const QChar c : segment) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || QStringView(u"/\\:*?\"<>|").contains(c))
            return false;
    }
    return true;
}

// The hash has 64 hex digits, within the length limit and free of refused characters. An accepted
// id is returned unchanged, so its folder stays readable.
QString pathSegmentForId(const QString &id)
{
    return isSafePathSegment(id) ? id : sha256Hex(id.toUtf8());
}
