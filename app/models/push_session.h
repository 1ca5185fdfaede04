#pragma once

#include "core/date_time.h"
#include "core/json.h"
#include "models/agent_turn_state.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

struct SessionReadState;

// The summary of one chat session, as the session list, the sidebar, the
// title bar and the composer see it. Times are kept as the ISO-8601 texts the
// cloud and the account database hand over.
struct PushSession {
    QString id;
    QString name;
    QString machineName;
    QString projectName;
    QString projectId;
    QString projectPath;
    QString ideType;
    QString displayName;
    QString description;
    QString conversationProjectId;
    QString conversationProjectName;
    QString archivedAt;
    // "none", "local_project", "cloud_project", "device" or "local_device";
    // see normalizedBindingType() for what an empty value means.
    QString bindingType;
    QString bindingDeviceId;
    QString bindingDeviceName;
    QString bindingProjectId;
    QString bindingProjectName;
    QString bindingProjectPath;
    QString bindingUpdatedAt;
    qint64 unreadCount = 0;
    qint64 readThroughSeq = 0;
    qint64 latestIncomingSeq = 0;
    bool working = false;
    std::optional<AgentTurnState> agentTurn;
    QString lastMessage;
    QString lastMsgTime;
    QString createdAt;
    QString lastActive;

    // The members copyWith() may replace; an unset member keeps its value.
    struct Changes {
        std::optional<QString> bindingDeviceId = std::nullopt;
        std::optional<QString> bindingDeviceName = std::nullopt;
        std::optional<QString> bindingProjectId = std::nullopt;
        std::optional<QString> bindingProjectName = std::nullopt;
        std::optional<QString> bindingProjectPath = std::nullopt;
        std::optional<QString> bindingType = std::nullopt;
        std::optional<QString> conversationProjectId = std::nullopt;
        std::optional<QString> conversationProjectName = std::nullopt;
        std::optional<QString> displayName = std::nullopt;
        std::optional<QString> lastActive = std::nullopt;
        std::optional<qint64> latestIncomingSeq = std::nullopt;
        std::optional<QString> projectId = std::nullopt;
        std::optional<QString> projectName = std::nullopt;
        std::optional<QString> projectPath = std::nullopt;
        std::optional<qint64> readThroughSeq = std::nullopt;
        std::optional<qint64> unreadCount = std::nullopt;
    };

    // Lenient: never throws. Texts take any value's text form untrimmed,
    // integers also read decimal text.
    static PushSession fromJson(const Json &json);

    PushSession copyWith(const Changes &changes) const;
    // Unread count 0, read mark raised to throughSeq (default: the latest
    // incoming sequence number) but never lowered.
    PushSession markReadLocally(std::optional<qint64> throughSeq = std::nullopt) const;
    // An unchanged copy for another session's read state or an older read
    // mark, since read marks only grow.
    PushSession applyReadState(const SessionReadState &readState) const;

    QString boundFolderPath() const;
    bool hasBoundFolder() const;
    QString normalizedBindingType() const;
    bool isArchived() const;
    // The title the user chose, or empty when it is blank or the placeholder.
    QString customTitle() const;
    // Never empty: falls back to the header label, the id and the placeholder.
    QString title() const;
    // The title a user reads: as title(), but never the bare id; a session
    // not yet named shows the program's "新会话" (isProgramTitle, put in the
    // interface's language where it is shown).
    QString displayTitle() const;
    // Whether a title is one the program gives a session without one of its
    // own ("新会话", or "云开发" for a session of the cloud machine): a text
    // of the program's, shown in the interface's language.
    static bool isProgramTitle(const QString &title);
    QString boundFolderName() const;
    QString chatHeaderLabel() const;
    QString bindingLabel() const;
    // The binding label's two halves: the kind ("电脑", "云开发" or "项目",
    // a text of the program's; empty without a binding) and what it is bound
    // to (may be empty).
    QString bindingKind() const;
    QString bindingDetail() const;

    friend bool operator==(const PushSession &, const PushSession &) = default;
};

// The last message's time, else the last activity, as local time; the epoch
// when neither parses, so such sessions sort last.
DateTime pushSessionActivityTime(const PushSession &session);
// Newest activity first; sessions with equal times keep their order.
QList<PushSession> sortPushSessions(QList<PushSession> sessions);
// The epoch for an empty list.
DateTime newestPushSessionActivityTime(const QList<PushSession> &sessions);
