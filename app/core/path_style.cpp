/*
 * Tells which path style the host uses and joins path parts with the separator of an explicitly
 * given style.
 */
#include "core/path_style.h"

#include <QtCore/QDir>

PathStyle hostPathStyle()
{
    return QDir::separator() == QLatin1Char('\\') ? PathStyle::windows : PathStyle::posix;
}

QChar pathSeparator(PathStyle style)
{
    return style == PathStyle::windows ? QLatin1Char('\\') : QLatin1Char('/');
}

QString joinPath(PathStyle style, const QStringList &parts)
{
    return parts.join(pathSeparator(style));
}
