#include "models/safe_relative_path.h"

#include <QtCore/QList>
#include <QtCore/QStringView>

bool safeRelativePath(const QString &path)
{
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':')) || path.contains(QChar(u'\0')))
        return false;
    const QList<QStringView> segments = QStringView(path).split(QLatin1Char('/'));
    for (const QStringView segment : segments) {
        if (segment.isEmpty() || segment == u"." || segment == u"..")
            return false;
    }
    return true;
}
