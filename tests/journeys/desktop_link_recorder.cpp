/*
 * Registers one object as handler for a fixed set of URL schemes, so that QDesktopServices calls
 * its slot, which appends each address to a log; the destructor removes the handlers.
 */
#include "desktop_link_recorder.h"

#include <QtCore/QFile>
#include <QtGui/QDesktopServices>

namespace {

const char *const kSchemes[] = {"http", "https", "mailto", "file"};

} // namespace

DesktopLinkRecorder::DesktopLinkRecorder(QString logFile)
    : m_logFile(std::move(logFile))
{
    for (const char *scheme : kSchemes)
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
}

DesktopLinkRecorder::~DesktopLinkRecorder()
{
    for (const char *scheme : kSchemes)
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

void DesktopLinkRecorder::open(const QUrl &url)
{
    QFile log(m_logFile);
    // Appending keeps the addresses noted earlier.
    if (log.open(QIODevice::Append))
        log.write(url.toString().toUtf8() + '\n');
}
