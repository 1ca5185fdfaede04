#pragma once

#include "agent_kernel/ai_kernel.h"
#include "core/date_time.h"
#include "core/json_object.h"
#include "core/lifetime.h"
#include "models/agent_turn_state.h"
#include "models/outgoing_attachment.h"
#include "models/push_message.h"
#include "providers/chat/message_list_state.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AccountChatSyncSource;
class ChatSessionCloud;
class Clock;
class MessageWorkingState;
struct FileSendTask;

// The choices a reply or a steer carries besides its text.
struct MessageSendOptions {
    QStringList attachmentIds;
    // Replies only.
    QString editedFromMessageId;
    AiKernel kernel = AiKernel::kelvra;
    QString modelSource = QStringLiteral("kelvra");
    QList<OutgoingAttachment> outgoingAttachments;
    QString reasoningEffort;
    // Replies only: the skills the message names, carried by its turn.
    QStringList skillIds;
    // Replies only; marks the optimistic messages.
    bool voiceEnabled = false;
};

// What the sends of a session reach besides its timeline.
struct MessageSenderServices {
    AccountChatSyncSource *accountSync = nullptr;
    // The profile revision of a turn sent without a kernel.
    std::shared_ptr<ChatSessionCloud> cloud;
    // Hands a file to the reliable sender's outbox.
    std::function<QCoro::Task<void>(FileSendTask)> handToOutbox;
    Clock *clock = nullptr;
};

// The sends of one session: a reply or a steer shows its optimistic messages
// at once and is handed to account sync, whose outbox acceptance marks them;
// a file goes to the reliable sender's outbox and is marked by its outcome.
class MessageSender {
public:
    static constexpr const char *kAcceptancePendingText = "消息尚未得到服务端确认，正在自动重试";

    // The state, the working flag, the account sync and the clock must
    // outlive it.
    MessageSender(MessageListState &state, MessageWorkingState &working, MessageSenderServices services,
                  QString sessionId, MessageListHooks hooks);
    MessageSender(const MessageSender &) = delete;
    MessageSender &operator=(const MessageSender &) = delete;

    // "mobile_", the session id made safe, the epoch milliseconds and a
    // secure random number in base 36.
    static QString newClientMessageId(const QString &sessionId, const Clock &clock);

    QCoro::Task<void> sendReply(QString text, qint64 agentProfileRevision, QString modelId,
                                MessageSendOptions options);
    QCoro::Task<void> steerActiveTurn(QString text, qint64 agentProfileRevision, QString modelId,
                                      MessageSendOptions options);
    // The error text when the file could not be handed to the outbox.
    QCoro::Task<std::optional<QString>> sendFilePath(QString fileName, QString localPath);

private:
    struct AccountSend {
        std::optional<AgentTurnState> heldTurn;
        QStringList attachmentIds;
        QString clientMessageId;
        QString command;
        DateTime sentAt;
        QString editedFromMessageId;
        JsonObject params;
        QList<PushMessage> messages;
        QString text;
    };

    JsonObject sendParams(const QString &modelId, const MessageSendOptions &options, qint64 revision,
                          bool isReply) const;
    QCoro::Task<void> sendTurnCommand(QString command, QString text, JsonObject params, QStringList attachmentIds,
                                      QList<OutgoingAttachment> outgoing);
    QCoro::Task<void> enqueueAccountTurn(AccountSend send);
    void finishAccountSend(const AccountSend &send, std::optional<bool> accepted, const QString &failure);
    void markFileSend(const QString &localId, const Json &response);
    // Marks the file's message failed and shows the error; the console gets
    // the log line.
    void failFileSend(const QString &localId, const QString &error, const QString &logLine);

    MessageListState &m_state;
    MessageWorkingState &m_working;
    AccountChatSyncSource &m_accountSync;
    MessageSenderServices m_services;
    Clock &m_clock;
    const QString m_sessionId;
    MessageListHooks m_hooks;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
