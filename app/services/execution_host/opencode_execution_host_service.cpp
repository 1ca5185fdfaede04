/*
 * Makes the process a worker and runs its life in three phases: start, stop and dispose. Start
 * walks a fixed sequence from skill cleanup through registration, receipts and catalogues to the
 * worker socket, and a failure on the way arms a timer that runs the whole sequence again.
 * Messages from the link become detached tasks on the collaborators, which share m_state. A wait
 * can outlast the host or the start it belongs to, so the code after it checks a lifetime token,
 * and within a start also a generation number, before touching members. Stop awaits its closing
 * steps one by one, while dispose launches them and is final.
 */
#include "services/execution_host/opencode_execution_host_service.h"

#include "core/errors.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <nlohmann/json.hpp>

namespace {

const QString kHost = QString::fromLatin1(ExecutionHostState::kComponent);

// Keeps a closing service alive until its closing step has ended, also when
// the host that started the step is gone by then.
QCoro::Task<void> holdingWhileClosing(std::shared_ptr<void> service, QCoro::Task<void> task)
{
    // If the task throws, the reset is skipped, but the service is still released with the
    // coroutine frame and the failure goes on to whoever awaits.
    co_await std::move(task);
    service.reset();
}

Json workerIdField(const QString &workerId)
{
    Json fields = Json::object();
    fields["worker_id"] = json::fromString(workerId);
    return fields;
}

} // namespace

// Members initialise in the order the header declares them, and this list depends on it: the
// receipts need the clock and neighbours, and read config before m_state takes it by move.
OpenCodeExecutionHostService::OpenCodeExecutionHostService(ApiService &api, ExecutionHostConfig config,
                                                           AgentDiagnosticLogService &diagnostics,
                                                           ExecutionHostNeighbours neighbours,
                                                           ExecutionHostOptions options)
    : m_clock(options.clock ? *options.clock : Clock::system())
    , m_diagnostics(diagnostics)
    , m_neighbours(std::move(neighbours))
    , m_receipts([&] {
        // Moves out only the receipts part of options; the registration part is still needed by
        // the last initialiser.
        WorkerReceiptServiceOptions receipts = std::move(options.receipts);
        receipts.cloudMachine = config.isCloudMachine();
        // The token is copied into the callback because config itself is moved into m_state right
        // after this.
        receipts.workerToken = [token = config.workerToken] { return token; };
        // The receipts may outlive the host while their queue closes.
        receipts.log = [this, alive = m_lifetime.token(), &diagnostics](const QString &line) {
            // With the host gone, m_state is gone too, so the line goes straight to the diagnostic
            // log, which therefore has to outlive the receipts as well.
            if (alive) {
                m_state.log(line);
                return;
            }
            Json fields = Json::object();
            fields["message"] = json::fromString(line);
            diagnostics.record(kHost, QStringLiteral("runtime_log"), fields);
        };
        return std::make_shared<WorkerReceiptService>(api, m_clock, diagnostics, std::move(receipts));
    }())
    , m_state(api, std::move(config), m_clock, diagnostics, *m_receipts)
    , m_approvals(m_state, m_neighbours.codexApprovals, m_neighbours.devinApprovals)
    , m_computerControl(m_state, m_neighbours)
    , m_link(m_state, linkHandlers())
    , m_interrupts(m_state, m_link, m_neighbours)
    , m_commands(m_state, m_link, m_interrupts, m_neighbours)
    , m_steering(m_state, m_link, m_commands, m_neighbours)
    , m_registration(m_state, m_neighbours, std::move(options.registration))
{
    // Both services are held by shared pointer and can outlive the host, hence the lifetime token
    // handed over beside the state.
    m_neighbours.replies->attachHost(m_state, m_lifetime.token());
    m_neighbours.workspace->attachHost(m_state, m_lifetime.token());
}

OpenCodeExecutionHostService::~OpenCodeExecutionHostService()
{
    dispose();
}

// Called while the constructor is still building members: the handlers only capture this, and
// m_commands, m_interrupts and m_steering are constructed after the link. None of them may be
// invoked before construction ends. Each one starts its work detached, since a link callback
// cannot await, and gives failures an event name of their own.
WorkerLinkHandlers OpenCodeExecutionHostService::linkHandlers()
{
    WorkerLinkHandlers handlers;
    handlers.command = [this](WorkerCommand command) {
        startDetached(m_diagnostics, m_lifetime.token(), kHost, QStringLiteral("worker_command_failed"),
                      m_commands.handleWorkerCommand(std::move(command)));
    };
    handlers.steer = [this](WorkerCommand steer) {
        startDetached(m_diagnostics, m_lifetime.token(), kHost, QStringLiteral("worker_steer_failed"),
                      m_steering.handleWorkerSteer(std::move(steer)));
    };
    handlers.interrupt = [this](WorkerInterruptRequest request) {
        startDetached(m_diagnostics, m_lifetime.token(), kHost, QStringLiteral("worker_interrupt_failed"),
                      m_interrupts.handleWorkerInterrupt(std::move(request)));
    };
    handlers.approvalDecision = [this](const Json &data) {
        startDetached(m_diagnostics, m_lifetime.token(), kHost, QStringLiteral("worker_approval_decision_failed"),
                      m_approvals.handleCodexApprovalDecision(data));
    };
    handlers.computerControlAction = [this](const Json &data) {
        startDetached(m_diagnostics, m_lifetime.token(), kHost, QStringLiteral("computer_control_action_failed"),
                      m_computerControl.handleComputerControlAction(data));
    };
    handlers.reportStorage = [this] {
        // The report runs inside the shared workspace service, so the task holds that service
        // until the report has ended.
        startDetached(m_diagnostics, m_lifetime.token(), kHost, QStringLiteral("cloud_storage_report_failed"),
                      holdingWhileClosing(m_neighbours.workspace, m_neighbours.workspace->reportCloudStorage()));
    };
    return handlers;
}

bool OpenCodeExecutionHostService::isCurrentStart(quint64 generation) const
{
    // The flags alone cannot tell two starts apart. If start 1 waits while stop raises the
    // generation to 2 and a new start raises it to 3, started is true again when start 1 resumes,
    // but 1 differs from 3 and it gives up.
    return m_state.started && !m_state.disposed && generation == m_startGeneration;
}

QCoro::Task<void> OpenCodeExecutionHostService::start()
{
    if (m_state.started || m_state.disposed)
        co_return;
    m_state.log(QStringLiteral("starting kind=") + m_state.config.kind + QStringLiteral(" worker_id=")
                + m_state.config.workerId);
    // Runs before started is set and outside the try below, so a configuration error reaches the
    // caller and leaves the host startable.
    m_state.config.validate();
    if (!m_state.isCloudMachine() && m_state.api.authToken().trimmed().isEmpty())
        co_return;
    m_startupRetryTimer.cancel();
    // Set before the first wait, so that a second call made while this start is suspended returns
    // at the guard above.
    m_state.started = true;
    const quint64 generation = ++m_startGeneration;
    m_registration.subscribeToCodexModelUpdates();

    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr failure;
    try {
        QCoro::Task<void> sequence = runStartSequence(generation);
        co_await std::move(sequence);
    } catch (...) {
        failure = std::current_exception();
    }
    // The token is tested first because isCurrentStart reads members. A failure of an overtaken
    // start is dropped here: retrying it would revive a host that was stopped, or disturb a newer
    // start.
    if (!alive || !failure || !isCurrentStart(generation))
        co_return;
    scheduleWorkerStartupRetry(failure);
}

QCoro::Task<void> OpenCodeExecutionHostService::runStartSequence(quint64 generation)
{
    const LifetimeToken alive = m_lifetime.token();
    // To be asked after every wait of the sequence; the token comes first so that a destroyed host
    // is not read.
    const auto abandoned = [&] { return !alive || !isCurrentStart(generation); };

    if (m_state.isCloudMachine()) {
        // Kept apart from the rest of the sequence: an exec server that fails to start is logged
        // and the worker still registers.
        std::exception_ptr failure;
        try {
            QCoro::Task<void> execServer = m_neighbours.execServer->start();
            co_await std::move(execServer);
        } catch (...) {
            failure = std::current_exception();
        }
        if (abandoned())
            co_return;
        if (failure)
            m_state.log(QStringLiteral("Codex Exec Server startup failed: ") + errorTextForm(failure));
    }

    QCoro::Task<void> cleaned = m_neighbours.skillMaterials->cleanupStale();
    co_await std::move(cleaned);
    if (abandoned())
        co_return;

    // An exception from here, from registering or from starting the receipts leaves the sequence
    // and leads to the retry. The one snapshot serves both the registration and the later
    // publishing.
    QCoro::Task<CodexCatalogSnapshot> loading = m_registration.loadCodexCatalogSnapshot();
    const CodexCatalogSnapshot snapshot = co_await std::move(loading);
    if (abandoned())
        co_return;

    QCoro::Task<QString> registering = m_registration.registerWorker(snapshot);
    const QString workerId = co_await std::move(registering);
    if (abandoned())
        co_return;
    // Stored only after the check, so an overtaken start cannot replace the id that a newer one
    // obtained.
    m_state.workerId = workerId;

    QCoro::Task<void> receipts = m_receipts->start(workerId);
    co_await std::move(receipts);
    if (abandoned())
        co_return;

    // Publishing a catalogue is optional for the start: both blocks log their failure and go on,
    // so an unavailable catalogue does not cause a new registration.
    try {
        QCoro::Task<void> published = m_registration.publishCodexCatalog(snapshot);
        co_await std::move(published);
    } catch (...) {
        if (!abandoned())
            m_state.log(QStringLiteral("Codex catalog publish failed: ") + errorTextForm(std::current_exception()));
    }
    if (abandoned())
        co_return;

    try {
        QCoro::Task<UserApiCatalogSnapshot> userApi = m_registration.loadUserApiCatalogSnapshot();
        const UserApiCatalogSnapshot userSnapshot = co_await std::move(userApi);
        if (abandoned())
            co_return;
        QCoro::Task<void> published = m_registration.publishUserApiCatalog(userSnapshot);
        co_await std::move(published);
    } catch (...) {
        if (!abandoned())
            m_state.log(QStringLiteral("user API catalog publish failed: ") + errorTextForm(std::current_exception()));
    }
    if (abandoned())
        co_return;

    // Not awaited, so a slow publish does not delay the subscriptions and the connection below.
    startDetached(m_diagnostics, alive, kHost, QStringLiteral("acp_catalog_publish_failed"),
                  m_registration.publishClaudeCatalog());
    m_approvals.subscribe();
    m_registration.startCatalogRefresh();

    // A failed connection does not fail the start: the link retries itself.
    QCoro::Task<void> connecting = m_link.connectWorkerSocket();
    co_await std::move(connecting);
}

void OpenCodeExecutionHostService::scheduleWorkerStartupRetry(const std::exception_ptr &failure)
{
    // Cleared first, since otherwise the start() run by the timer would return at its own guard.
    m_state.started = false;
    m_state.log(QStringLiteral("worker startup failed: ") + errorTextForm(failure));
    if (m_state.disposed)
        return;
    m_startupRetryTimer = m_clock.singleShot(kStartupRetryDelay, [this] {
        startDetached(m_diagnostics, m_lifetime.token(), kHost, QStringLiteral("worker_startup_failed"), start());
    });
}

// Has no wait in it, so by the time it returns any suspended start is already outdated and will
// end at its next check. Stop and dispose both run it before they close a service.
void OpenCodeExecutionHostService::haltStarts()
{
    m_state.started = false;
    ++m_startGeneration;
    m_link.closeWorkerSocket();
    m_link.cancelReconnect();
    m_startupRetryTimer.cancel();
    m_registration.stopCatalogRefresh();
    m_registration.unsubscribeFromCodexModelUpdates();
    m_approvals.unsubscribe();
}

// The step name gives the event name: "exec_server_stop" is recorded as "exec_server_stop_failed".
// A failure that arrives after the host has gone is dropped, because m_diagnostics is reached
// through the host.
QCoro::Task<void> OpenCodeExecutionHostService::closeStep(QString step, QCoro::Task<void> task)
{
    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && alive)
        m_diagnostics.recordFailure(kHost, step + QStringLiteral("_failed"), failure);
}

QCoro::Task<void> OpenCodeExecutionHostService::stop()
{
    const LifetimeToken alive = m_lifetime.token();
    // Every closing step below is awaited in this order; the shared pointers
    // keep each service alive through its own step.
    haltStarts();
    // A copy, not a reference: it lives in the coroutine frame and stays valid if the host is
    // destroyed during a step.
    const ExecutionHostNeighbours neighbours = m_neighbours;
    if (m_state.isCloudMachine()) {
        QCoro::Task<void> step = closeStep(QStringLiteral("exec_server_stop"), neighbours.execServer->stop());
        co_await std::move(step);
    }
    // Holds functions rather than tasks, so a service begins to close only when the loop reaches
    // it and the previous step has ended.
    const std::pair<const char *, QCoro::Task<void> (*)(const ExecutionHostNeighbours &)> steps[] = {
        {"opencode_bindings_dispose", [](const ExecutionHostNeighbours &n) { return n.openCode->disposeBindings(); }},
        {"devin_runtimes_stop", [](const ExecutionHostNeighbours &n) { return n.devin->stopRuntimes(); }},
        {"claude_runtimes_stop", [](const ExecutionHostNeighbours &n) { return n.claude->stopRuntimes(); }},
        {"antigravity_runtimes_stop", [](const ExecutionHostNeighbours &n) { return n.antigravity->stopRuntimes(); }},
        {"reply_relays_dispose", [](const ExecutionHostNeighbours &n) { return n.replies->disposeRelays(); }},
        {"skill_materials_cleanup", [](const ExecutionHostNeighbours &n) { return n.skillMaterials->cleanupAll(); }},
        {"computer_control_shutdown", [](const ExecutionHostNeighbours &n) { return n.computerControl->shutdown(); }},
    };
    for (const auto &[name, run] : steps) {
        // A destroyed host has been through dispose, which launches these steps itself, so the
        // remaining ones are left to it.
        if (!alive)
            co_return;
        QCoro::Task<void> step = closeStep(QString::fromLatin1(name), run(neighbours));
        co_await std::move(step);
    }
    if (!alive)
        co_return;
    // The relays are gone, so no decision can be applied any more; the
    // kernels are told so rather than left waiting.
    m_approvals.refuseAllPending();
    m_state.diag(QStringLiteral("host_stopped"), {}, {}, {.fields = JsonObject(workerIdField(m_state.workerId))});
    QCoro::Task<void> written = m_diagnostics.whenWritten();
    co_await std::move(written);
}

// The task is created by the caller, so closing is already under way here; this keeps the service
// owned and records a failure under the step's name.
void OpenCodeExecutionHostService::startClosing(QString step, std::shared_ptr<void> service, QCoro::Task<void> task)
{
    startDetached(m_diagnostics, m_lifetime.token(), kHost, step + QStringLiteral("_failed"),
                  holdingWhileClosing(std::move(service), std::move(task)));
}

void OpenCodeExecutionHostService::dispose()
{
    // Makes repeated calls harmless, including the one from the destructor after an explicit
    // dispose.
    if (m_state.disposed)
        return;
    m_state.diag(QStringLiteral("host_disposed"), {}, {}, {.fields = JsonObject(workerIdField(m_state.workerId))});
    // Set before anything closes, so that start() refuses from now on and a pending start or retry
    // cannot bring the host back.
    m_state.disposed = true;
    haltStarts();
    const ExecutionHostNeighbours &n = m_neighbours;
    if (m_state.isCloudMachine())
        n.execServer->dispose();
    // The steps from here on are launched in this order but may finish in another, since none is
    // awaited.
    startClosing(QStringLiteral("devin_runtimes_stop"), n.devin, n.devin->stopRuntimes());
    startClosing(QStringLiteral("claude_runtimes_stop"), n.claude, n.claude->stopRuntimes());
    startClosing(QStringLiteral("antigravity_runtimes_stop"), n.antigravity, n.antigravity->stopRuntimes());
    startClosing(QStringLiteral("opencode_bindings_dispose"), n.openCode, n.openCode->disposeBindings());
    startClosing(QStringLiteral("reply_relays_dispose"), n.replies, n.replies->disposeRelays());
    m_approvals.refuseAllPending();
    startClosing(QStringLiteral("skill_materials_cleanup"), n.skillMaterials, n.skillMaterials->cleanupAll());
    startClosing(QStringLiteral("computer_control_shutdown"), n.computerControl, n.computerControl->shutdown());
    n.openCode->stopAll();
    // The queue may still be closing after the host is destroyed; the shared pointer keeps it
    // alive and its log callback then bypasses m_state.
    startClosing(QStringLiteral("receipt_queue_dispose"), m_receipts, m_receipts->dispose());
    m_state.closeLocalStreams();
    n.openCode->dispose();
}
