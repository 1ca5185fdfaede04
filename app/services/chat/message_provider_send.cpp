/*
 * Turns text, attachments and files into optimistic timeline messages, hands them to the account
 * sync or the file sender, and later writes the outcome onto the timeline copies. It also merges
 * approvals, the computer control run and binding proposals from fetches, pushes and user
 * decisions into the held state. A method that uses members after a co_await takes a lifetime
 * token first and tests it on resuming, since the provider may be gone by then. Listeners are
 * notified after the state has changed, so they read the new values.
 */
#include "services/chat/message_provider.h"

#include "core/errors.h"
#include "core/secure_random.h"
#include "services/account_sync/account_chat_sync_source.h"
#include "services/chat/chat_session_cloud.h"
#include "services/chat/message_timeline.h"
#include "services/chat/reliable_send_coordinator.h"
#include "services/cloud/api_service.h"

#include <QtCore/QDebug>

namespace {

const QString kFileUploadFailedPrefix = QStringLiteral("文件上传失败: ");

// Replaces each UTF-16 unit outside ASCII letters, digits, '_' and '-' with '_', so the length
// stays the same. "a/b:1" becomes "a_b_1", and two different session ids can give the same result.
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

// Compares by position, so the same items in another order count as a change. A difference in any
// field other than id and status does not.
bool sameIdsAndStatuses(const auto &held, const auto &fresh)
{
    if (held.size() != fresh.size())
        return false;
    for (qsizetype i = 0; i < held.size(); ++i) {
        if (held.at(i).id != fresh.at(i).id || held.at(i).status != fresh.at(i).status)
            return false;
    }
    return true;
}

} // namespace

// Joins the cleaned session id, the time in milliseconds and a random number in base 36. Session
// "a:b" at 1000 ms with random 35 gives "mobile_a_b_1000_z". The random part tells apart ids made
// in the same millisecond.
QString MessageProvider::generateClientMessageId(const QString &sessionId, const Clock &clock)
{
    const qint64 random = qint64(secureRandomUnit() * 2'147'483'647.0);
    return QStringLiteral("mobile_") + safeSessionPart(sessionId) + QLatin1Char('_')
           + QString::number(clock.nowUtc().millisecondsSinceEpoch()) + QLatin1Char('_') + QString::number(random, 36);
}

// Blank optional values are left out instead of being sent as empty strings, and so is a revision
// of 0 or less. The edited message id and voice mode are added only for a reply, so a steer drops
// them even when the options carry them.
JsonObject MessageProvider::sendParams(const QString &modelId, const MessageSendOptions &options, qint64 revision,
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
    }
    if (revision > 0)
        params.set("agent_profile_revision", revision);
    return params;
}

// Finishes once sendCommand has started the account send, not when the message is accepted. The
// outcome shows up later on the timeline messages.
QCoro::Task<void> MessageProvider::sendReply(QString text, qint64 agentProfileRevision, QString modelId,
                                             MessageSendOptions options)
{
    const JsonObject params = sendParams(modelId, options, agentProfileRevision, true);
    co_await sendCommand(QStringLiteral("reply"), text, params, options.attachmentIds, options.outgoingAttachments);
}

QCoro::Task<void> MessageProvider::steerActiveTurn(QString text, qint64 agentProfileRevision, QString modelId,
                                                   MessageSendOptions options)
{
    if (text.trimmed().isEmpty() && options.attachmentIds.isEmpty())
        co_return;
    const JsonObject params = sendParams(modelId, options, agentProfileRevision, false);
    co_await sendCommand(QStringLiteral("turn_steer"), text, params, options.attachmentIds,
                         options.outgoingAttachments);
}

// Shows the messages at once, then starts the account send as detached work, so the caller does
// not wait for the outbox. With blank text and some attachment ids, the send goes ahead without a
// text message.
QCoro::Task<void> MessageProvider::sendCommand(QString command, QString text, JsonObject params,
                                               QStringList attachmentIds, QList<OutgoingAttachment> outgoing)
{
    const QString trimmed = text.trimmed();
    // The test looks at attachmentIds and not at outgoing: entries in outgoing with no ids and no
    // text send nothing.
    if (m_disposed || (trimmed.isEmpty() && attachmentIds.isEmpty()))
        co_return;
    // This one id links the text message, its attachment messages, the request and the wait for
    // acceptance.
    const QString clientMessageId = generateClientMessageId(m_sessionId, m_clock);
    const DateTime sentAt = m_clock.nowUtc();

    QList<PushMessage> sendMessages;
    if (!trimmed.isEmpty()) {
        PushMessage message = optimisticMessage(m_sessionId, command, sentAt);
        message.id = QStringLiteral("local_") + clientMessageId;
        message.conversationId = clientMessageId;
        message.content = trimmed;
        message.msgType = QStringLiteral("text");
        message.clientMessageId = clientMessageId;
        // A copy, so the display keys added below stay in the message and do not enter the params
        // handed to the account send.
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
        // The index still counts a skipped entry. If the second of three has a blank id, the
        // others become "_attachment_0" and "_attachment_2", placed 1 and 3 microseconds after the
        // text.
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
        // An attachment message has its own client id, so it cannot be matched to the send by that
        // field. The parent_client_message_id in its metadata is what finishAccountSend matches
        // instead.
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

    setPcTyping(true);
    m_errorText.reset();
    m_sendFailureText.clear();
    // The ids go into the known set together with the list entries. as_const keeps the loop from
    // detaching the Qt list.
    for (const PushMessage &message : std::as_const(sendMessages)) {
        m_knownMessageIds.insert(message.id);
        m_messageList.push_back(message);
    }
    if (!sendMessages.isEmpty())
        saveLocalCache();
    notifyListeners();

    AccountSend send;
    // The turn is captured before the detached work starts, and enqueueAccountTurn chooses its
    // route from this value, not from m_agentTurn.
    send.heldTurn = m_agentTurn;
    send.attachmentIds = attachmentIds;
    send.clientMessageId = clientMessageId;
    send.command = command;
    send.sentAt = sentAt;
    // Read back from the params, where sendParams put it already trimmed.
    send.editedFromMessageId = json::textForm(params.json(), "edited_from_message_id");
    send.params = params;
    send.messages = sendMessages;
    send.text = trimmed;
    startDetachedWork("account send", enqueueAccountTurn(std::move(send)));
}

// Sends the request either as input to the held turn or as a new turn, then waits for the outbox.
// The result is three-way: true is accepted, false is not accepted yet, and empty means something
// threw and failure holds the text.
QCoro::Task<void> MessageProvider::enqueueAccountTurn(AccountSend send)
{
    const LifetimeToken alive = m_lifetime->token();
    const Json &params = send.params.json();
    const QString kernelType = json::textForm(params, "kernel_type").trimmed();
    const QString modelSource = json::textForm(params, "model_source").trimmed();
    QString modelId = json::textForm(params, "model").trimmed();
    if (modelId.isEmpty())
        modelId = json::textForm(params, "model_id").trimmed();
    const QString effort = json::textForm(params, "reasoning_effort").trimmed();
    const bool heldWorking = send.heldTurn
                             && (send.heldTurn->working || AgentTurnState::isWorkingState(send.heldTurn->state));
    // Needs a held turn with an id. A "reply" while turn "t1" is working goes into t1, and a
    // "turn_steer" goes into t1 even when it is idle. Without a held turn, both start a new one.
    const bool intoHeldTurn = (send.command == QLatin1String("turn_steer") || heldWorking) && send.heldTurn
                              && !send.heldTurn->turnId.isEmpty();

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
            // The cloud is asked for the revision only when the params name neither a kernel type
            // nor a revision of at least 1. The local shared pointer keeps the cloud object alive
            // during the await, even if the provider goes away.
            if (kernelType.isEmpty() && revision < 1) {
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
            co_await m_accountSync.enqueueTurn(request);
        }
        // Both routes meet here. The next line uses m_accountSync, so the token has to be tested
        // first.
        if (!alive)
            co_return;
        accepted = co_await m_accountSync.waitForOutboxAcceptance(send.clientMessageId);
    } catch (...) {
        // Catches a throw from the revision lookup, from either enqueue call or from the wait.
        // accepted stays empty, which finishAccountSend reads as failed.
        failure = errorMessage(std::current_exception());
    }
    if (!alive || m_disposed)
        co_return;
    // After a failure the typing sign goes off, unless the held turn was already working when the
    // send began: that turn has its own reason to show it.
    if (!accepted && !heldWorking)
        setPcTyping(false);
    finishAccountSend(send, accepted, failure);
}

// Maps the three-way result to a status for the text message and its attachments together. A
// failure goes to m_sendFailureText, success clears both texts, and a pending result keeps the
// messages at sending and puts a notice in m_errorText.
void MessageProvider::finishAccountSend(const AccountSend &send, std::optional<bool> accepted, const QString &failure)
{
    const auto belongsToSend = [&](const PushMessage &message) {
        if (message.clientMessageId == send.clientMessageId)
            return true;
        // Null when the metadata has no such key, as on a text message, so the pointer is tested
        // before use.
        const Json *parent = message.metadata.value("parent_client_message_id");
        return parent && json::asString(*parent) == send.clientMessageId;
    };
    SendStatus status = SendStatus::failed;
    if (!accepted) {
        m_sendFailureText = failure;
    } else if (*accepted) {
        status = SendStatus::sent;
        m_errorText.reset();
        m_sendFailureText.clear();
    } else {
        status = SendStatus::sending;
        m_errorText = QString::fromUtf8(kAcceptancePendingText);
        setPcTyping(false);
    }
    // The send's own copies are values that left with a rebuild; only the
    // timeline's copies can change.
    for (PushMessage &message : m_messageList) {
        if (belongsToSend(message))
            message.sendStatus = status;
    }
    saveLocalCache();
    notifyListeners();
}

// Shows an optimistic file message, hands the file to the sender and returns the error text if
// that hand-over failed. An empty result means only that no error came up during the hand-over:
// the upload can still succeed or fail later through the callbacks.
QCoro::Task<std::optional<QString>> MessageProvider::sendFilePath(QString fileName, QString localPath)
{
    const LifetimeToken alive = m_lifetime->token();
    setPcTyping(true);
    const QString uploadId = QStringLiteral("file_") + generateClientMessageId(m_sessionId, m_clock);
    // The prefixes add up: an upload id "file_mobile_x" gives "local_file_file_mobile_x". Both
    // callbacks find the message by this id.
    const QString localId = QStringLiteral("local_file_") + uploadId;

    PushMessage message = optimisticMessage(m_sessionId, QString(), m_clock.nowUtc());
    message.id = localId;
    message.fileId = localId;
    message.conversationId = uploadId;
    message.content = QStringLiteral("正在发送 ") + fileName;
    message.msgType = QStringLiteral("file");
    message.fileName = fileName;
    message.clientMessageId = uploadId;
    m_knownMessageIds.insert(localId);
    m_messageList.push_back(message);
    saveLocalCache();
    notifyListeners();
    qInfo().noquote() << QStringLiteral("[send/diag] sendFile begin: sessionId=%1 fileName=%2 captionLen=0")
                             .arg(m_sessionId, fileName);

    // Set by the failure callback while the hand-over runs; the callbacks
    // may also come much later, from the outbox.
    const auto stagingError = std::make_shared<std::optional<QString>>();
    // Both values are shared because the task's callbacks hold them and may run after this
    // coroutine's frame is gone.
    const auto handingOver = std::make_shared<bool>(true);
    FileSendTask task;
    task.uploadId = uploadId;
    task.sessionId = m_sessionId;
    task.fileName = fileName;
    task.sourcePath = localPath;
    // The token is tested before m_disposed, as reading a member through a dangling this would be
    // undefined. The same order holds in the failure callback.
    task.onSuccess = [this, alive, localId](Json response) {
        if (alive && !m_disposed)
            markFileSend(localId, response);
    };
    task.onFailed = [this, alive, localId, stagingError, handingOver](std::exception_ptr error) {
        // The text is made and stored before the token is tested, so the caller still gets the
        // error when the provider is gone.
        const QString text = errorMessage(error);
        if (*handingOver)
            *stagingError = text;
        if (alive && !m_disposed)
            failFileSend(localId, text);
    };
    // A local copy of the callable lives in this coroutine's frame, so it outlasts the await even
    // if the provider is destroyed meanwhile.
    const std::function<QCoro::Task<void>(FileSendTask)> sendFile = m_services.sendFile;
    std::exception_ptr raised;
    try {
        co_await sendFile(task);
    } catch (...) {
        raised = std::current_exception();
    }
    *handingOver = false;
    // With the provider gone, only locals may be read. A raised exception takes precedence over an
    // error reported by the callback.
    if (!alive)
        co_return raised ? std::optional<QString>(errorMessage(raised)) : *stagingError;
    // An error set through the callback has already been shown by failFileSend, so here it is only
    // returned.
    if (!raised)
        co_return *stagingError;

    const QString text = errorMessage(raised);
    // A throw from the sender need not have gone through the failure callback, so this path marks
    // the message and sets the error text itself.
    for (PushMessage &held : m_messageList) {
        if (held.id == localId)
            held.sendStatus = SendStatus::failed;
    }
    setPcTyping(false);
    saveLocalCache();
    m_errorText = kFileUploadFailedPrefix + text;
    qWarning().noquote() << QStringLiteral("[send/diag] sendFile exception: %1\n").arg(text);
    notifyListeners();
    co_return text;
}

// Swaps the local id for the cloud's once the upload is done. With file_id "f9" already known, the
// local message is removed; otherwise it becomes "f9". A blank file_id leaves the local id in
// place and just marks the message sent.
void MessageProvider::markFileSend(const QString &localId, const Json &response)
{
    const QString fileId = json::textForm(response, "file_id").trimmed();
    const auto local = std::find_if(m_messageList.begin(), m_messageList.end(),
                                    [&](const PushMessage &message) { return message.id == localId; });
    // The message may have left the list by the time the callback comes, so there is nothing to
    // mark or save.
    if (local == m_messageList.end()) {
        notifyListeners();
        return;
    }
    if (!fileId.isEmpty() && m_knownMessageIds.contains(fileId)) {
        // The cloud's copy arrived first: it stays, the optimistic one goes.
        m_messageList.erase(local);
        m_knownMessageIds.remove(localId);
    } else {
        if (!fileId.isEmpty()) {
            // The known set and the message change ids together, so that a cloud copy arriving
            // later is looked up under the id the list now uses.
            m_knownMessageIds.remove(localId);
            m_knownMessageIds.insert(fileId);
            local->id = fileId;
            local->fileId = fileId;
        }
        local->sendStatus = SendStatus::sent;
    }
    saveLocalCache();
    notifyListeners();
}

// Reached only through the sender's failure callback, during the hand-over or long after it. If
// the message has left the list, the error text is still set and shown.
void MessageProvider::failFileSend(const QString &localId, const QString &error)
{
    for (PushMessage &message : m_messageList) {
        if (message.id == localId)
            message.sendStatus = SendStatus::failed;
    }
    setPcTyping(false);
    saveLocalCache();
    m_errorText = kFileUploadFailedPrefix + error;
    qWarning().noquote() << QStringLiteral("[send/diag] sendFile permanently failed: %1").arg(error);
    notifyListeners();
}

QCoro::Task<void> MessageProvider::refreshApprovals()
{
    const LifetimeToken alive = m_lifetime->token();
    const std::shared_ptr<ChatSessionCloud> cloud = m_services.cloud;
    const QList<AgentApprovalItem> fresh = co_await cloud->listAgentApprovals(m_sessionId);
    // An unchanged list returns early, so repeated refreshes do not wake the listeners.
    if (!alive || m_disposed || sameIdsAndStatuses(m_approvals, fresh))
        co_return;
    m_approvals = fresh;
    notifyListeners();
}

QCoro::Task<void> MessageProvider::refreshComputerControlState()
{
    const LifetimeToken alive = m_lifetime->token();
    const std::shared_ptr<ChatSessionCloud> cloud = m_services.cloud;
    const std::optional<ComputerControlRunState> run = co_await cloud->getComputerControlState(m_sessionId);
    if (!alive || m_disposed)
        co_return;
    if (!run) {
        // When the cloud reports no run, only an active held run is cleared. One that is no longer
        // active stays as it is.
        if (m_computerControlRun && m_computerControlRun->active()) {
            m_computerControlRun.reset();
            notifyListeners();
        }
        co_return;
    }
    // A push may have delivered a newer state during the await. With the same run held at stateSeq
    // 5, a fetched 4 or 5 is ignored and 6 replaces it. A run with another id replaces the held
    // one whatever its number.
    if (m_computerControlRun && m_computerControlRun->id == run->id
        && m_computerControlRun->stateSeq >= run->stateSeq)
        co_return;
    m_computerControlRun = run;
    notifyListeners();
}

QCoro::Task<void> MessageProvider::refreshBindingProposals()
{
    const LifetimeToken alive = m_lifetime->token();
    const std::shared_ptr<ChatSessionCloud> cloud = m_services.cloud;
    const QList<ProjectBindingProposalItem> fresh = co_await cloud->listProjectBindingProposals(m_sessionId);
    if (!alive || m_disposed || sameIdsAndStatuses(m_bindingProposals, fresh))
        co_return;
    m_bindingProposals = fresh;
    notifyListeners();
}

// A pending item replaces the held one with the same id in place, or is added at the end. Any
// other status removes it, and listeners hear of that only if something was removed.
void MessageProvider::onApproval(const AgentApprovalItem &item)
{
    if (item.sessionId != m_sessionId)
        return;
    if (item.status == QLatin1String("pending")) {
        const auto held = std::find_if(m_approvals.begin(), m_approvals.end(),
                                       [&](const AgentApprovalItem &approval) { return approval.id == item.id; });
        if (held != m_approvals.end())
            *held = item;
        else
            m_approvals.push_back(item);
        notifyListeners();
        return;
    }
    if (m_approvals.removeIf([&](const AgentApprovalItem &approval) { return approval.id == item.id; }) > 0)
        notifyListeners();
}

void MessageProvider::onComputerControlState(const ComputerControlRunState &run)
{
    if (run.sessionId != m_sessionId)
        return;
    // The same ordering rule as in refreshComputerControlState, so a repeated or late push cannot
    // take the run back to an older state.
    if (m_computerControlRun && m_computerControlRun->id == run.id && run.stateSeq <= m_computerControlRun->stateSeq)
        return;
    m_computerControlRun = run;
    notifyListeners();
}

void MessageProvider::onBindingProposal(const ProjectBindingProposalItem &proposal)
{
    if (proposal.sessionId != m_sessionId)
        return;
    // Removing first prevents duplicates and moves an updated pending proposal to the front. One
    // that is no longer pending is simply gone.
    m_bindingProposals.removeIf([&](const ProjectBindingProposalItem &held) { return held.id == proposal.id; });
    if (proposal.isPending())
        m_bindingProposals.push_front(proposal);
    notifyListeners();
}

QCoro::Task<void> MessageProvider::decideApproval(AgentApprovalItem item, bool approved)
{
    const LifetimeToken alive = m_lifetime->token();
    const std::shared_ptr<ChatSessionCloud> cloud = m_services.cloud;
    // If the cloud call throws, the exception passes to the caller and the approval stays in the
    // list.
    co_await cloud->decideAgentApproval(item.id, approved);
    if (!alive || m_disposed)
        co_return;
    // Looked up by id again, since the list may have changed during the await.
    m_approvals.removeIf([&](const AgentApprovalItem &approval) { return approval.id == item.id; });
    notifyListeners();
}

QCoro::Task<void> MessageProvider::sendComputerControlAction(QString action)
{
    const LifetimeToken alive = m_lifetime->token();
    if (m_disposed || !m_computerControlRun || !m_computerControlRun->active())
        co_return;
    // Copied before the await, because the held run can be replaced or cleared while the request
    // is under way.
    const QString runId = m_computerControlRun->id;
    const std::shared_ptr<ChatSessionCloud> cloud = m_services.cloud;
    const ComputerControlRunState run = co_await cloud->sendComputerControlAction(action, runId);
    if (!alive || m_disposed)
        co_return;
    m_computerControlRun = run;
    notifyListeners();
}
