#pragma once

#include <QtCore/QString>

// The version this program was built as, "x.y.z+N": the release and, after
// the "+", the build number.
QString productVersion();

// The build number of a product version: the integer after the "+"; 0 when
// there is none or it is not an integer.
int buildNumberOfProductVersion(const QString &productVersion);
