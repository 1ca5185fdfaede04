#pragma once

#include "models/conversation_project.h"
#include "models/push_session.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <optional>

// The main screen's session list, projects and selection. A batch of
// changes is applied at once and heard as one changed() signal; a batch
// that changes nothing is not heard.
class ToviraShellWorkspace : public QObject {
    Q_OBJECT

public:
    static QString placeholderTitle() { return QStringLiteral("Tovira"); }

    // Unset members keep their value.
    struct Change {
        std::optional<QList<PushSession>> sessions = std::nullopt;
        std::optional<QList<ConversationProject>> projects = std::nullopt;
        // Empty: nothing selected.
        std::optional<QString> selectedSessionId = std::nullopt;
        std::optional<QString> title = std::nullopt;
        std::optional<bool> loadingSessions = std::nullopt;
    };

    using QObject::QObject;

    const QList<PushSession> &sessions() const { return m_sessions; }
    const QList<ConversationProject> &projects() const { return m_projects; }
    const QString &selectedSessionId() const { return m_selectedSessionId; }
    const QString &title() const { return m_title; }
    bool loadingSessions() const { return m_loadingSessions; }
    // The listed session that is selected.
    std::optional<PushSession> selectedSession() const;
    std::optional<PushSession> session(const QString &sessionId) const;

    // True when something changed (and changed() was emitted).
    bool apply(const Change &change);

Q_SIGNALS:
    void changed();

private:
    QList<PushSession> m_sessions;
    QList<ConversationProject> m_projects;
    QString m_selectedSessionId;
    QString m_title = placeholderTitle();
    bool m_loadingSessions = true;
};

// The sessions shown: archived ones only with the filter off, newest
// activity first.
QList<PushSession> visibleWorkspaceSessions(const QList<PushSession> &all, bool showArchived);
// Equal in every field the sidebar shows (the agent turn is not compared).
bool sameWorkspaceSessions(const QList<PushSession> &a, const QList<PushSession> &b);
// Equal in every field but the creation and update times.
bool sameConversationProjectSnapshot(const QList<ConversationProject> &a, const QList<ConversationProject> &b);
// The current selection when still listed, else the first session, else
// none (empty).
QString chooseWorkspaceSelection(const QList<PushSession> &sessions, const QString &current);
