#pragma once

#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>

// Which sessions the sidebar shows as working, and which of them the local
// execution host reports. One batch of changes is one changed() signal.
class ToviraShellWorkingSets : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    const QSet<QString> &working() const { return m_working; }
    const QSet<QString> &hostWorking() const { return m_hostWorking; }

    // True when the set changed.
    bool setWorking(const QSet<QString> &ids);
    bool setSessionWorking(const QString &sessionId, bool working);
    bool setHostWorking(const QString &sessionId, bool working);
    // Drops the session from both sets.
    bool forget(const QString &sessionId);
    void clear();

Q_SIGNALS:
    void changed();

private:
    QSet<QString> m_working;
    QSet<QString> m_hostWorking;
};
