/*
 * Keeps one exec server process running on a port and tells callers whether that port answers. A
 * start attempt picks an address, probes it, runs the firewall commands and the version query,
 * launches the process and then probes until it is reachable. The wanted flag drives everything:
 * start() sets it, stop() clears it, and the restart timer, the exit watcher and snapshot() act on
 * it. Since the coroutines can outlive the service, they test a lifetime token after an await
 * before they touch members again.
 */
#include "services/execution_host/remote_codex/codex_exec_server_service.h"

#include "core/completer.h"
#include "core/errors.h"
#include "core/path_style.h"
#include "core/process_runner.h"
#include "core/with_timeout.h"
#include "models/codex_runtime_layout.h"
#include "platform/exec_server_firewall.h"
#include "services/desktop/runtime_paths.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkInterface>
#include <QtWebSockets/QWebSocket>

namespace codex_exec_server {
namespace {

const char kComponent[] = "codex.exec_server";

bool isPrivateIPv4(const QString &address)
{
    const QStringList parts = address.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    int numbers[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        numbers[i] = parts[i].toInt(&ok);
        if (!ok)
            return false;
    }
    return numbers[0] == 10 || (numbers[0] == 172 && numbers[1] >= 16 && numbers[1] <= 31)
        || (numbers[0] == 192 && numbers[1] == 168);
}

// The coroutines here resume inside the signals of the objects they wait
// on; those objects are freed later, never inside their own signal.
template<typename T>
std::shared_ptr<T> makeDeferred()
{
    return std::shared_ptr<T>(new T, [](T *object) { object->deleteLater(); });
}

// Where to knock for a server that listens on the host.
QString probeHostFor(const QString &host)
{
    return host == QLatin1String("0.0.0.0") ? QStringLiteral("127.0.0.1") : host;
}

// Resumes once the process has ended (at once when it is not running).
QCoro::Task<void> processEnded(std::shared_ptr<QProcess> process)
{
    // A process that has already ended will not emit finished again, so waiting for the signal
    // here would never resume. The shared pointer is taken by value to keep the process alive for
    // the whole wait.
    if (process->state() == QProcess::NotRunning)
        co_return;
    const Completer<void> ended;
    const QMetaObject::Connection connection =
        QObject::connect(process.get(), &QProcess::finished, process.get(), [ended] { ended.complete(); });
    co_await ended;
    QObject::disconnect(connection);
}

} // namespace
} // namespace codex_exec_server

CodexExecServerService::CodexExecServerService(CodexExecServerOptions options)
    : m_port(options.port.value_or(configuredPort()))
    , m_options(std::move(options))
    , m_clock(m_options.clock ? *m_options.clock : Clock::system())
{
    // The initializers depend on the member order: the port is read from the parameter before it
    // is moved into m_options, and the clock is read from m_options afterwards.
    Q_ASSERT(m_options.diagnosticLog);
    if (!m_options.runner)
        m_ownRunner = std::make_unique<SystemProcessRunner>(m_clock);
    // The given runner wins; otherwise this points into m_ownRunner, which lives as long as the
    // service.
    m_runner = m_options.runner ? m_options.runner : m_ownRunner.get();
}

CodexExecServerService::~CodexExecServerService()
{
    m_restartTimer.cancel();
    if (m_process) {
        // waitForFinished() below can emit finished, and the exit watcher would then schedule a
        // restart on an object being destroyed. Disconnecting first prevents that.
        QObject::disconnect(m_process.get(), nullptr, nullptr, nullptr);
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

int CodexExecServerService::configuredPort()
{
    return portFrom(currentEnvironment());
}

int CodexExecServerService::portFrom(const EnvironmentMap &environment)
{
    const auto value = nonBlankEnvironmentValue(environment, QStringLiteral("KELVRA_CODEX_EXEC_PORT"), hostPathStyle());
    bool ok = false;
    // An absent value leaves ok false, as does text that is no integer. "80" parses but lies below
    // 1024, and "70000" lies above 65535, so both give the default port; " 5000 " gives 5000.
    const int port = value ? value->trimmed().toInt(&ok) : 0;
    return ok && port >= 1024 && port <= 65535 ? port : kDefaultPort;
}

QString CodexExecServerService::resolveExecutable()
{
    if (const auto path = nonBlankEnvironmentValue(currentEnvironment(), QStringLiteral("KELVRA_CODEX_EXEC_PATH"),
                                                   hostPathStyle()))
        return path->trimmed();
    const CodexRuntimeLayout &layout = CodexRuntimeLayout::host();
    return QDir(RuntimePaths::appDir()).filePath(layout.shippedRuntimeFolder() + QLatin1Char('/') + layout.executablePath);
}

std::optional<QString> CodexExecServerService::chooseListenHost(const QString &guestAddress, bool firewallConfirmed)
{
    if (guestAddress.isEmpty())
        return std::nullopt;
    return firewallConfirmed ? QStringLiteral("0.0.0.0") : guestAddress;
}

std::optional<qint64> CodexExecServerService::serverProcessId() const
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return std::nullopt;
    return m_process->processId();
}

QString CodexExecServerService::selectGuestIPv4(const QStringList &addresses)
{
    QStringList trimmed;
    for (const QString &address : addresses) {
        if (!address.trimmed().isEmpty())
            trimmed.append(address.trimmed());
    }
    for (const QString &address : std::as_const(trimmed)) {
        if (address.startsWith(QLatin1String("172.29.")))
            return address;
    }
    for (const QString &address : std::as_const(trimmed)) {
        if (codex_exec_server::isPrivateIPv4(address))
            return address;
    }
    return {};
}

// Awaits nothing; it is a coroutine so that guestAddress() can treat it like the injected
// callback. Loopback addresses are collected as well, but 127.x matches neither pass of the
// selection.
QCoro::Task<QString> CodexExecServerService::discoverGuestIPv4()
{
    QStringList addresses;
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &networkInterface : interfaces) {
        const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
        for (const QNetworkAddressEntry &entry : entries) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                addresses.append(entry.ip().toString());
        }
    }
    co_return selectGuestIPv4(addresses);
}

QCoro::Task<QString> CodexExecServerService::guestAddress()
{
    if (m_options.guestAddress)
        co_return co_await m_options.guestAddress();
    co_return co_await discoverGuestIPv4();
}

QCoro::Task<bool> CodexExecServerService::probe(QString host)
{
    auto socket = codex_exec_server::makeDeferred<QWebSocket>();
    // Four events can settle the probe: connected gives true; an error, a disconnect or the time
    // limit gives false. The limit covers a host that silently drops packets, where the connection
    // attempt could hang far longer.
    const Completer<bool> outcome;
    QObject::connect(socket.get(), &QWebSocket::connected, socket.get(), [outcome] { outcome.complete(true); });
    QObject::connect(socket.get(), qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket.get(),
                     [outcome](QAbstractSocket::SocketError) { outcome.complete(false); });
    QObject::connect(socket.get(), &QWebSocket::disconnected, socket.get(), [outcome] { outcome.complete(false); });
    const ClockTimer limit = m_clock.singleShot(kProbeLimit, [outcome] { outcome.complete(false); });
    socket->open(QUrl(QStringLiteral("ws://") + host + QLatin1Char(':') + QString::number(m_port)));
    const bool open = co_await outcome;
    // Closing or aborting the socket can emit further signals; they must not reach an outcome that
    // has been used.
    QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
    if (open)
        socket->close();
    else
        socket->abort();
    co_return open;
}

void CodexExecServerService::scheduleRestart()
{
    // One pending restart is enough, so exits, failed attempts and snapshots may all ask without
    // piling up timers.
    if (!m_wanted || m_restartTimer.isActive())
        return;
    m_restartTimer = m_clock.singleShot(kRestartDelay, [this] {
        // Cleared before the attempt begins, because an attempt that fails calls scheduleRestart()
        // again and would be turned away by a timer that still looked active.
        m_restartTimer = ClockTimer();
        if (!m_wanted)
            return;
        startDetached(*m_options.diagnosticLog, m_lifetime.token(), QString::fromLatin1(codex_exec_server::kComponent),
                      QStringLiteral("restart_failed"), startAttempt());
    });
}

void CodexExecServerService::watchExit(const std::shared_ptr<QProcess> &process)
{
    // The handler holds a plain pointer. A shared one stored in the process's own connection would
    // keep the process alive through itself.
    QProcess *watched = process.get();
    QObject::connect(watched, &QProcess::finished, watched, [this, watched] {
        if (!m_process || m_process.get() != watched)
            return; // stop() or a newer start already let it go
        // The holder frees the process later, so it may go inside its own
        // signal.
        m_process.reset();
        scheduleRestart();
    });
}

QCoro::Task<void> CodexExecServerService::start()
{
    m_wanted = true;
    co_await startAttempt();
}

QCoro::Task<void> CodexExecServerService::startAttempt()
{
    // While another attempt runs, a second caller returns without waiting for it, so returning
    // does not mean that the server listens.
    if (!m_wanted || m_starting)
        co_return;
    m_starting = true;
    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr failure;
    try {
        co_await runAttempt();
    } catch (...) {
        failure = std::current_exception();
    }
    // The service may have gone during the await. The flag and the timer are members, so this test
    // comes before both, and a failure is dropped in that case.
    if (!alive)
        co_return;
    m_starting = false;
    // Only an exception schedules a restart here. The quiet exits of runAttempt(), such as no
    // guest address or no executable, leave the next try to a later start() or snapshot().
    if (failure) {
        scheduleRestart();
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> CodexExecServerService::runAttempt()
{
    const LifetimeToken alive = m_lifetime.token();
    QString host = m_options.listenHost;
    if (host.isEmpty()) {
        const QString guest = co_await guestAddress();
        if (!alive)
            co_return;
        if (guest.isEmpty())
            co_return; // nowhere safe to listen; a later snapshot tries again
        host = guest;
    }
    // Named before the await: g++ 12 mishandles a ?: temporary inside one.
    const QString probeHost = codex_exec_server::probeHostFor(host);
    // A server bound to every interface answers on the guest address too, so this one probe finds
    // it under either choice of listen host. Whatever process holds the port, an accepted
    // connection ends the attempt without a launch.
    const bool alreadyListening = co_await probe(probeHost);
    if (!alive || alreadyListening)
        co_return;

    const QString executable = m_options.executable.value_or(resolveExecutable());
    if (!QFileInfo(executable).isFile())
        co_return;

    // Each result replaces the one before, so the last command alone decides, and a failing
    // earlier command does not stop the sequence.
    bool firewallConfirmed = false;
    for (const FirewallCommand &command : execServerFirewallCommands(m_port)) {
        QStringList arguments;
        for (const std::string &argument : command.arguments)
            arguments.append(QString::fromStdString(argument));
        const QString program = QString::fromStdString(command.program);
        const ProcessRunResult ran = co_await m_runner->run(program, arguments, kFirewallLimit);
        if (!alive)
            co_return;
        firewallConfirmed = ran.succeeded();
    }
    if (m_options.listenHost.isEmpty())
        host = chooseListenHost(host, firewallConfirmed).value_or(host);

    const QStringList versionArguments{QStringLiteral("--version")};
    const ProcessRunResult version = co_await m_runner->run(executable, versionArguments, kVersionLimit);
    if (!alive)
        co_return;
    // A failed query keeps the version read earlier and does not stop the launch.
    if (version.succeeded())
        m_version = QString::fromLocal8Bit(version.standardOutput).trimmed();

    // A process still held here does not listen (the probe said so): it goes
    // before another takes the port.
    if (m_process) {
        // Moving the holder out empties m_process, so the exit watcher no longer recognises this
        // process and its end schedules no restart.
        std::shared_ptr<QProcess> held = std::move(m_process);
        co_await stopProcess(held);
        if (!alive)
            co_return;
    }

    auto process = codex_exec_server::makeDeferred<QProcess>();
    process->setProgram(executable);
    process->setArguments({QStringLiteral("exec-server"), QStringLiteral("--listen"),
                           QStringLiteral("ws://") + host + QLatin1Char(':') + QString::number(m_port)});
    process->setWorkingDirectory(QFileInfo(executable).absolutePath());
    // Nobody reads these channels. With the default pipes QProcess would gather the output of a
    // long-running server in memory.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    const Completer<bool> started;
    QObject::connect(process.get(), &QProcess::started, process.get(), [started] { started.complete(true); });
    // Later errors, such as a crash, arrive here as well, but only a failed start means that the
    // started signal will never come.
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(), [started](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            started.complete(false);
    });
    // The handlers are connected first because a failed start may be reported from inside this
    // call.
    process->start();
    const bool running = co_await started;
    if (!alive)
        co_return;
    if (!running)
        throw StateError(QStringLiteral("Codex exec server could not start: ") + process->errorString());
    // Held only once it has really started, so a failed launch leaves nothing for stop() or the
    // watcher to handle.
    m_process = process;
    m_probeHost = codex_exec_server::probeHostFor(host);
    watchExit(process);

    const Stopwatch waited(m_clock);
    // The port is probed before the limit is tested, so at least one probe is made. With refusals
    // that return at once this takes about 80 rounds of 250 ms; when each probe runs into its 2 s
    // limit, a round takes 2.25 s and the loop ends after about nine.
    for (;;) {
        const bool ready = co_await probe(m_probeHost);
        if (!alive || ready)
            co_return;
        if (m_process != process || waited.elapsed() >= kReadinessLimit)
            co_return; // exited (a restart follows), or listening late: left running
        co_await m_clock.sleep(kReadinessInterval);
        if (!alive)
            co_return;
    }
}

QCoro::Task<void> CodexExecServerService::stopProcess(std::shared_ptr<QProcess> process)
{
    // Removes the exit watcher's connection, so an intended stop is not taken for a crash. It must
    // come before processEnded(), which connects to the same signal.
    QObject::disconnect(process.get(), &QProcess::finished, nullptr, nullptr);
    if (process->state() == QProcess::NotRunning)
        co_return;
    process->terminate();
    // A process may ignore the polite request, so the wait is bounded; after kill() it is waited
    // for without a limit.
    const bool ended = co_await finishesWithin(m_clock, kStopGrace, codex_exec_server::processEnded(process));
    if (!ended) {
        process->kill();
        co_await codex_exec_server::processEnded(process);
    }
}

QCoro::Task<void> CodexExecServerService::stop()
{
    // The flag and the timer are cleared before the await, so nothing can start a new server while
    // the old one ends. Emptying m_process also ends the readiness loop of an attempt still in
    // progress, and makes a second stop() do nothing.
    m_wanted = false;
    m_restartTimer.cancel();
    std::shared_ptr<QProcess> process = std::move(m_process);
    if (process)
        co_await stopProcess(process);
}

void CodexExecServerService::dispose()
{
    startDetached(*m_options.diagnosticLog, m_lifetime.token(), QString::fromLatin1(codex_exec_server::kComponent),
                  QStringLiteral("stop_failed"), stop());
}

QCoro::Task<CodexExecServerSnapshot> CodexExecServerService::snapshot()
{
    const LifetimeToken alive = m_lifetime.token();
    if (m_wanted) {
        // With a server already listening this costs one probe. Otherwise the caller waits through
        // the launch and the readiness loop, and a failure to start is raised out of the snapshot.
        co_await startAttempt();
        if (!alive)
            co_return CodexExecServerSnapshot{};
    }
    const bool ready = co_await probe(m_probeHost);
    if (!alive)
        co_return CodexExecServerSnapshot{};
    if (!ready && m_wanted)
        scheduleRestart();
    const QString guest = co_await guestAddress();
    co_return CodexExecServerSnapshot{ready, guest, m_port, m_version};
}
