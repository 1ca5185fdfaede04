/*
 * Turns what the composer holds into a request to a session's chat and settles the composer
 * afterwards. A send first makes sure of a session, then goes one of four ways: an edited message,
 * a steer of the running turn, a reply with attachments or a plain reply. Without attachments the
 * text is cleared before the chat is asked and given back on failure; with them it is cleared only
 * after success. Each wait may outlive this object or its disposal, so the lifetime token is
 * tested before any member is touched again, and the disposed flag after it.
 */
#include "providers/composer/composer_send.h"

#include "core/errors.h"
#include "models/reply_message.h"
#include "providers/chat/message_provider.h"
#include "providers/composer/composer_attachments.h"
#include "providers/composer/composer_drafts.h"
#include "providers/composer/composer_suggestions.h"
#include "providers/composer/composer_text_model.h"
#include "services/skills/skill_composer.h"

#include <QtCore/QPointer>

namespace {

// Wraps an id that is already known in a task, so that ensureSession has one return type for both
// of its cases. The id is taken by value because it has to live in the coroutine's own frame.
QCoro::Task<QString> composerSendSessionReady(QString sessionId)
{
    co_return sessionId;
}

// Attachments without a cloud id are left out, so the result can be shorter than the list.
// sendWithAttachments relies on that to notice an unfinished upload.
QStringList composerUploadedIds(const QList<ComposerAttachmentDraft> &attachments)
{
    QStringList ids;
    for (const ComposerAttachmentDraft &attachment : attachments) {
        const QString id = attachment.attachmentId.trimmed();
        if (!id.isEmpty())
            ids.append(id);
    }
    return ids;
}

// One id for each attachment, uploaded or not: these are the ids the attachment service is told
// about, not the cloud's.
QStringList composerLocalIds(const QList<ComposerAttachmentDraft> &attachments)
{
    QStringList ids;
    for (const ComposerAttachmentDraft &attachment : attachments)
        ids.append(attachment.id);
    return ids;
}

bool composerAnyHasStatus(const QList<ComposerAttachmentDraft> &attachments, ComposerAttachmentStatus status)
{
    return std::any_of(attachments.begin(), attachments.end(),
                       [status](const ComposerAttachmentDraft &attachment) { return attachment.status == status; });
}

// The list changed while the send waited: another length, or one of the
// copied attachments gone.
bool composerAttachmentListChanged(const QList<ComposerAttachmentDraft> &copied,
                                   const QList<ComposerAttachmentDraft> &now)
{
    if (copied.size() != now.size())
        return true;
    // Order does not count: a and b copied against b and a now is unchanged, while a and c now
    // means b is gone. A third attachment is already caught by the length.
    for (const ComposerAttachmentDraft &attachment : copied) {
        const bool present = std::any_of(now.begin(), now.end(), [&](const ComposerAttachmentDraft &current) {
            return current.id == attachment.id;
        });
        if (!present)
            return true;
    }
    return false;
}

} // namespace

bool MessageProviderComposerChat::pcTyping() const
{
    return m_provider.pcTyping();
}

QCoro::Task<void> MessageProviderComposerChat::sendReply(QString text, qint64 agentProfileRevision, QString modelId,
                                                         MessageSendOptions options)
{
    co_await m_provider.sendReply(std::move(text), agentProfileRevision, std::move(modelId), std::move(options));
}

QCoro::Task<void> MessageProviderComposerChat::steerActiveTurn(QString text, qint64 agentProfileRevision,
                                                               QString modelId, MessageSendOptions options)
{
    co_await m_provider.steerActiveTurn(std::move(text), agentProfileRevision, std::move(modelId),
                                        std::move(options));
}

// Skips the same blank ids as composerUploadedIds, so both lists of one message name the same
// attachments in the same order.
QList<OutgoingAttachment> outgoingAttachmentsFor(const QList<ComposerAttachmentDraft> &attachments)
{
    QList<OutgoingAttachment> outgoing;
    for (const ComposerAttachmentDraft &attachment : attachments) {
        if (attachment.attachmentId.trimmed().isEmpty())
            continue;
        outgoing.append(OutgoingAttachment::fromPreUpload(attachment.attachmentId, attachment.fileName,
                                                          attachment.path, attachment.byteSize,
                                                          attachment.contentSha256));
    }
    return outgoing;
}

ToviraComposerSend::ToviraComposerSend(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

// Ends the lifetime while the other members still exist. A coroutine that resumes later finds its
// token dead and must not read a member, not even the disposed flag.
ToviraComposerSend::~ToviraComposerSend()
{
    m_lifetime.reset();
}

// The object lives on, so waiting coroutines may still read its members; they see this flag and
// leave the composer as it is.
void ToviraComposerSend::dispose()
{
    m_disposed = true;
}

// After disposal the flag still follows the send, but nobody is notified.
void ToviraComposerSend::setSending(bool sending)
{
    if (m_sending == sending)
        return;
    m_sending = sending;
    if (!m_disposed)
        Q_EMIT changed();
}

// The hook is optional. Without it the selected session is used as it is, and an empty id then
// makes the caller stop.
QCoro::Task<QString> ToviraComposerSend::ensureSession()
{
    if (m_services.hooks.ensureSession)
        return m_services.hooks.ensureSession();
    return composerSendSessionReady(m_services.hooks.selectedSessionId());
}

QCoro::Task<void> ToviraComposerSend::send()
{
    // The flag is set before the first wait, so a second press of Enter during that wait returns
    // here.
    if (m_sending || m_disposed)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    setSending(true);
    // The failure is held back until the sending flag is down again, so that success and failure
    // both free the composer before the caller hears of it.
    std::exception_ptr failure;
    try {
        co_await sendComposerMessage();
    } catch (...) {
        failure = std::current_exception();
    }
    if (alive)
        setSending(false);
    if (failure)
        std::rethrow_exception(failure);
}

// Runs before the chat answers, so the composer empties at once and giveTextBack undoes it on
// failure. The words are compared exactly: when "fix it" was sent and the user made it "fix it
// now" during an upload, the composer keeps the longer text.
void ToviraComposerSend::clearComposerAfterSend(const QString &sessionId, const QString &sent)
{
    if (m_services.hooks.selectedSessionId() != sessionId) {
        // The composer shows another session now: the sent words leave only
        // the draft they were kept as when the user went there.
        if (m_services.drafts.draftText(sessionId).value_or(QString()) == sent)
            m_services.drafts.clearDraftFor(sessionId);
        return;
    }
    if (m_services.text.text() != sent)
        return;
    clearComposerAfterSend();
}

void ToviraComposerSend::clearComposerAfterSend()
{
    // The text first: its change schedules a draft save that the clear
    // then cancels, so the sent text never comes back as the draft.
    m_services.text.setTextWithCaret(QString(), 0);
    m_services.drafts.clearCurrentComposerDraft();
    m_services.suggestions.clearComposerPresentation();
}

// Undoes the early clearing without overwriting anything newer. An empty composer on the same
// session gets the text, with the caret at its end, and the draft is written at once. If another
// session is shown, the text becomes the draft of the session it was meant for, unless that one
// has a draft that is not blank.
void ToviraComposerSend::giveTextBack(const QString &sessionId, const QString &text, const std::exception_ptr &failure)
{
    if (m_disposed)
        return;
    const bool sameSession = m_services.hooks.selectedSessionId() == sessionId;
    if (sameSession && m_services.text.text().isEmpty()) {
        m_services.text.setTextWithCaret(text, text.size());
        m_services.drafts.flushCurrentComposerDraft();
    } else if (!sameSession && !m_services.drafts.draftText(sessionId).value_or(QString()).trimmed().isEmpty()) {
        // The session has a newer draft of its own; it is kept.
    } else if (!sameSession) {
        m_services.drafts.saveDraftFor(sessionId, text);
    }
    // With new text typed into the same session's composer meanwhile, that
    // text stays and the sent one is only reported.
    m_services.hooks.printLine(composerFailureLine(QStringLiteral("[composer] send failed: "), failure));
    m_services.hooks.showInlineError(QStringLiteral("发送失败：") + errorMessage(failure));
}

// The order of the steps matters: the session comes first because the chat and the attachments are
// looked up by its id, and the uploads must settle before their cloud ids are read. Every early
// return before the text is cleared leaves it in the composer for another try.
QCoro::Task<void> ToviraComposerSend::sendComposerMessage()
{
    const LifetimeToken alive = m_lifetime->token();
    // What the user sends is what the composer shows now. A session made
    // for it takes a while, and the user may meanwhile go to another
    // session, whose draft then fills the composer.
    const QString rawText = m_services.text.text();
    // Taken before the wait, together with the text, because the selection may be another
    // session's by the time this one is ready.
    const ComposerModelSelection shownSelection = m_services.selection();
    QCoro::Task<QString> ensuring = ensureSession();
    const QString sessionId = (co_await std::move(ensuring)).trimmed();
    // The token is tested first: with the object gone, reading the disposed flag would already be
    // invalid.
    if (!alive || m_disposed || sessionId.isEmpty())
        co_return;
    const bool stillShown = m_services.hooks.selectedSessionId() == sessionId;
    // The error line speaks of the session shown; the user may have gone
    // to another one while this session was being made.
    if (m_services.hooks.selectedSessionId() == sessionId)
        m_services.hooks.showInlineError(QString());
    const std::shared_ptr<ComposerChat> chat = m_services.chatFor(sessionId);
    if (!chat)
        co_return;
    // The message is passed as a copy, because sendEdited resets the stored edit while it still
    // needs the message.
    if (m_editing) {
        co_await sendEdited(sessionId, chat, *m_editing);
        co_return;
    }

    // Taken once: a turn that ends during the waits below still gets the
    // steer it was meant for.
    const bool steer = chat->pcTyping();
    // The resolved text is what goes out; the raw text is kept beside it, since clearing and
    // giving back compare and restore the words as the user typed them.
    const SkillComposerResolution resolved =
        resolveSkillComposer(rawText, m_services.suggestions.installedSkills());
    QString text = resolved.text;
    QList<ComposerAttachmentDraft> attachments = m_services.attachments.composerAttachmentsFor(sessionId);
    if (text.trimmed().isEmpty() && attachments.isEmpty())
        co_return;

    // The loop walks its own copy, so the service may change its list during the waits. An upload
    // that fails does not end the loop; the status checks after it decide.
    if (composerAnyHasStatus(attachments, ComposerAttachmentStatus::uploading)) {
        for (const ComposerAttachmentDraft &attachment : attachments) {
            if (attachment.status == ComposerAttachmentStatus::uploading)
                co_await m_services.attachments.ensureComposerAttachmentUploadStarted(attachment.id);
            if (!alive || m_disposed)
                co_return;
        }
        // Read afresh because the copies still say uploading and may lack the cloud id. If the
        // user added or removed an attachment meanwhile, the send ends here rather than going out
        // with a different set.
        const QList<ComposerAttachmentDraft> now = m_services.attachments.composerAttachmentsFor(sessionId);
        if (composerAttachmentListChanged(attachments, now))
            co_return;
        attachments = now;
    }
    if (composerAnyHasStatus(attachments, ComposerAttachmentStatus::sending))
        co_return;
    // One failed attachment stops the whole message; text and attachments stay where they are,
    // with the reason shown.
    if (composerAnyHasStatus(attachments, ComposerAttachmentStatus::failed)) {
        m_services.hooks.showInlineError(composerFailedAttachmentsError(attachments));
        co_return;
    }
    const ReplyRules &rules = m_services.suggestions.replyRules();
    // Fixed rules apply even without words, so a message of attachments alone gets a text when
    // such a rule is enabled. With neither words nor fixed rules the text stays as it is.
    if (!text.trimmed().isEmpty() || !rules.enabledFixedRules().isEmpty())
        text = buildReplyMessage(text, rules);

    // A session that is no longer shown was made for this send: it runs on
    // the model the composer showed, with no profile revision yet.
    ComposerModelSelection selection = m_services.selection();
    if (!stillShown) {
        selection = shownSelection;
        selection.profileRevision = 0;
    }
    MessageSendOptions options;
    options.kernel = selection.selectedKernel;
    options.modelSource = selection.modelSourceText();
    options.reasoningEffort = selection.activeEffort();

    // A steer joins the running turn, carrying its attachments but no skill ids. Its text is
    // cleared ahead even when there are attachments, unlike a new turn with attachments.
    if (steer) {
        options.attachmentIds = composerUploadedIds(attachments);
        options.outgoingAttachments = outgoingAttachmentsFor(attachments);
        clearComposerAfterSend(sessionId, rawText);
        try {
            co_await chat->steerActiveTurn(text, selection.profileRevision, selection.selectedModel.modelId,
                                           options);
        } catch (...) {
            // The text is given back only while this object exists, but the failure is passed on
            // in either case, so that send can lower its flag and report it.
            const std::exception_ptr failure = std::current_exception();
            if (alive)
                giveTextBack(sessionId, rawText, failure);
            std::rethrow_exception(failure);
        }
        if (!alive || m_disposed)
            co_return;
        m_services.followLatest(sessionId);
        m_services.attachments.completeSentComposerAttachments(composerLocalIds(attachments));
        co_return;
    }

    if (selection.carriesSkills()) {
        for (const InstalledSkill &skill : resolved.skills)
            options.skillIds.append(skill.id);
    }
    // Leaves before the clearing below: with attachments the text has to stay visible until the
    // chat has taken the message.
    if (!attachments.isEmpty()) {
        co_await sendWithAttachments(sessionId, chat, attachments, text, options.skillIds);
        co_return;
    }
    clearComposerAfterSend(sessionId, rawText);
    try {
        co_await chat->sendReply(text, selection.profileRevision, selection.selectedModel.modelId, options);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (alive)
            giveTextBack(sessionId, rawText, failure);
        std::rethrow_exception(failure);
    }
    if (alive && !m_disposed)
        m_services.followLatest(sessionId);
}

// Marks the attachments as sending, asks the chat and then settles them as completed or failed. A
// failure ends here as an inline error and is not passed on, unlike in the other sends: the text
// was never cleared, so nothing has to be given back. The chat is held by a shared pointer of this
// coroutine, which keeps it alive over the wait.
QCoro::Task<void> ToviraComposerSend::sendWithAttachments(QString sessionId, std::shared_ptr<ComposerChat> chat,
                                                          QList<ComposerAttachmentDraft> attachments, QString text,
                                                          QStringList skillIds)
{
    const LifetimeToken alive = m_lifetime->token();
    const QStringList localIds = composerLocalIds(attachments);
    m_services.attachments.markComposerAttachmentsSending(localIds);
    const ComposerModelSelection selection = m_services.selection();
    try {
        MessageSendOptions options;
        options.attachmentIds = composerUploadedIds(attachments);
        // Three attachments with two cloud ids mean one upload has no result. Throwing inside the
        // try block takes the same path as a refused send, so all three are marked failed instead
        // of two going out alone.
        if (options.attachmentIds.size() < attachments.size())
            throw FormatError(QStringLiteral("attachment upload is not ready"));
        options.kernel = selection.selectedKernel;
        options.modelSource = selection.modelSourceText();
        options.reasoningEffort = selection.activeEffort();
        options.skillIds = skillIds;
        options.outgoingAttachments = outgoingAttachmentsFor(attachments);
        co_await chat->sendReply(text, selection.profileRevision, selection.selectedModel.modelId, options);
    } catch (...) {
        // Read before the checks, since it needs no member; the attachments and the error line are
        // touched only if the object is still in use.
        const QString error = errorMessage(std::current_exception());
        if (!alive || m_disposed)
            co_return;
        m_services.attachments.markComposerAttachmentsFailed(localIds, error);
        m_services.hooks.showInlineError(composerAttachmentSendFailurePrefix(attachments) + error);
        co_return;
    }
    if (!alive || m_disposed)
        co_return;
    m_services.followLatest(sessionId);
    m_services.attachments.completeSentComposerAttachments(localIds);
    // Cleared only now: a refused send keeps the text for a retry.
    if (m_services.hooks.selectedSessionId() == sessionId)
        clearComposerAfterSend();
}

// Sends the stored edit as a new reply that names the message it replaces. All refusals come
// before the composer is cleared, so a refused edit keeps both its text and its editing state.
QCoro::Task<void> ToviraComposerSend::sendEdited(QString sessionId, std::shared_ptr<ComposerChat> chat,
                                                 PushMessage message)
{
    const LifetimeToken alive = m_lifetime->token();
    // An edit belongs to the session of its message; for another session it is cancelled instead
    // of being sent there.
    if (message.sessionId != sessionId) {
        cancelEditMessage();
        co_return;
    }
    const QString rawText = m_services.text.text();
    const QString text = rawText.trimmed();
    if (text.isEmpty())
        co_return;
    if (!m_services.attachments.composerAttachmentsFor(sessionId).isEmpty()) {
        m_services.hooks.showInlineError(QStringLiteral("编辑消息暂不支持同时添加附件。"));
        co_return;
    }
    if (chat->pcTyping()) {
        m_services.hooks.showInlineError(QStringLiteral("当前任务仍在执行，请先停止后再重新发送。"));
        co_return;
    }
    // No wait lies between reading the text and this call, so the composer still shows exactly
    // what is being sent and needs no comparison.
    clearComposerAfterSend();
    m_editing.reset();
    Q_EMIT changed();
    m_services.hooks.showInlineError(QString());

    const ComposerModelSelection selection = m_services.selection();
    MessageSendOptions options;
    options.kernel = selection.selectedKernel;
    options.modelSource = selection.modelSourceText();
    options.reasoningEffort = selection.activeEffort();
    options.editedFromMessageId = message.id.trimmed();
    try {
        co_await chat->sendReply(text, selection.profileRevision, selection.selectedModel.modelId, options);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (alive && !m_disposed) {
            // The edit is still wanted: it comes back with its text.
            if (m_services.hooks.selectedSessionId() == sessionId && m_services.text.text().isEmpty()) {
                // Restored before giveTextBack runs: that call fills the composer, and the test
                // above would then no longer find it empty.
                m_editing = message;
                Q_EMIT changed();
            }
            giveTextBack(sessionId, rawText, failure);
        }
        std::rethrow_exception(failure);
    }
    if (alive && !m_disposed)
        m_services.followLatest(sessionId);
}

// Only a message of the selected session can be edited, and only while its agent is idle. The
// checks come first, so a refusal leaves the composer untouched.
void ToviraComposerSend::beginEditMessage(const PushMessage &message)
{
    if (m_disposed || !message.canEdit())
        return;
    const QString sessionId = m_services.hooks.selectedSessionId();
    if (sessionId.isEmpty() || sessionId != message.sessionId)
        return;
    const std::shared_ptr<ComposerChat> chat = m_services.chatFor(sessionId);
    if (!chat)
        return;
    if (chat->pcTyping()) {
        m_services.hooks.showInlineError(QStringLiteral("当前任务仍在执行，请先停止后再编辑消息。"));
        return;
    }
    m_services.applyMessageExecutionSelection(message);
    const QString text = message.displayText();
    m_services.text.setTextWithCaret(text, text.size());
    m_editing = message;
    // sendEdited refuses an edit that has attachments, so pending ones are dropped when the edit
    // starts.
    m_services.attachments.discardSessionAttachments(sessionId);
    m_services.hooks.showInlineError(QString());
    Q_EMIT changed();
    m_services.hooks.focusComposer();
}

void ToviraComposerSend::cancelEditMessage()
{
    if (!m_editing || m_disposed)
        return;
    // Copied because the reset below destroys the message that holds the id, which is still needed
    // for the attachments.
    const QString sessionId = m_editing->sessionId;
    m_services.text.setTextWithCaret(QString(), 0);
    m_editing.reset();
    m_services.attachments.discardSessionAttachments(sessionId);
    m_services.hooks.showInlineError(QString());
    Q_EMIT changed();
}

void ToviraComposerSend::forgetEdit()
{
    if (!m_editing || m_disposed)
        return;
    m_editing.reset();
    Q_EMIT changed();
}

// A failed interrupt is shown in the error line and ends here; the caller's task still completes
// normally.
QCoro::Task<void> ToviraComposerSend::stopSelectedWork()
{
    const QString sessionId = m_services.hooks.selectedSessionId();
    if (sessionId.isEmpty() || m_disposed || !m_services.interruptSession)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    // A copy in the coroutine's frame, used to report a failure after the wait.
    const ComposerHooks hooks = m_services.hooks;
    // A named task: a temporary awaited inside a try block is one of the
    // shapes g++ 12 miscompiles.
    QCoro::Task<void> interrupting = m_services.interruptSession(sessionId);
    try {
        co_await std::move(interrupting);
    } catch (...) {
        if (alive && !m_disposed)
            hooks.showInlineError(errorMessage(std::current_exception()));
    }
}

// Replaces the whole text, but only once a session exists; a blank id leaves the composer as it
// was.
QCoro::Task<void> ToviraComposerSend::fillPrompt(QString text)
{
    const LifetimeToken alive = m_lifetime->token();
    QCoro::Task<QString> ensuring = ensureSession();
    const QString sessionId = (co_await std::move(ensuring)).trimmed();
    if (!alive || m_disposed || sessionId.isEmpty())
        co_return;
    m_services.text.setTextWithCaret(text, text.size());
    m_services.hooks.focusComposer();
}
