// A desktop's execution host that a crash test kills around the end of a
// turn, on Codex, on the platform's kernel (OpenCode) or on an ACP kernel
// (Claude Code). It serves the cloud at the URL as worker "w1" of one account,
// with its receipts in the store file, and answers every reply command with
// a turn of a scripted kernel (a stand-in OpenCode server for the platform's
// kernel). It prints, one line each:
//
//     started <command id>    a turn starts; the id is also appended to the
//                             turns file first, so that a kill cannot lose it
//     ended <command id>      the turn ends, just before its completion is
//                             handed to the host
//     outbox <session id>     the host delivers the agent's files (on every
//                             kernel); this waits until the file
//                             "<work folder>/release" exists
//
// Arguments: <cloud URL> <store file> <turns file> <work folder> <cipher key>
// [codex|kelvra|claude_code]. The platform's turns take their command id
// from the prompt, written there as "turn-cmd:<id>;".

#include "core/clock.h"
#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "services/chat/reply_archive_service.h"
#include "services/cloud/api_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/execution_host/agent_events/durable_agent_event_store.h"
#include "services/execution_host/opencode_execution_host_service.h"
#include "services/execution_host/replies/acp_reply_kernel.h"
#include "services/execution_host/replies/reply_dispatch_service.h"
#include "agent_kernel/session_scoped_kernel.h"

#include "support/fake_execution_host_neighbours.h"
#include "support/fake_opencode_server.h"
#include "support/fake_reply_neighbours.h"
#include "support/scripted_session_kernel.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <optional>

namespace {

const QString kAccount = QStringLiteral("turns@example.com");

void say(const QString &line)
{
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// The turn's id goes to disk before the turn does anything: a turn that ran
// is on record even when the process dies a moment later.
void recordTurnStart(const QString &turnsFile, const QString &commandId)
{
    QFile file(turnsFile);
    if (!file.open(QIODevice::Append | QIODevice::Unbuffered))
        say(QStringLiteral("error cannot write ") + turnsFile);
    file.write((commandId + QLatin1Char('\n')).toUtf8());
}

// Sessions in folders of their own; delivering the agent's files waits for
// the test's word.
class HeldOutboxWorkspace final : public ReplyWorkspace {
public:
    explicit HeldOutboxWorkspace(QString root)
        : m_root(std::move(root))
    {
    }

    QCoro::Task<QList<MaterializedCommandAttachment>> materializeCommandAttachments(QString, QStringList, QString,
                                                                                   QString) override
    {
        co_return QList<MaterializedCommandAttachment>{};
    }
    QString projectPathForSession(const QString &sessionId) override
    {
        const QString folder = m_root + QStringLiteral("/projects/") + sessionId;
        QDir().mkpath(folder);
        return folder;
    }
    QCoro::Task<QString> downloadUploadedFile(WorkerCommand) override
    {
        throw StateError(QStringLiteral("no uploads here"));
    }
    QCoro::Task<void> flushOpenCodeOutbox(QString sessionId, QString, std::optional<QStringList>) override
    {
        say(QStringLiteral("outbox ") + sessionId);
        while (!QFileInfo::exists(m_root + QStringLiteral("/release")))
            co_await Clock::system().sleep(std::chrono::milliseconds(10));
    }

private:
    QString m_root;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 6) {
        std::fprintf(stderr, "usage: %s <cloud URL> <store> <turns file> <work folder> <key>\n", argv[0]);
        return 64;
    }
    const QString cloudUrl = args[1];
    const QString storePath = args[2];
    const QString turnsFile = args[3];
    const QString work = args[4];
    Clock &clock = Clock::system();

    MemoryCredentialStore credentials;
    credentials.setValues({{QString::fromLatin1(LocalCacheCipher::kKeyName), args[5]}});
    LocalCacheCipher cipher(credentials);
    AgentDiagnosticLogService log(clock, EnvironmentMap{}, work + QStringLiteral("/logs"));
    ApiServiceOptions apiOptions;
    apiOptions.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("turns-token")); };
    apiOptions.accountIdProvider = [] { return std::optional<QString>(kAccount); };
    ApiService api(cloudUrl, QString(), apiOptions);

    const QString kind = args.value(6, QStringLiteral("codex"));
    const ScriptedAgentKernel::TurnScript script = [turnsFile](ScriptedAgentKernel &kernel,
                                                               const ScriptedAgentKernel::Turn &turn) {
        const QString commandId = turn.request.commandId;
        recordTurnStart(turnsFile, commandId);
        say(QStringLiteral("started ") + commandId);
        const QString session = turn.request.sessionId;
        const QString turnId = turn.handle.turnId;
        KernelEvent::Details answer{.threadId = turn.handle.threadId, .itemId = QStringLiteral("msg-1")};
        answer.text = QStringLiteral("The answer to ") + commandId;
        kernel.publish(kernel.event(KernelEventKind::turnStarted, session, turnId, {.threadId = turn.handle.threadId}));
        kernel.publish(kernel.event(KernelEventKind::agentMessage, session, turnId, answer));
        kernel.publish(kernel.event(KernelEventKind::turnCompleted, session, turnId,
                                    {.threadId = turn.handle.threadId, .status = QStringLiteral("completed")}));
        say(QStringLiteral("ended ") + commandId);
        turn.handle.completion.complete(KernelTurnResult{QStringLiteral("completed"), {}, KernelFailureKind::none});
    };
    auto codex = std::make_shared<FakeReplyCodexKernel>();
    codex->scripted.script = script;
    MemoryPreferenceStore preferences;
    ReplyArchiveFolders archiveFolders(clock);
    ReplyDispatchServices services;
    services.codex = codex;
    services.workspace = std::make_shared<HeldOutboxWorkspace>(work);
    services.preferences = &preferences;
    services.archiveFolders = &archiveFolders;
    if (kind == QStringLiteral("kelvra")) {
        auto openCode = std::make_shared<FakeOpenCodeRuntimeServices>();
        openCode->server.answer = [turnsFile](const Json &prompt) {
            const QString text = json::dumpText(prompt);
            const qsizetype at = text.indexOf(QStringLiteral("turn-cmd:"));
            const QString commandId = at < 0 ? QString() : text.mid(at + 9).section(QLatin1Char(';'), 0, 0);
            recordTurnStart(turnsFile, commandId);
            say(QStringLiteral("started ") + commandId);
            say(QStringLiteral("ended ") + commandId);
            return QStringLiteral("The answer to ") + commandId;
        };
        services.openCode = openCode;
    } else if (kind == QStringLiteral("claude_code")) {
        SessionScopedKernel::SessionKernelFactory create = [script](QString) {
            return std::make_shared<ScriptedSessionKernel>(AiKernel::claudeCode, script);
        };
        SessionScopedKernel::DisposeKernel dispose = [](SessionScopedKernel::KernelPointer k) { return k->dispose(); };
        SessionScopedKernel::ForgetSession forget = [](SessionScopedKernel::KernelPointer k, QString id) {
            return k->forgetSession(id);
        };
        SessionScopedKernel::RemoveBinding remove = [&preferences](QString id) {
            return AcpReplyKernel::removeScopedBinding(preferences, AiKernel::claudeCode, id);
        };
        auto scoped = std::make_shared<SessionScopedKernel>(std::make_shared<ScriptedAgentKernel>(AiKernel::claudeCode),
                                                            create, dispose, forget, remove, log);
        services.claude = std::make_shared<AcpReplyKernel>(AiKernel::claudeCode, scoped);
    }
    const auto dispatch = std::make_shared<ReplyDispatchService>(services);

    FakeExecutionHostNeighbours fakes;
    ExecutionHostNeighbours neighbours = fakes.neighbours();
    neighbours.replies = dispatch;
    ExecutionHostOptions options;
    options.receipts.createStore = [&] {
        return std::make_unique<DurableAgentEventStore>(
            storePath, DurableAgentEventStore::Cipher{cipher.encryptor(), cipher.decryptor()}, clock, log);
    };
    options.receipts.pollInterval = std::chrono::milliseconds(50);
    options.registration.deviceId = []() -> QCoro::Task<QString> { co_return QStringLiteral("dev1"); };
    options.registration.deviceName = [] { return QStringLiteral("crash-host"); };
    options.registration.appVersion = [] { return QStringLiteral("1.0.0"); };
    OpenCodeExecutionHostService host(api, ExecutionHostConfig{}, log, neighbours, std::move(options));
    host.state().consoleWriter = [](const QString &) {};
    std::optional<QCoro::Task<void>> starting;
    // Started from the event loop, so that an early exit() is not lost.
    QTimer::singleShot(0, &app, [&host, &starting] { starting.emplace(host.start()); });
    return app.exec();
}
