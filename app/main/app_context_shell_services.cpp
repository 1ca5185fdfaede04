/*
 * Forwards the main screen's requests to the process's services, the account's services and the
 * cloud routes. Most methods are not coroutines: they return the callee's task, so awaiting it
 * needs nothing of this adapter. Where an answer has to be parsed or an object kept alive during a
 * request, a free coroutine in the unnamed namespace does it, given the API client or the store
 * instead of this object. Kernel methods pick the manager by kernel, and not all of them treat an
 * unsupported kernel alike. Read states from the account's queue and from the cloud's bus are
 * merged into one broadcast.
 */
#include "main/app_context_shell_services.h"

#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"
#include "agent_kernel/antigravity/antigravity_kernel_manager.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "agent_kernel/claude/claude_kernel_manager.h"
#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/codex_kernel_manager.h"
#include "agent_kernel/devin/devin_kernel_adapter.h"
#include "agent_kernel/devin/devin_kernel_manager.h"
#include "main/account_context.h"
#include "services/cloud/api_service.h"
#include "main/app_context.h"
#include "platform/file_manager.h"
#include "services/account_sync/account_session_repository.h"
#include "services/account_sync/chat_draft_store.h"
#include "services/account_sync/local_message_store.h"
#include "services/account_sync/session_file_catalog_cache.h"
#include "services/account_sync/session_read_sync_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/client_update_signal_bus.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/routes/api_session_routes.h"
#include "services/cloud/routes/api_command_routes.h"
#include "services/cloud/session_read_bus.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/opencode_execution_host_service.h"

#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QTextStream>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>

namespace {

// Narrows the execution host to what the screen may listen to and ask. The broadcasts are the
// host's own, passed on by reference, so a listener attaches straight to the host. The host is not
// owned and must outlive this object.
class ExecutionHostShellFeeds final : public ShellHostFeeds {
public:
    explicit ExecutionHostShellFeeds(OpenCodeExecutionHostService &host)
        : m_host(host)
    {
    }
    Broadcast<PushMessage> &localAgentMessages() override { return m_host.localAgentMessages(); }
    Broadcast<LocalAgentWorkState> &localAgentWorkStates() override { return m_host.localAgentWorkStates(); }
    bool isSessionWorking(const QString &sessionId) const override { return m_host.isSessionWorking(sessionId); }
    QCoro::Task<bool> handleLocalComputerControlAction(QString action, QString runId) override
    {
        return m_host.computerControl().handleLocalComputerControlAction(std::move(action), std::move(runId));
    }

private:
    OpenCodeExecutionHostService &m_host;
};

// A free coroutine: the API client is the process's and outlives the
// adapter.
QCoro::Task<QList<ConversationProject>> loadShellProjects(ApiService *api, bool includeArchived)
{
    // All rows are awaited before the first is converted, so an exception from the request or from
    // a conversion ends the task without a partial list. No rows give an empty list.
    const QList<JsonObject> rows = co_await api_routes::getConversationProjects(*api, includeArchived);
    QList<ConversationProject> projects;
    projects.reserve(rows.size());
    for (const JsonObject &row : rows)
        projects.push_back(ConversationProject::fromJson(row.json()));
    co_return projects;
}

// The shared pointer is a by-value parameter, so the coroutine's frame keeps the store alive until
// clear() has finished. The caller moves its only reference in here.
QCoro::Task<void> clearShellLocalMessages(std::shared_ptr<LocalMessageStore> store)
{
    co_await store->clear();
}

// The created session of a creation answer, read once here.
PushSession shellCreatedSession(const Json &answer)
{
    // An answer such as [], {} or {"session": null} fails here with a FormatError, before fromJson
    // is given anything that is not an object.
    if (!answer.is_object() || !answer.contains("session") || !answer["session"].is_object())
        throw FormatError(QStringLiteral("create session response missing session"));
    return PushSession::fromJson(answer["session"]);
}

// The strings are taken by value so that they live in the coroutine's frame while the request is
// pending. References to the caller's strings could dangle after the first suspension.
QCoro::Task<PushSession> createShellSession(ApiService *api, QString displayName, QString projectId,
                                            QString projectName)
{
    api_routes::CreateSessionOptions options;
    options.conversationProjectId = projectId;
    options.conversationProjectName = projectName;
    const Json answer = co_await api_routes::createSession(*api, displayName, options);
    co_return shellCreatedSession(answer);
}

// Sends the project's id alone, without a display name or project name. The answer has to carry
// the session in the same place as in createShellSession, so both share one check.
QCoro::Task<PushSession> createShellSessionInProject(ApiService *api, QString projectId)
{
    const Json answer = co_await api_routes::createSessionInConversationProject(*api, projectId);
    co_return shellCreatedSession(answer);
}

// Only the name, the execution type and the binding fields of the draft are sent; anything else
// set on it is dropped. The result is parsed from the cloud's answer, so callers should go on with
// the returned project and not with their draft.
QCoro::Task<ConversationProject> createShellProject(ApiService *api, ConversationProject draft)
{
    api_routes::NewConversationProject project;
    project.name = draft.name;
    project.executionType = draft.executionType;
    project.bindingDeviceId = draft.bindingDeviceId;
    project.bindingDeviceName = draft.bindingDeviceName;
    project.bindingProjectId = draft.bindingProjectId;
    project.bindingProjectName = draft.bindingProjectName;
    project.bindingProjectPath = draft.bindingProjectPath;
    const JsonObject created = co_await api_routes::createConversationProject(*api, project);
    co_return ConversationProject::fromJson(created.json());
}

// A coroutine instead of a plain forward, so that the frame holds its own copy of the change until
// the request has ended.
QCoro::Task<void> updateShellProject(ApiService *api, QString projectId, api_routes::ConversationProjectChange change)
{
    co_await api_routes::updateConversationProject(*api, projectId, change);
}

} // namespace

// The subscriptions come last because their listeners can run as soon as they are attached and use
// the members and the account context set up before them.
AppContextShellServices::AppContextShellServices(AppContext &context, AccountContext &account,
                                                 std::unique_ptr<ShellDialogs> dialogs,
                                                 ShellDesktopUpdates::ShowDialog showUpdateDialog)
    : m_context(context)
    , m_account(account)
    , m_dialogs(std::move(dialogs))
{
    m_hostFeeds = std::make_unique<ExecutionHostShellFeeds>(context.executionHost());
    // The one service the general settings page shows too.
    m_updates = std::make_unique<ShellDesktopUpdates>(context.desktopUpdates(), context.api(),
                                                      std::move(showUpdateDialog));
    // The listener captures this adapter, so its subscription is kept in m_subscriptions and goes
    // with it.
    m_subscriptions.push_back(account.readSync().updates().listen(
        [this](const SessionReadState &state) { m_readStates.publish(state); }));
    m_subscriptions.push_back(SessionReadBus::updates().listen([this](const SessionReadState &state) {
        // The queue sees the cloud's state first, so that it stops sending
        // what the cloud already has.
        m_account.readSync().acceptRemoteState(state);
        m_readStates.publish(state);
    }));
}

AppContextShellServices::~AppContextShellServices() = default;

bool AppContextShellServices::isLoggedIn() const
{
    return m_context.auth().isLoggedIn();
}

bool AppContextShellServices::hasRestorableSession() const
{
    return m_context.auth().hasRestorableSession();
}

QString AppContextShellServices::accountEmail() const
{
    return m_context.auth().email();
}

// Like the other plain forwards, this runs the repository's load() at the call and hands back the
// repository's task.
QCoro::Task<QList<PushSession>> AppContextShellServices::loadSessions()
{
    return m_account.sessions().load();
}

Broadcast<AccountSyncNotice> &AppContextShellServices::sessionChanges()
{
    return m_account.sessions().changes();
}

QCoro::Task<void> AppContextShellServices::synchronizeSessions()
{
    return m_account.sessions().synchronizeNow();
}

QCoro::Task<void> AppContextShellServices::startSessionSync()
{
    return m_account.sessions().start();
}

QCoro::Task<QList<ConversationProject>> AppContextShellServices::loadConversationProjects(bool includeArchived)
{
    return loadShellProjects(&m_context.api(), includeArchived);
}

// Publishes nothing itself. What the queue announces reaches the screen through the updates()
// listener attached in the constructor, which feeds readStates().
QCoro::Task<void> AppContextShellServices::markRead(QString sessionId, qint64 readThroughSeq)
{
    return m_account.readSync().markRead(std::move(sessionId), readThroughSeq);
}

QCoro::Task<void> AppContextShellServices::flushPendingReads()
{
    return m_account.readSync().flushPending();
}

// The caller gets a reference and owns nothing. closeSession() is the counterpart for the same id.
MessageProvider &AppContextShellServices::openSession(const QString &sessionId)
{
    return m_account.openSession(sessionId);
}

QCoro::Task<void> AppContextShellServices::closeSession(QString sessionId)
{
    return m_account.closeSession(std::move(sessionId));
}

QCoro::Task<void> AppContextShellServices::clearDraft(QString sessionId)
{
    return m_account.draftStore(sessionId).clear();
}

// Builds a store of its own from the session's id and the process's preferences and cipher, so the
// session need not be open. The store is handed to a free coroutine, since a local one would be
// gone before the clearing ends.
QCoro::Task<void> AppContextShellServices::clearLocalMessages(QString sessionId)
{
    LocalCacheCipher &cipher = m_context.cipher();
    auto store = std::make_shared<LocalMessageStore>(m_context.preferences(), cipher.encryptor(), cipher.decryptor(),
                                                     sessionId);
    return clearShellLocalMessages(std::move(store));
}

QCoro::Task<void> AppContextShellServices::clearFileCatalog(QString sessionId)
{
    // Cached file lists are kept per account as well as per session, hence the account's id beside
    // the session's.
    return m_account.fileCatalog().clear(m_account.accountId(), std::move(sessionId));
}

// The switch names every kernel and has no default, so a compiler that checks enum switches can
// point here when one is added. kelvra has no manager to ask and gets a default-made status.
KernelAccountStatus AppContextShellServices::kernelStatus(AiKernel kernel) const
{
    switch (kernel) {
    case AiKernel::codex:
        return m_context.codex().accountStatus();
    case AiKernel::devin:
        return m_context.devin().accountStatus();
    case AiKernel::claudeCode:
        return m_context.claude().accountStatus();
    case AiKernel::antigravity:
        return m_context.antigravity().accountStatus();
    case AiKernel::kelvra:
        break;
    }
    return {};
}

// A reference cannot be empty, so kelvra shares Codex's stream here, whereas kernelStatus() gives
// it a default-made status. Listeners should not take an event from this stream as proof of which
// kernel they asked for.
Broadcast<KernelAccountStatus> &AppContextShellServices::kernelStatuses(AiKernel kernel)
{
    switch (kernel) {
    case AiKernel::devin:
        return m_context.devin().accountStatuses();
    case AiKernel::claudeCode:
        return m_context.claude().accountStatuses();
    case AiKernel::antigravity:
        return m_context.antigravity().accountStatuses();
    case AiKernel::codex:
    case AiKernel::kelvra:
        break;
    }
    return m_context.codex().accountStatuses();
}

// Codex and kelvra both leave the switch and end at Codex's adapter. Only the kernel's own memory
// of the session is addressed; the drafts, messages and file lists have their own clear methods.
QCoro::Task<void> AppContextShellServices::forgetKernelSession(AiKernel kernel, QString sessionId)
{
    switch (kernel) {
    case AiKernel::devin:
        return m_context.devin().adapter().forgetSession(std::move(sessionId));
    case AiKernel::claudeCode:
        return m_context.claude().adapter().forgetSession(std::move(sessionId));
    case AiKernel::antigravity:
        return m_context.antigravity().adapter().forgetSession(std::move(sessionId));
    case AiKernel::codex:
    case AiKernel::kelvra:
        break;
    }
    return m_context.codex().adapter().forgetSession(std::move(sessionId));
}

// Codex and Devin hand out their adapters' streams. The others, kelvra included, get a stream this
// class never publishes to, so the screen can subscribe for any kernel without a special case.
Broadcast<KernelApprovalRequest> &AppContextShellServices::kernelApprovals(AiKernel kernel)
{
    if (kernel == AiKernel::codex)
        return m_context.codex().adapter().approvalRequests();
    if (kernel == AiKernel::devin)
        return m_context.devin().adapter().approvalRequests();
    return m_noApprovals;
}

// Devin answers for its own sessions; every other kernel's question goes to Codex's manager.
bool AppContextShellServices::isRemoteKernelSession(AiKernel kernel, const QString &sessionId) const
{
    if (kernel == AiKernel::devin)
        return m_context.devin().isRemoteSession(sessionId);
    return m_context.codex().isRemoteSession(sessionId);
}

// Mirrors kernelApprovals(): Devin is tested for and the rest goes to Codex. The key is passed on
// unchanged, so the kernel given must be the one whose stream raised the request.
QCoro::Task<void> AppContextShellServices::respondToKernelApproval(AiKernel kernel, QString engineRequestKey,
                                                                   JsonObject answer)
{
    // Returned, not awaited here: an answer sent while the screen closes
    // must not depend on this adapter.
    if (kernel == AiKernel::devin)
        return m_context.devin().adapter().respondToApproval(std::move(engineRequestKey), std::move(answer));
    return m_context.codex().adapter().respondToApproval(std::move(engineRequestKey), std::move(answer));
}

void AppContextShellServices::printLine(const QString &line)
{
    // Qt::endl also flushes, so the line shows at once even when standard output is a pipe or a
    // file.
    QTextStream(stdout) << line << Qt::endl;
}

void AppContextShellServices::recordIgnoredFailure(const QString &event, std::exception_ptr failure)
{
    m_context.diagnosticLog().recordFailure(QStringLiteral("shell"), event, failure);
}

Clock &AppContextShellServices::clock()
{
    return m_context.clock();
}

PreferenceStore &AppContextShellServices::preferences()
{
    return m_context.preferences();
}

Broadcast<ClientUpdateSignal> &AppContextShellServices::clientUpdateSignals()
{
    return ClientUpdateSignalBus::signals();
}

// Asked of the API client on each call and not kept here, so a token replaced during the run is
// picked up by the next call.
QString AppContextShellServices::authToken() const
{
    return m_context.api().authToken();
}

QString AppContextShellServices::deviceId()
{
    return m_context.devices().deviceId();
}

QString AppContextShellServices::deviceName() const
{
    return DeviceRegistryService::deviceName();
}

// Takes each field from the session as it stands, empty ones included, without comparing it with
// the cloud's copy. Pass a fully loaded session, not one with only the changed fields filled in.
// The id, the display name and the binding type travel beside the fields as separate arguments.
QCoro::Task<void> AppContextShellServices::updateSessionMeta(PushSession session)
{
    api_routes::SessionMetaFields fields;
    fields.machineName = session.machineName;
    fields.projectName = session.projectName;
    fields.projectId = session.projectId;
    fields.projectPath = session.projectPath;
    fields.ideType = session.ideType;
    fields.description = session.description;
    fields.bindingDeviceId = session.bindingDeviceId;
    fields.bindingDeviceName = session.bindingDeviceName;
    fields.bindingProjectId = session.bindingProjectId;
    fields.bindingProjectName = session.bindingProjectName;
    fields.bindingProjectPath = session.bindingProjectPath;
    return api_routes::updateSessionMeta(m_context.api(), session.bindingType, session.displayName, session.id,
                                         fields);
}

QCoro::Task<void> AppContextShellServices::setSessionConversationProject(QString sessionId, QString projectId,
                                                                         QString projectName)
{
    // The route takes the project's id and name before the session's id, the reverse of this
    // method's order. All three are strings, so a mix-up would still compile.
    return api_routes::setSessionConversationProject(m_context.api(), std::move(projectId), std::move(projectName),
                                                     std::move(sessionId));
}

QCoro::Task<void> AppContextShellServices::setSessionArchived(QString sessionId, bool archived)
{
    return api_routes::setSessionArchived(m_context.api(), archived, std::move(sessionId));
}

// Removes the session in the cloud only. The draft, local messages, file list and kernel session
// are cleared through their own methods, which the caller has to call.
QCoro::Task<void> AppContextShellServices::deleteSession(QString sessionId)
{
    return api_routes::deleteSession(m_context.api(), std::move(sessionId));
}

QCoro::Task<PushSession> AppContextShellServices::createSession(QString displayName, QString projectId,
                                                                QString projectName)
{
    return createShellSession(&m_context.api(), std::move(displayName), std::move(projectId), std::move(projectName));
}

QCoro::Task<PushSession> AppContextShellServices::createSessionInConversationProject(QString projectId)
{
    return createShellSessionInProject(&m_context.api(), std::move(projectId));
}

QCoro::Task<ConversationProject> AppContextShellServices::createConversationProject(ConversationProject draft)
{
    return createShellProject(&m_context.api(), std::move(draft));
}

// An unset optional is passed on unset, which keeps it apart from a real false or an empty name.
// Pinning alone, for example, arrives as name unset, pinned true and archived unset.
QCoro::Task<void> AppContextShellServices::updateConversationProject(QString projectId, std::optional<QString> name,
                                                                     std::optional<bool> pinned,
                                                                     std::optional<bool> archived)
{
    api_routes::ConversationProjectChange change;
    change.name = std::move(name);
    change.pinned = pinned;
    change.archived = archived;
    return updateShellProject(&m_context.api(), std::move(projectId), change);
}

QCoro::Task<void> AppContextShellServices::markConversationProjectRead(QString projectId)
{
    return api_routes::markConversationProjectRead(m_context.api(), std::move(projectId));
}

void AppContextShellServices::openFolder(const QString &folder)
{
    // Checked by the caller: a trimmed, absolute, existing local folder,
    // handed to the system's file manager as one argument. Where that
    // program cannot start, the toolkit's own way to open a local URL.
    const ProgramInvocation opener = folderOpenProgram(folder.toStdString());
    // Paths cross between QString and std::string as UTF-8 in both directions, so a folder name
    // with non-ASCII letters survives. The arguments stay a list and no shell splits them, so "My
    // Files" remains one argument.
    QStringList arguments;
    for (const std::string &argument : opener.arguments)
        arguments.append(QString::fromStdString(argument));
    // startDetached() reports only whether the program could be started. One that starts and then
    // fails to show the folder does not lead to the fallback.
    if (!QProcess::startDetached(QString::fromStdString(opener.program), arguments))
        QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
}
