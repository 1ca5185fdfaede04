#pragma once

#include "core/lifetime.h"
#include "models/push_message.h"
#include "providers/chat/message_sender.h"
#include "providers/composer/composer_attachment_draft.h"
#include "providers/composer/composer_hooks.h"
#include "providers/composer/composer_model_selection.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class ComposerTextModel;
class MessageProvider;
class ToviraComposerAttachments;
class ToviraComposerDrafts;
class ToviraComposerSuggestions;

// The composer's view of one session's chat state: whether its agent works,
// and the two sends.
class ComposerChat {
public:
    virtual ~ComposerChat() = default;
    virtual bool pcTyping() const = 0;
    virtual QCoro::Task<void> sendReply(QString text, qint64 agentProfileRevision, QString modelId,
                                        MessageSendOptions options) = 0;
    virtual QCoro::Task<void> steerActiveTurn(QString text, qint64 agentProfileRevision, QString modelId,
                                              MessageSendOptions options) = 0;
};

// A session's chat state as the composer's chat; the state must outlive
// the send that uses it.
class MessageProviderComposerChat final : public ComposerChat {
public:
    explicit MessageProviderComposerChat(MessageProvider &provider)
        : m_provider(provider)
    {
    }
    bool pcTyping() const override;
    QCoro::Task<void> sendReply(QString text, qint64 agentProfileRevision, QString modelId,
                                MessageSendOptions options) override;
    QCoro::Task<void> steerActiveTurn(QString text, qint64 agentProfileRevision, QString modelId,
                                      MessageSendOptions options) override;

private:
    MessageProvider &m_provider;
};

// The composer's output: sending a new turn, steering the running one,
// re-sending an edited message and stopping the session's work. One send
// runs at a time. A user's text is never lost: when a send fails after the
// composer was cleared, the text comes back (into the composer when that is
// still empty and on the same session) and is stored as the draft again.
class ToviraComposerSend : public QObject {
    Q_OBJECT

public:
    struct Services {
        ComposerTextModel &text;
        ToviraComposerAttachments &attachments;
        ToviraComposerSuggestions &suggestions;
        ToviraComposerDrafts &drafts;
        // The session's chat state, made when missing; none when it cannot be.
        std::function<std::shared_ptr<ComposerChat>(const QString &sessionId)> chatFor;
        // The kernel, model, efforts and profile revision of this moment.
        std::function<ComposerModelSelection()> selection = [] { return ComposerModelSelection{}; };
        // Restores the kernel, model and effort a message was sent with.
        std::function<void(const PushMessage &)> applyMessageExecutionSelection = [](const PushMessage &) {};
        // The thread follows the newest message of the session at once.
        std::function<void(const QString &sessionId)> followLatest = [](const QString &) {};
        // Ends the session's turn: the local kernels first, then the cloud.
        std::function<QCoro::Task<void>(QString sessionId)> interruptSession = nullptr;
        ComposerHooks hooks = {};
    };

    explicit ToviraComposerSend(Services services, QObject *parent = nullptr);
    ~ToviraComposerSend() override;

    bool sending() const { return m_sending; }
    const std::optional<PushMessage> &editingMessage() const { return m_editing; }

    // The send button, Enter and the screen's Ctrl+Enter. Does nothing while
    // a send runs; a failure of the chat state is passed on after the text
    // was given back.
    QCoro::Task<void> send();
    void beginEditMessage(const PushMessage &message);
    void cancelEditMessage();
    // The edit ends without touching the composer: another session was
    // selected, whose draft replaces the text.
    void forgetEdit();
    QCoro::Task<void> stopSelectedWork();
    QCoro::Task<void> fillPrompt(QString text);

    // Nothing changes after this.
    void dispose();

Q_SIGNALS:
    // sending or editingMessage changed.
    void changed();

private:
    QCoro::Task<void> sendComposerMessage();
    QCoro::Task<void> sendEdited(QString sessionId, std::shared_ptr<ComposerChat> chat, PushMessage message);
    QCoro::Task<void> sendWithAttachments(QString sessionId, std::shared_ptr<ComposerChat> chat,
                                          QList<ComposerAttachmentDraft> attachments, QString text,
                                          QStringList skillIds);
    QCoro::Task<QString> ensureSession();
    void clearComposerAfterSend();
    // After `sent` went out for the session: clears the composer when it
    // still shows those words for it, else the session's draft of them.
    void clearComposerAfterSend(const QString &sessionId, const QString &sent);
    void giveTextBack(const QString &sessionId, const QString &text, const std::exception_ptr &failure);
    void setSending(bool sending);

    Services m_services;
    bool m_sending = false;
    bool m_disposed = false;
    std::optional<PushMessage> m_editing;
    std::optional<Lifetime> m_lifetime{std::in_place};
};

// One outgoing attachment for each attachment the cloud named.
QList<OutgoingAttachment> outgoingAttachmentsFor(const QList<ComposerAttachmentDraft> &attachments);
