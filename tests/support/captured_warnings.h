/*
 * Replaces Qt's message handler for the object's lifetime and gathers messages of whatever type in
 * one list. The previous handler receives none of them until the destructor restores it.
 */
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QtGlobal>

// Collects the messages of Qt's log while alive, to check what reaches it.
class CapturedWarnings {
public:
    CapturedWarnings()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&CapturedWarnings::handle);
    }
    ~CapturedWarnings() { qInstallMessageHandler(m_previous); }
    CapturedWarnings(const CapturedWarnings &) = delete;
    CapturedWarnings &operator=(const CapturedWarnings &) = delete;

    QString text() const { return s_lines.join(QLatin1Char('\n')); }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message) { s_lines.append(message); }

    // Static because Qt takes a plain function pointer, which carries no object.
    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};
