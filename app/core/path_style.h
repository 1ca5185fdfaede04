#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

// How a path is spelled. Path logic that must give Windows texts is written
// against an explicit style, so that it can be tested on any system.
enum class PathStyle {
    windows,
    posix,
};

PathStyle hostPathStyle();
QChar pathSeparator(PathStyle style);
// Joins with the style's separator; no normalising.
QString joinPath(PathStyle style, const QStringList &parts);
