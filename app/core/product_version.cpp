/*
 * Returns the version text fixed at compile time and reads the build number back out of such a
 * text.
 */
#include "core/product_version.h"

#ifndef TOVIRA_PRODUCT_VERSION
#define TOVIRA_PRODUCT_VERSION "0.0.0+0"
#endif

QString productVersion()
{
    return QStringLiteral(TOVIRA_PRODUCT_VERSION);
}

int buildNumberOfProductVersion(const QString &productVersion)
{
    const qsizetype plus = productVersion.indexOf(QLatin1Char('+'));
    if (plus < 0)
        return 0;
    bool ok = false;
    // "1.2.0+37" gives 37; "1.2.0+" and "1.2.0+x" leave ok false and give 0.
    const int build = productVersion.mid(plus + 1).trimmed().toInt(&ok);
    return ok ? build : 0;
}
