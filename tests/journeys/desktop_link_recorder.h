#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

// The desktop's browser, mail program and default programs for a journey.
// The program hands a web or mail link, and a local file to open, to the
// desktop through the toolkit, which under the offscreen platform has nobody
// to take it; while this lives it takes those addresses in the desktop's
// place and notes each one, a line per address, in the file where the test's
// opener notes what it opens.
class DesktopLinkRecorder : public QObject {
    Q_OBJECT

public:
    explicit DesktopLinkRecorder(QString logFile);
    ~DesktopLinkRecorder() override;

public Q_SLOTS:
    void open(const QUrl &url);

private:
    QString m_logFile;
};
