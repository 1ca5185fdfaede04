/*
 * Shows a user's message in the chat before the cloud has it, hands it over, and later settles its
 * send status. A reply or steer becomes one params object, used twice: as metadata of the
 * optimistic messages and as the source of the request that enqueueAccountTurn builds in the
 * background. A file takes its own path through the outbox, which reports back by callbacks. Both
 * paths work on the shared message list and end in the owner's hooks for saving and notifying.
 * Code resumed after a wait checks the lifetime token before it touches a member.
 */
#include "providers/chat/message_sender.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/secure_random.h"
#include "services/account_sync/account_chat_sync_source.h"
#include "providers/chat/chat_session_cloud.h"
#include "providers/chat/message_timeline.h"
#include "providers/chat/message_working_state.h"
#include "services/chat/reliable_send_coordinator.h"

#include <QtCore/QDebug>
#include <nlohmann/json.hpp>

namespace {

// failFileSend puts this before the error for the state's error text; sendFilePath returns the
// same error to its caller without it.
const QString kFileUploadFailedPrefix = QStringLiteral("文件上传失败: ");

// Replaces each character other than ASCII letters, digits, underscore and hyphen, one for one:
// "a:b/1" gives "a_b_1". Different session ids can therefore come out equal, and it is the time
// and random parts of the message id that keep ids apart.
QString safeSessionPart(const QString &sessionId)
{
    QString safe = sessionId;
    for (QChar &c : safe) {
        const bool keep = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')
                          || c == u'_' || c == u'-';
        if (!keep)
            c = u'_';
    }
    return safe;
}

// An optimistic chat item of the user: final, pending, not yet numbered.
PushMessage optimisticMessage(const QString &sessionId, const QString &command, const DateTime &createdAt)
{
    PushMessage message;
    message.sessionId = sessionId;
    message.eventType = QStringLiteral("chat");
    message.renderTarget = QStringLiteral("chat");
    message.commandName = command;
    message.hasImage = false;
    message.sender = QStringLiteral("mobile");
    message.chunkIndex = -1;
    message.isFinal = true;
    message.status = QStringLiteral("pending");
    message.createdAt = createdAt;
    message.sendStatus = SendStatus::sending;
    message.serverSeq = 0;
    return message;
}

} // namespace

MessageSender::MessageSender(MessageListState &state, MessageWorkingState &working, MessageSenderServices services,
                             QString sessionId, MessageListHooks hooks)
    : m_state(state)
    , m_working(working)
    , m_accountSync(*services.accountSync)
    , m_services(std::move(services))
    , m_clock(*m_services.clock)
    , m_sessionId(std::move(sessionId))
    , m_hooks(std::move(hooks))
{
}

QString MessageSender::newClientMessageId(const QString &sessionId, const Clock &clock)
{
    // The draw is scaled, cut to a whole number and written in base 36: 0.5 gives 1073741823,
    // shown as "hra0hr". For session "a:b" at millisecond 1000 the id would be
    // "mobile_a_b_1000_hra0hr".
    const qint64 random = qint64(secureRandomUnit() * 2'147'483'647.0);
    return QStringLiteral("mobile_") + safeSessionPart(sessionId) + QLatin1Char('_')
           + QString::number(clock.nowUtc().millisecondsSinceEpoch()) + QLatin1Char('_') + QString::number(random, 36);
}

// enqueueAccountTurn reads these keys back by name, so a key renamed here has to change there too.
// Blank optional values are left out rather than stored empty.
JsonObject MessageSender::sendParams(const QString &modelId, const MessageSendOptions &options, qint64 revision,
                                     bool isReply) const
{
    JsonObject params;
    params.set("kernel_type", json::fromString(AiKernelLabel::wireName(options.kernel)));
    params.set("model_source", json::fromString(options.modelSource));
    if (const QString model = modelId.trimmed(); !model.isEmpty())
        params.set("model", json::fromString(model));
    if (const QString effort = options.reasoningEffort.trimmed(); !effort.isEmpty())
        params.set("reasoning_effort", json::fromString(effort));
    if (isReply) {
        if (const QString edited = options.editedFromMessageId.trimmed(); !edited.isEmpty())
            params.set("edited_from_message_id", json::fromString(edited));
        if (options.voiceEnabled)
            params.set("voice_mode", true);
        if (!options.skillIds.isEmpty())
            params.set("skill_ids", json::fromStringList(options.skillIds));
    }
    // A revision of 0 or less is left out; enqueueAccountTurn reads the missing key as 0 and may
    // then ask the cloud for it.
    if (revision > 0)
        params.set("agent_profile_revision", revision);
    return params;
}

QCoro::Task<void> MessageSender::sendReply(QString text, qint64 agentProfileRevision, QString modelId,
                                           MessageSendOptions options)
{
    const JsonObject params = sendParams(modelId, options, agentProfileRevision, true);
    co_await sendTurnCommand(QStringLiteral("reply"), text, params, options.attachmentIds,
                             options.outgoingAttachments);
}

QCoro::Task<void> MessageSender::steerActiveTurn(QString text, qint64 agentProfileRevision, QString modelId,
                                                 MessageSendOptions options)
{
    if (text.trimmed().isEmpty() && options.attachmentIds.isEmpty())
        co_return;
    const JsonObject params = sendParams(modelId, options, agentProfileRevision, false);
    co_await sendTurnCommand(QStringLiteral("turn_steer"), text, params, options.attachmentIds,
                             options.outgoingAttachments);
}

// Returns without effect for blank text with no attachmentIds; entries in outgoing alone do not
// make a send.
QCoro::Task<void> MessageSender::sendTurnCommand(QString command, QString text, JsonObject params,
                                                 QStringList attachmentIds, QList<OutgoingAttachment> outgoing)
{
    const QString trimmed = text.trimmed();
    if (m_state.disposed || (trimmed.isEmpty() && attachmentIds.isEmpty()))
        co_return;
    // One id ties the send together: it is the messages' conversation id, the request's client id
    // and the key enqueueAccountTurn waits on.
    const QString clientMessageId = newClientMessageId(m_sessionId, m_clock);
    const DateTime sentAt = m_clock.nowUtc();

    QList<PushMessage> sendMessages;
    if (!trimmed.isEmpty()) {
        PushMessage message = optimisticMessage(m_sessionId, command, sentAt);
        message.id = QStringLiteral("local_") + clientMessageId;
        message.conversationId = clientMessageId;
        message.content = trimmed;
        message.msgType = QStringLiteral("text");
        message.clientMessageId = clientMessageId;
        JsonObject metadata = params;
        metadata.set("ui_render_identity", json::fromString(QStringLiteral("chat:client:user:%1:%2")
                                                                .arg(m_sessionId, clientMessageId)));
        if (!attachmentIds.isEmpty())
            metadata.set("attachment_ids", json::fromStringList(attachmentIds));
        message.metadata = std::move(metadata);
        sendMessages.push_back(std::move(message));
    }
    for (qsizetype i = 0; i < outgoing.size(); ++i) {
        const OutgoingAttachment &attachment = outgoing.at(i);
        const QString attachmentId = attachment.attachmentId.trimmed();
        // A skipped entry still uses up its index: with a blank id at 0, the next file gets the
        // suffix _attachment_1 and a time two microseconds after the text.
        if (attachmentId.isEmpty())
            continue;
        // Microseconds after the text, in list order, so they sort after it.
        PushMessage message = optimisticMessage(m_sessionId, command, sentAt.plus(std::chrono::microseconds(i + 1)));
        message.id = QStringLiteral("local_%1_attachment_%2").arg(clientMessageId).arg(i);
        message.conversationId = clientMessageId;
        message.msgType = QStringLiteral("file");
        message.hasImage = attachment.isImage;
        message.fileId = attachmentId;
        message.fileName = attachment.fileName;
        message.fileSize = attachment.byteSize;
        message.sha256 = attachment.sha256;
        message.downloadUrl = message_timeline::attachmentDownloadPath(attachmentId);
        // Not the send's own id, so the parent id in the metadata below is what lets
        // finishAccountSend find this message.
        message.clientMessageId = QStringLiteral("attachment:") + attachmentId;
        JsonObject metadata = params;
        metadata.set("composer_optimistic_attachment", true);
        metadata.set("parent_client_message_id", json::fromString(clientMessageId));
        metadata.set("attachment_id", json::fromString(attachmentId));
        if (const QString local = attachment.localPath.trimmed(); !local.isEmpty())
            metadata.set("local_original_path", json::fromString(local));
        metadata.set("ui_render_identity", json::fromString(QStringLiteral("chat:attachment:user:%1:%2")
                                                                .arg(m_sessionId, attachmentId)));
        message.metadata = std::move(metadata);
        sendMessages.push_back(std::move(message));
    }

    // The flag goes up before the cloud has answered; enqueueAccountTurn takes it down if the send
    // fails with no working turn, finishAccountSend if acceptance is still pending.
    m_working.setPcTyping(true);
    m_state.errorText.reset();
    m_state.sendFailureText.clear();
    for (const PushMessage &message : std::as_const(sendMessages)) {
        m_state.knownIds.insert(message.id);
        m_state.messages.push_back(message);
    }
    if (!sendMessages.isEmpty())
        m_hooks.persistCache();
    m_hooks.listChanged();

    AccountSend send;
    // Taken at the moment of sending; enqueueAccountTurn decides by it between joining this turn
    // and starting a new one.
    send.heldTurn = m_working.agentTurn();
    send.attachmentIds = attachmentIds;
    send.clientMessageId = clientMessageId;
    send.command = command;
    send.sentAt = sentAt;
    send.editedFromMessageId = json::textForm(params.json(), "edited_from_message_id");
    send.params = params;
    send.messages = sendMessages;
    send.text = trimmed;
    // Last, once the messages are in the list, since finishAccountSend finds them there to set
    // their status.
    m_hooks.runInBackground("account send", enqueueAccountTurn(std::move(send)));
}

// Takes the send by value because it can run on after sendTurnCommand has returned; params below
// points into that copy.
QCoro::Task<void> MessageSender::enqueueAccountTurn(AccountSend send)
{
    // Taken before the first wait. Once a wait ends the sender may be gone, so the token, a local
    // of the coroutine, is tested before members are used again.
    const LifetimeToken alive = m_lifetime.token();
    const Json &params = send.params.json();
    const QString kernelType = json::textForm(params, "kernel_type").trimmed();
    const QString modelSource = json::textForm(params, "model_source").trimmed();
    QString modelId = json::textForm(params, "model").trimmed();
    if (modelId.isEmpty())
        modelId = json::textForm(params, "model_id").trimmed();
    const QString effort = json::textForm(params, "reasoning_effort").trimmed();
    const bool heldWorking = send.heldTurn
                             && (send.heldTurn->working || AgentTurnState::isWorkingState(send.heldTurn->state));
    // A steer joins the held turn even when that is idle, a reply only when it is working. With
    // turn "t1" idle, "turn_steer" goes into t1 and "reply" starts a new turn; without a turn id
    // both start one.
    const bool intoHeldTurn = (send.command == QLatin1String("turn_steer") || heldWorking) && send.heldTurn
                              && !send.heldTurn->turnId.isEmpty();

    // Three outcomes: true for accepted, false for still waiting, and empty when a step threw,
    // with the text in failure.
    std::optional<bool> accepted;
    QString failure;
    try {
        if (intoHeldTurn) {
            AccountTurnInputRequest request;
            request.attachmentIds = send.attachmentIds;
            request.clientCreatedAt = send.sentAt;
            request.clientInputId = send.clientMessageId;
            request.kernelType = kernelType;
            request.modelId = modelId;
            request.modelSource = modelSource;
            request.reasoningEffort = effort;
            request.sessionId = m_sessionId;
            request.startNewTurnOnSelectionChange = !kernelType.isEmpty();
            request.text = send.text;
            request.turnId = send.heldTurn->turnId;
            co_await m_accountSync.enqueueTurnInput(request);
        } else {
            qint64 revision = json::integerLenient(params, "agent_profile_revision").value_or(0);
            // The cloud is asked only when the send names neither a kernel type nor a revision of
            // at least 1.
            if (kernelType.isEmpty() && revision < 1) {
                // The local shared pointer keeps the cloud object alive through the wait even if
                // the sender is destroyed meanwhile.
                const std::shared_ptr<ChatSessionCloud> cloud = m_services.cloud;
                revision = co_await cloud->sessionAgentProfileRevision(m_sessionId);
                if (!alive)
                    co_return;
            }
            AccountTurnRequest request;
            request.agentProfileRevision = revision;
            request.attachmentIds = send.attachmentIds;
            request.clientCreatedAt = send.sentAt;
            request.clientTurnId = send.clientMessageId;
            request.editedFromMessageId = send.editedFromMessageId;
            request.kernelType = kernelType;
            request.modelId = modelId;
            request.modelSource = modelSource;
            request.reasoningEffort = effort;
            request.sessionId = m_sessionId;
            request.text = send.text;
            request.voiceMode = json::booleanOr(params, "voice_mode", false);
            if (const Json *skills = json::member(params, "skill_ids"); skills && skills->is_array()) {
                for (const Json &skill : *skills) {
                    if (const QString id = json::asString(skill).value_or(QString()).trimmed(); !id.isEmpty())
                        request.skillIds.append(id);
                }
            }
            co_await m_accountSync.enqueueTurn(request);
        }
        // m_accountSync is reached through this object, so the second wait may begin only if the
        // sender still exists.
        if (!alive)
            co_return;
        accepted = co_await m_accountSync.waitForOutboxAcceptance(send.clientMessageId);
    } catch (...) {
        failure = errorMessage(std::current_exception());
    }
    if (!alive || m_state.disposed)
        co_return;
    // A failed send lowers the flag it raised, unless a turn was already working, whose work does
    // not end with this failure.
    if (!accepted && !heldWorking)
        m_working.setPcTyping(false);
    finishAccountSend(send, accepted, failure);
}

void MessageSender::finishAccountSend(const AccountSend &send, std::optional<bool> accepted, const QString &failure)
{
    const auto belongsToSend = [&](const PushMessage &message) {
        if (message.clientMessageId == send.clientMessageId)
            return true;
        // Attachment messages carry an id of their own and are matched by the parent id
        // sendTurnCommand stored.
        const Json *parent = message.metadata.value("parent_client_message_id");
        return parent && json::asString(*parent) == send.clientMessageId;
    };
    SendStatus status = SendStatus::failed;
    if (!accepted) {
        m_state.sendFailureText = failure;
    } else if (*accepted) {
        status = SendStatus::sent;
        m_state.errorText.reset();
        m_state.sendFailureText.clear();
    } else {
        // Not yet accepted is no failure: the messages stay marked as sending and a notice goes
        // into errorText, while the working flag comes down.
        status = SendStatus::sending;
        m_state.errorText = QString::fromUtf8(kAcceptancePendingText);
        m_working.setPcTyping(false);
    }
    // The send's own copies are values that left with a rebuild; only the
    // timeline's copies can change.
    for (PushMessage &message : m_state.messages) {
        if (belongsToSend(message))
            message.sendStatus = status;
    }
    m_hooks.persistCache();
    m_hooks.listChanged();
}

QCoro::Task<std::optional<QString>> MessageSender::sendFilePath(QString fileName, QString localPath)
{
    // A file sent into the chat starts no turn: the session's working flag
    // is the turns' alone, before, during and after the send.
    const LifetimeToken alive = m_lifetime.token();
    // The prefixes add up: an upload id "file_mobile_s_..." gives the message id
    // "local_file_file_mobile_s_...". The callbacks find the message by that local id.
    const QString uploadId = QStringLiteral("file_") + newClientMessageId(m_sessionId, m_clock);
    const QString localId = QStringLiteral("local_file_") + uploadId;

    PushMessage message = optimisticMessage(m_sessionId, QString(), m_clock.nowUtc());
    message.id = localId;
    message.fileId = localId;
    message.conversationId = uploadId;
    message.content = QStringLiteral("正在发送 ") + fileName;
    message.msgType = QStringLiteral("file");
    message.fileName = fileName;
    message.clientMessageId = uploadId;
    m_state.knownIds.insert(localId);
    m_state.messages.push_back(message);
    m_hooks.persistCache();
    m_hooks.listChanged();
    qInfo().noquote() << QStringLiteral("[send/diag] sendFile begin: sessionId=%1 fileName=%2 captionLen=0")
                             .arg(m_sessionId, fileName);

    // Set by the failure callback while the hand-over runs; the callbacks
    // may also come much later, from the outbox.
    const auto stagingError = std::make_shared<std::optional<QString>>();
    const auto handingOver = std::make_shared<bool>(true);
    FileSendTask task;
    task.uploadId = uploadId;
    task.sessionId = m_sessionId;
    task.fileName = fileName;
    task.sourcePath = localPath;
    // The outbox may hold the callbacks after the sender is gone, so they test the token before
    // touching this object and carry copies of what they need.
    task.onSuccess = [this, alive, localId](Json response) {
        if (alive && !m_state.disposed)
            markFileSend(localId, response);
    };
    task.onFailed = [this, alive, localId, stagingError, handingOver](std::exception_ptr error) {
        const QString text = errorMessage(error);
        // Only a failure during the hand-over becomes sendFilePath's result; a later one shows in
        // the list and errorText alone.
        if (*handingOver)
            *stagingError = text;
        if (alive && !m_state.disposed)
            failFileSend(localId, text, QStringLiteral("[send/diag] sendFile permanently failed: %1").arg(text));
    };
    // A local copy, so the callable outlives the wait even if the sender is destroyed during it.
    const std::function<QCoro::Task<void>(FileSendTask)> handToOutbox = m_services.handToOutbox;
    std::exception_ptr raised;
    try {
        co_await handToOutbox(task);
    } catch (...) {
        raised = std::current_exception();
    }
    *handingOver = false;
    // Without the sender the caller still gets its answer, from locals only.
    if (!alive)
        co_return raised ? std::optional<QString>(errorMessage(raised)) : *stagingError;
    if (!raised)
        co_return *stagingError;

    const QString text = errorMessage(raised);
    failFileSend(localId, text, QStringLiteral("[send/diag] sendFile exception: %1\n").arg(text));
    co_return text;
}

void MessageSender::markFileSend(const QString &localId, const Json &response)
{
    const QString fileId = json::textForm(response, "file_id").trimmed();
    const auto local = std::find_if(m_state.messages.begin(), m_state.messages.end(),
                                    [&](const PushMessage &message) { return message.id == localId; });
    // The message may have left the list since; then there is nothing to mark or save.
    if (local == m_state.messages.end()) {
        m_hooks.listChanged();
        return;
    }
    if (!fileId.isEmpty() && m_state.knownIds.contains(fileId)) {
        // The cloud's copy arrived first: it stays, the optimistic one goes.
        m_state.messages.erase(local);
        m_state.knownIds.remove(localId);
    } else {
        // Message and knownIds change together: after "local_file_x" becomes "f1" in both, a
        // lookup of f1 finds it as known. An answer without file_id keeps the local id and only
        // marks the message sent.
        if (!fileId.isEmpty()) {
            m_state.knownIds.remove(localId);
            m_state.knownIds.insert(fileId);
            local->id = fileId;
            local->fileId = fileId;
        }
        local->sendStatus = SendStatus::sent;
    }
    m_hooks.persistCache();
    m_hooks.listChanged();
}

// The error text is set even when no message carries localId any more.
void MessageSender::failFileSend(const QString &localId, const QString &error, const QString &logLine)
{
    for (PushMessage &message : m_state.messages) {
        if (message.id == localId)
            message.sendStatus = SendStatus::failed;
    }
    m_hooks.persistCache();
    m_state.errorText = kFileUploadFailedPrefix + error;
    qWarning().noquote() << logLine;
    m_hooks.listChanged();
}
