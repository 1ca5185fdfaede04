#include "core/path_style.h"

PathStyle hostPathStyle()
{
#ifdef Q_OS_WIN
    return PathStyle::windows;
#else
    return PathStyle::posix;
#endif
}

QChar pathSeparator(PathStyle style)
{
    return style == PathStyle::windows ? QLatin1Char('\\') : QLatin1Char('/');
}

QString joinPath(PathStyle style, const QStringList &parts)
{
    return parts.join(pathSeparator(style));
}
