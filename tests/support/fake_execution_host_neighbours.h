/*
 * Declares the fakes an execution host is tested against, and the struct that wires a full set of
 * them to one journal. A test builds the set, changes public fields to script answers and
 * failures, hands the result of neighbours() to the host, and then reads the journal and the
 * recorded fields. Fields are read when a call reaches them, so they can be changed between calls.
 * Gates let a test stop a call halfway and look at the host in that state.
 */
#pragma once

#include "core/completer.h"
#include "services/execution_host/execution_host_neighbours.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

// One record of the calls the host made of its neighbours, in order, shared
// by every fake of one set ("devin.stopRuntimes", "openCode.abortSession s1").
using HostCallJournal = std::shared_ptr<QStringList>;

// Scripted by its public fields. As built it has no executable, so resolveExecutable fails until a
// test sets one.
class FakeHostCodexKernel final : public HostCodexKernel {
public:
    explicit FakeHostCodexKernel(HostCallJournal journal);
    // None: resolving raises as when no Codex is installed.
    std::optional<QString> executable;
    // A test that needs a usable account has to replace this, as the fake starts signed out.
    KernelAccountStatus account{KernelAccountState::signedOut};
    // Raised by refreshAccount instead of answering.
    std::optional<QString> accountFailure;
    QList<KernelModelOption> models;
    bool interruptAnswer = true;
    // When set, resolving waits until it completes.
    std::optional<Completer<void>> resolveGate;

    QCoro::Task<QString> resolveExecutable() override;
    QCoro::Task<KernelAccountStatus> refreshAccount() override;
    QCoro::Task<QList<KernelModelOption>> listModels() override;
    QCoro::Task<bool> interruptSession(QString sessionId) override;

private:
    HostCallJournal m_journal;
};

// One class serves several kernels, which differ only in the name given at construction.
class FakeHostAcpKernel final : public HostAcpKernel {
public:
    FakeHostAcpKernel(QString name, HostCallJournal journal);
    // Starts as unavailable, unlike the Codex fake, which starts signed out.
    KernelAccountStatus account{KernelAccountState::unavailable};
    QList<KernelModelOption> models;
    // Raised by interruptTurn.
    std::optional<QString> interruptFailure;

    QCoro::Task<KernelAccountStatus> refreshAccount() override;
    QCoro::Task<QList<KernelModelOption>> listModels() override;
    // Gives no answer about whether a turn was running; unless interruptFailure is set, the task
    // simply completes.
    QCoro::Task<void> interruptTurn(QString threadId, QString turnId) override;
    QCoro::Task<void> stopRuntimes() override;

private:
    QString m_name;
    HostCallJournal m_journal;
};

// The read methods and the merge leave no trace in the journal; only the two saves do.
class FakeHostModelPreferences final : public HostModelPreferences {
public:
    explicit FakeHostModelPreferences(HostCallJournal journal);
    // codexModelUpdates hands out a reference to this very object, so a test publishes here to
    // reach whoever subscribed through the interface. The reference is valid only as long as the
    // fake lives.
    Broadcast<QList<KernelModelOption>> updates{BroadcastDelivery::synchronous};
    // Returned as it is, with hidden options and empty ids included; combineCodexModelOptions does
    // that filtering.
    QList<KernelModelOption> storedCodex;
    HostUserEndpoint endpoint;
    QStringList userApiModelIds;
    // Holds the list of the last saveClaudeModelOptions call and stays empty until then. An empty
    // list alone does not prove that nothing was saved; the journal does.
    QList<KernelModelOption> savedClaude;
    QList<KernelModelOption> savedAntigravity;

    Broadcast<QList<KernelModelOption>> &codexModelUpdates() override { return updates; }
    QList<KernelModelOption> readCodexModelOptions() override { return storedCodex; }
    QList<KernelModelOption> combineCodexModelOptions(const QList<KernelModelOption> &listed,
                                                      const QList<KernelModelOption> &stored) override;
    QStringList readUserApiModelIds() override { return userApiModelIds; }
    QCoro::Task<HostUserEndpoint> readStoredCurrentEndpoint() override;
    QCoro::Task<void> saveClaudeModelOptions(QList<KernelModelOption> options) override;
    QCoro::Task<void> saveAntigravityModelOptions(QList<KernelModelOption> options) override;

private:
    HostCallJournal m_journal;
};

// Each call is journalled and succeeds unless told otherwise.
class FakeHostExecServer final : public HostExecServer {
public:
    explicit FakeHostExecServer(HostCallJournal journal);
    // The text of the StateError that start raises. It stays set, so each further start fails as
    // well until the test resets it.
    std::optional<QString> startFailure;
    QCoro::Task<void> start() override;
    QCoro::Task<void> stop() override;
    void dispose() override;

private:
    HostCallJournal m_journal;
};

// Has no state to script: both cleanups succeed, and the order of their journal lines is what a
// test can check.
class FakeHostSkillMaterials final : public HostSkillMaterials {
public:
    explicit FakeHostSkillMaterials(HostCallJournal journal);
    QCoro::Task<void> cleanupStale() override;
    QCoro::Task<void> cleanupAll() override;

private:
    HostCallJournal m_journal;
};

// Keeps at most one run and moves it through its states: start creates it, handleWorkerAction
// changes it while it is active, and finish gives it a final status. Each of these changes is
// published on runStates; shutdown is only journalled and leaves the run as it is.
class FakeHostComputerControlBroker final : public HostComputerControlBroker {
public:
    explicit FakeHostComputerControlBroker(HostCallJournal journal);
    // Setting run directly publishes nothing, so a test that wants listeners to know must publish
    // here itself.
    Broadcast<ComputerControlRunState> runStates{BroadcastDelivery::synchronous};
    // The run in progress; the test may set it.
    std::optional<ComputerControlRunState> run;
    Broadcast<ComputerControlRunState> &states() override { return runStates; }
    std::optional<ComputerControlRunState> activeRun() const override;
    QCoro::Task<void> start(QString commandId, QString entrypointFile, QString leaseToken, QString sessionId,
                            QString workerId) override;
    QCoro::Task<void> finish(QString commandId, bool success) override;
    // Moves a matching active run as the broker does and publishes it.
    QCoro::Task<void> handleWorkerAction(Json action) override;
    QCoro::Task<void> shutdown() override;

private:
    HostCallJournal m_journal;
};

// Only abortSession has an answer to give, taken from bindings. The other calls are journalled and
// leave bindings alone, disposeBindings included.
class FakeHostOpenCodeRuntime final : public HostOpenCodeRuntime {
public:
    explicit FakeHostOpenCodeRuntime(HostCallJournal journal);
    // Sessions with an OpenCode binding.
    QSet<QString> bindings;
    QCoro::Task<bool> abortSession(QString sessionId) override;
    void cancelTurn(const QString &sessionId) override;
    QCoro::Task<void> disposeBindings() override;
    void stopAll() override;
    void dispose() override;

private:
    HostCallJournal m_journal;
};

// The workspace commands and the reply dispatch. A command whose id has a
// gate waits until the test opens it, so that it stays in flight.
class FakeHostCommands final : public HostWorkspaceCommands, public HostReplyDispatch {
public:
    explicit FakeHostCommands(HostCallJournal journal);
    QString storageMode;
    // While this is empty, workspaceRootForSession throws, so tests that need a workspace must set
    // it.
    QString workspaceRoot;
    // The outcome of every reply that has no gate or whose gate opens
    // without one.
    ExecutionHostCommandOutcome replyOutcome{ExecutionHostCommandState::completed, QStringLiteral("done"), {},
                                             KernelFailureKind::none};
    // The commands passed to runReply, in order of arrival, including those still held by a gate.
    // Uploaded-file commands are not among them.
    QList<HostReplyCommand> replies;
    // Holds the command with that id until completed.
    Completer<ExecutionHostCommandOutcome> &gate(const QString &commandId);

    QCoro::Task<QString> storageModeAtCommandStart(QString sessionId) override;
    QCoro::Task<QString> handleCloudRecovery(QString action) override;
    QCoro::Task<QString> stageNativeUpdate(WorkerCommand command) override;
    QCoro::Task<Json> workspaceListing(WorkerCommand command) override;
    QCoro::Task<void> createWorkspaceFile(WorkerCommand command) override;
    QCoro::Task<void> createWorkspaceFolder(WorkerCommand command) override;
    QCoro::Task<void> importWorkspaceFile(WorkerCommand command) override;
    QCoro::Task<Json> exportWorkspaceFile(WorkerCommand command) override;
    QCoro::Task<Json> safeDeleteWorkspaceEntries(WorkerCommand command) override;
    QString workspaceRootForSession(const QString &sessionId) override;
    QCoro::Task<void> reportCloudStorage() override;
    QCoro::Task<ExecutionHostCommandOutcome> runReply(HostReplyCommand command) override;
    QCoro::Task<ExecutionHostCommandOutcome> runUploadedFile(HostReplyCommand command) override;
    QCoro::Task<void> disposeRelays() override;

private:
    HostCallJournal m_journal;
    // Entries are not removed once completed, so a second reply with the same command id awaits
    // the same gate again.
    QHash<QString, Completer<ExecutionHostCommandOutcome>> m_gates;
};

// One complete set of fakes with a shared journal.
struct FakeExecutionHostNeighbours {
    FakeExecutionHostNeighbours();

    // Must stay the first member: members are initialised in the order they are declared, and each
    // fake below copies this pointer. Declared later, it would reach them before it was
    // constructed.
    HostCallJournal journal = std::make_shared<QStringList>();
    std::shared_ptr<FakeHostCodexKernel> codex = std::make_shared<FakeHostCodexKernel>(journal);
    // The name is the journal prefix tests match on, so changing it breaks expectations such as
    // "devin.stopRuntimes".
    std::shared_ptr<FakeHostAcpKernel> devin = std::make_shared<FakeHostAcpKernel>(QStringLiteral("devin"), journal);
    std::shared_ptr<FakeHostAcpKernel> claude = std::make_shared<FakeHostAcpKernel>(QStringLiteral("claude"), journal);
    std::shared_ptr<FakeHostAcpKernel> antigravity =
        std::make_shared<FakeHostAcpKernel>(QStringLiteral("antigravity"), journal);
    std::shared_ptr<FakeHostModelPreferences> preferences = std::make_shared<FakeHostModelPreferences>(journal);
    std::shared_ptr<FakeHostExecServer> execServer = std::make_shared<FakeHostExecServer>(journal);
    std::shared_ptr<FakeHostSkillMaterials> skills = std::make_shared<FakeHostSkillMaterials>(journal);
    std::shared_ptr<FakeHostComputerControlBroker> broker = std::make_shared<FakeHostComputerControlBroker>(journal);
    std::shared_ptr<FakeHostOpenCodeRuntime> openCode = std::make_shared<FakeHostOpenCodeRuntime>(journal);
    std::shared_ptr<FakeHostCommands> commands = std::make_shared<FakeHostCommands>(journal);

    ExecutionHostNeighbours neighbours() const;
};
