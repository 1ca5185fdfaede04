#include "support/fake_execution_host_neighbours.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

// The pointer is dereferenced without a check by the methods below, so it must not be null.
FakeHostCodexKernel::FakeHostCodexKernel(HostCallJournal journal)
    : m_journal(std::move(journal))
{
}

// The executable is looked at only after the gate has opened, so a test can set or clear it while
// the call is waiting. The error is stored in the task and reaches the caller when it awaits, not
// when it calls.
QCoro::Task<QString> FakeHostCodexKernel::resolveExecutable()
{
    m_journal->append(QStringLiteral("codex.resolveExecutable"));
    if (resolveGate) {
        // The local copy lives in the coroutine frame, so resetting or replacing resolveGate
        // during the wait does not pull the awaited object away.
        const Completer<void> gate = *resolveGate;
        co_await gate;
    }
    if (!executable)
        throw StateError(QStringLiteral("Codex executable not found"));
    co_return *executable;
}

QCoro::Task<KernelAccountStatus> FakeHostCodexKernel::refreshAccount()
{
    m_journal->append(QStringLiteral("codex.refreshAccount"));
    // A set failure wins over the account field, which is then not read.
    if (accountFailure)
        throw StateError(*accountFailure);
    co_return account;
}

QCoro::Task<QList<KernelModelOption>> FakeHostCodexKernel::listModels()
{
    m_journal->append(QStringLiteral("codex.listModels"));
    co_return models;
}

// The answer does not depend on the session: an unknown id gets interruptAnswer as well. Tests
// tell sessions apart by the journal line, such as "codex.interruptSession s1".
QCoro::Task<bool> FakeHostCodexKernel::interruptSession(QString sessionId)
{
    m_journal->append(QStringLiteral("codex.interruptSession ") + sessionId);
    co_return interruptAnswer;
}

// The name becomes the prefix of the journal lines, which keeps several instances apart in one
// journal: "devin.listModels" against "claude.listModels".
FakeHostAcpKernel::FakeHostAcpKernel(QString name, HostCallJournal journal)
    : m_name(std::move(name))
    , m_journal(std::move(journal))
{
}

QCoro::Task<KernelAccountStatus> FakeHostAcpKernel::refreshAccount()
{
    m_journal->append(m_name + QStringLiteral(".refreshAccount"));
    co_return account;
}

QCoro::Task<QList<KernelModelOption>> FakeHostAcpKernel::listModels()
{
    m_journal->append(m_name + QStringLiteral(".listModels"));
    co_return models;
}

QCoro::Task<void> FakeHostAcpKernel::interruptTurn(QString threadId, QString turnId)
{
    // Thread "t1" and turn "u2" on the fake named "devin" give "devin.interruptTurn t1 u2"; tests
    // compare such text, so spacing and order are part of the contract.
    m_journal->append(m_name + QStringLiteral(".interruptTurn ") + threadId + QLatin1Char(' ') + turnId);
    if (interruptFailure)
        throw StateError(*interruptFailure);
    co_return;
}

QCoro::Task<void> FakeHostAcpKernel::stopRuntimes()
{
    m_journal->append(m_name + QStringLiteral(".stopRuntimes"));
    co_return;
}

FakeHostModelPreferences::FakeHostModelPreferences(HostCallJournal journal)
    : m_journal(std::move(journal))
{
}

// Listed options come first and unchanged, then the stored ones that add something, in their
// stored order. With listed a, b and stored b, c, a hidden d and one with an empty id, the result
// is a, b, c. The hidden flag is checked on stored options only. This merge writes no journal
// line.
QList<KernelModelOption> FakeHostModelPreferences::combineCodexModelOptions(const QList<KernelModelOption> &listed,
                                                                            const QList<KernelModelOption> &stored)
{
    QList<KernelModelOption> combined = listed;
    for (const KernelModelOption &option : stored) {
        const bool listedAlready = std::any_of(listed.begin(), listed.end(),
                                               [&](const KernelModelOption &l) { return l.id == option.id; });
        if (!option.hidden && !option.id.isEmpty() && !listedAlready)
            combined.append(option);
    }
    return combined;
}

QCoro::Task<HostUserEndpoint> FakeHostModelPreferences::readStoredCurrentEndpoint()
{
    // A copy: g++ 12 moves a member named in co_return out of the object.
    co_return HostUserEndpoint(endpoint);
}

QCoro::Task<void> FakeHostModelPreferences::saveClaudeModelOptions(QList<KernelModelOption> options)
{
    m_journal->append(QStringLiteral("preferences.saveClaudeModelOptions"));
    // Each save replaces the previous list as a whole, so the field shows the last save and the
    // journal shows how many there were.
    savedClaude = options;
    co_return;
}

QCoro::Task<void> FakeHostModelPreferences::saveAntigravityModelOptions(QList<KernelModelOption> options)
{
    m_journal->append(QStringLiteral("preferences.saveAntigravityModelOptions"));
    savedAntigravity = options;
    co_return;
}

FakeHostExecServer::FakeHostExecServer(HostCallJournal journal)
    : m_journal(std::move(journal))
{
}

QCoro::Task<void> FakeHostExecServer::start()
{
    // Journalled before the failure check, so a start that failed can be told from one that was
    // not attempted.
    m_journal->append(QStringLiteral("execServer.start"));
    if (startFailure)
        throw StateError(*startFailure);
    co_return;
}

QCoro::Task<void> FakeHostExecServer::stop()
{
    m_journal->append(QStringLiteral("execServer.stop"));
    co_return;
}

// A plain function, not a task, so the line is written during the call itself and needs no
// awaiting.
void FakeHostExecServer::dispose()
{
    m_journal->append(QStringLiteral("execServer.dispose"));
}

FakeHostSkillMaterials::FakeHostSkillMaterials(HostCallJournal journal)
    : m_journal(std::move(journal))
{
}

QCoro::Task<void> FakeHostSkillMaterials::cleanupStale()
{
    m_journal->append(QStringLiteral("skills.cleanupStale"));
    co_return;
}

QCoro::Task<void> FakeHostSkillMaterials::cleanupAll()
{
    m_journal->append(QStringLiteral("skills.cleanupAll"));
    co_return;
}

FakeHostComputerControlBroker::FakeHostComputerControlBroker(HostCallJournal journal)
    : m_journal(std::move(journal))
{
}

// Returns a copy of whatever run is stored. Because finish leaves the run in place with its final
// status, a run that has ended is still returned here.
std::optional<ComputerControlRunState> FakeHostComputerControlBroker::activeRun() const
{
    return run;
}

// Refuses a second run while the stored one is active, and replaces one that is not. The lease
// token is neither checked nor recorded; the journal line holds the command id and the entrypoint
// file.
QCoro::Task<void> FakeHostComputerControlBroker::start(QString commandId, QString entrypointFile, QString leaseToken,
                                                       QString sessionId, QString workerId)
{
    m_journal->append(QStringLiteral("broker.start ") + commandId + u' ' + entrypointFile);
    if (run && run->active())
        throw StateError(QStringLiteral("another computer-control run is active"));
    (void)leaseToken;
    // The run id is derived from the command, so a test can predict it: command "c7" gives
    // "run-c7". The values are given by position and must follow the field order of
    // ComputerControlRunState.
    run = ComputerControlRunState{QStringLiteral("run-") + commandId, sessionId, commandId, workerId,
                                  QStringLiteral("starting"), {}, 1};
    // The run is stored before it is published, so a listener that asks activeRun during delivery
    // already sees the new state.
    runStates.publish(*run);
    co_return;
}

// Changes the run only if it belongs to this command; for another id, only the journal line is
// left. There is no check that the run is still active, so finishing the same command twice
// publishes twice.
QCoro::Task<void> FakeHostComputerControlBroker::finish(QString commandId, bool success)
{
    m_journal->append(QStringLiteral("broker.finish ") + commandId + (success ? u" ok" : u" interrupted"));
    if (run && run->commandId == commandId) {
        run->status = success ? QStringLiteral("completed") : QStringLiteral("interrupted");
        // Raised before each publish of a changed run, so listeners can order the states of one
        // run.
        ++run->stateSeq;
        runStates.publish(*run);
    }
    co_return;
}

// The action must name both the id and the command of the stored, active run. Anything else is
// journalled and then dropped without an error, so a stale action cannot move a newer run.
QCoro::Task<void> FakeHostComputerControlBroker::handleWorkerAction(Json action)
{
    const QString name = json::textForm(action, "action");
    m_journal->append(QStringLiteral("broker.action ") + name);
    if (!run || !run->active() || json::textForm(action, "run_id") != run->id
        || json::textForm(action, "command_id") != run->commandId)
        co_return;
    // A "stop" for the active run sets "stopping", raises stateSeq by one and publishes. A name
    // that is not in this table leaves the run untouched.
    static const QHash<QString, QString> statuses{{QStringLiteral("stop"), QStringLiteral("stopping")},
                                                  {QStringLiteral("takeover"), QStringLiteral("user_takeover")},
                                                  {QStringLiteral("resume"), QStringLiteral("controlling")}};
    if (!statuses.contains(name))
        co_return;
    run->status = statuses.value(name);
    ++run->stateSeq;
    runStates.publish(*run);
}

QCoro::Task<void> FakeHostComputerControlBroker::shutdown()
{
    m_journal->append(QStringLiteral("broker.shutdown"));
    co_return;
}

FakeHostOpenCodeRuntime::FakeHostOpenCodeRuntime(HostCallJournal journal)
    : m_journal(std::move(journal))
{
}

QCoro::Task<bool> FakeHostOpenCodeRuntime::abortSession(QString sessionId)
{
    m_journal->append(QStringLiteral("openCode.abortSession ") + sessionId);
    // True exactly when the test put the session into bindings. The abort does not remove it, so a
    // repeated abort gives the same answer.
    co_return bindings.contains(sessionId);
}

void FakeHostOpenCodeRuntime::cancelTurn(const QString &sessionId)
{
    m_journal->append(QStringLiteral("openCode.cancelTurn ") + sessionId);
}

QCoro::Task<void> FakeHostOpenCodeRuntime::disposeBindings()
{
    m_journal->append(QStringLiteral("openCode.disposeBindings"));
    co_return;
}

void FakeHostOpenCodeRuntime::stopAll()
{
    m_journal->append(QStringLiteral("openCode.stopAll"));
}

void FakeHostOpenCodeRuntime::dispose()
{
    m_journal->append(QStringLiteral("openCode.dispose"));
}

FakeHostCommands::FakeHostCommands(HostCallJournal journal)
    : m_journal(std::move(journal))
{
}

// Indexing creates the gate on first use, so asking for it is what makes a reply wait. Ask before
// the command is dispatched: runReply checks once, and a later gate does not hold it. Use the
// reference before asking for a gate with a new id, since inserting can move the stored entries.
Completer<ExecutionHostCommandOutcome> &FakeHostCommands::gate(const QString &commandId)
{
    return m_gates[commandId];
}

QCoro::Task<QString> FakeHostCommands::storageModeAtCommandStart(QString sessionId)
{
    m_journal->append(QStringLiteral("workspace.storageMode ") + sessionId);
    co_return storageMode;
}

// Takes its own path: it ignores gates and replyOutcome and does not add to replies. Command "c1"
// of generation 3 is journalled as "replies.runUploadedFile c1 3".
QCoro::Task<ExecutionHostCommandOutcome> FakeHostCommands::runUploadedFile(HostReplyCommand upload)
{
    const WorkerCommand &command = upload.command;
    m_journal->append(QStringLiteral("replies.runUploadedFile ") + command.commandId + QLatin1Char(' ')
                      + QString::number(command.assignmentGeneration));
    co_return ExecutionHostCommandOutcome{ExecutionHostCommandState::completed, QStringLiteral("uploaded"), {},
                                         KernelFailureKind::none};
}

QCoro::Task<QString> FakeHostCommands::handleCloudRecovery(QString action)
{
    m_journal->append(QStringLiteral("workspace.handleCloudRecovery ") + action);
    co_return QStringLiteral("recovered");
}

QCoro::Task<QString> FakeHostCommands::stageNativeUpdate(WorkerCommand)
{
    m_journal->append(QStringLiteral("workspace.stageNativeUpdate"));
    co_return QStringLiteral("staged");
}

QCoro::Task<Json> FakeHostCommands::workspaceListing(WorkerCommand command)
{
    // The workspace fakes journal only the session id of the command, and touch no files.
    m_journal->append(QStringLiteral("workspace.listing ") + command.sessionId);
    Json listing = Json::object();
    listing["entries"] = Json::array();
    co_return listing;
}

QCoro::Task<void> FakeHostCommands::createWorkspaceFile(WorkerCommand command)
{
    m_journal->append(QStringLiteral("workspace.createFile ") + command.sessionId);
    co_return;
}

QCoro::Task<void> FakeHostCommands::createWorkspaceFolder(WorkerCommand command)
{
    m_journal->append(QStringLiteral("workspace.createFolder ") + command.sessionId);
    co_return;
}

QCoro::Task<void> FakeHostCommands::importWorkspaceFile(WorkerCommand command)
{
    m_journal->append(QStringLiteral("workspace.importFile ") + command.sessionId);
    co_return;
}

QCoro::Task<Json> FakeHostCommands::exportWorkspaceFile(WorkerCommand command)
{
    m_journal->append(QStringLiteral("workspace.exportFile ") + command.sessionId);
    Json exported = Json::object();
    exported["exported"] = true;
    co_return exported;
}

QCoro::Task<Json> FakeHostCommands::safeDeleteWorkspaceEntries(WorkerCommand command)
{
    m_journal->append(QStringLiteral("workspace.safeDelete ") + command.sessionId);
    Json deleted = Json::object();
    deleted["deleted"] = Json::array();
    co_return deleted;
}

// Serves the same root for each session. An empty workspaceRoot stands for a session without one,
// and as this is no coroutine the error is thrown straight from the call.
QString FakeHostCommands::workspaceRootForSession(const QString &sessionId)
{
    m_journal->append(QStringLiteral("workspace.root ") + sessionId);
    if (workspaceRoot.isEmpty())
        throw StateError(QStringLiteral("session has no workspace"));
    return workspaceRoot;
}

QCoro::Task<void> FakeHostCommands::reportCloudStorage()
{
    m_journal->append(QStringLiteral("workspace.reportCloudStorage"));
    co_return;
}

QCoro::Task<void> FakeHostCommands::disposeRelays()
{
    m_journal->append(QStringLiteral("replies.disposeRelays"));
    co_return;
}

// Records the command first and only then looks for a gate, so a test can inspect a reply that is
// still in flight.
QCoro::Task<ExecutionHostCommandOutcome> FakeHostCommands::runReply(HostReplyCommand command)
{
    const QString commandId = command.command.commandId;
    m_journal->append(QStringLiteral("replies.run ") + commandId);
    replies.append(command);
    if (m_gates.contains(commandId)) {
        // Copied out of the hash, because gate may insert other entries while this coroutine is
        // suspended.
        const Completer<ExecutionHostCommandOutcome> gate = m_gates.value(commandId);
        // The outcome is the value the gate is completed with; replyOutcome is not read on this
        // path.
        co_return co_await gate;
    }
    co_return replyOutcome;
}

FakeExecutionHostNeighbours::FakeExecutionHostNeighbours() = default;

// The commands fake is passed twice because it implements both the workspace commands and the
// reply dispatch. The shared pointers are copied, so changing a fake's fields afterwards still
// affects the host that holds them.
ExecutionHostNeighbours FakeExecutionHostNeighbours::neighbours() const
{
    return {codex, devin, claude, antigravity, preferences, execServer, skills, broker, openCode, commands, commands};
}
