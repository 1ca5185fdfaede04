/*
 * Sends misuse messages to one process-wide reporter, created on first use, or to Qt's warning log
 * while it is empty.
 */
#include "devcloud/misuse_report.h"

#include <QtCore/QDebug>

namespace {

MisuseReporter &reporter()
{
    static MisuseReporter installed;
    return installed;
}

} // namespace

void reportMisuse(const QString &what)
{
    if (reporter())
        reporter()(what);
    else
        qWarning().noquote() << "[devcloud]" << what;
}

void setMisuseReporter(MisuseReporter replacement)
{
    reporter() = std::move(replacement);
}
