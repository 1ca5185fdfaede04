#include "services/self_test/desktop_codex_smoke.h"

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/memory_codex_thread_store.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/errors.h"
#include "models/push_message.h"
#include "services/execution_host/relay/codex_event_relay_service.h"
#include "services/self_test/self_test_result.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

const QString kCodexSmokeFirst = QStringLiteral("KELVRA_CODEX_DESKTOP_OK_FIRST");
const QString kCodexSmokeFinal = kCodexSmokeFirst + QStringLiteral("\n\nKELVRA_CODEX_DESKTOP_OK_SECOND");
const QString kCodexSmokeArtifact = QStringLiteral("kelvra-codex-command-smoke.txt");

QString codexSmokePrompt()
{
    return QStringLiteral(
        "First use a shell command to write the exact text KELVRA_CODEX_COMMAND_OK into a file named "
        "kelvra-codex-command-smoke.txt in the current directory. After the command succeeds, reply with exactly "
        "two paragraphs. The first paragraph must be KELVRA_CODEX_DESKTOP_OK_FIRST and the second paragraph must be "
        "KELVRA_CODEX_DESKTOP_OK_SECOND. Separate them with exactly one blank line and add no other text.");
}

QStringList codexSmokeEfforts(const KernelModelOption &model)
{
    QStringList efforts;
    for (const QString &effort : model.supportedReasoningEfforts) {
        const QString cleaned = effort.trimmed().toLower();
        if (!cleaned.isEmpty())
            efforts << cleaned;
    }
    return efforts;
}

// The flags the turn's events set; each, once set, stays.
struct CodexSmokeObservations {
    QString deltas;
};

} // namespace

Json DesktopCodexSmokeResult::toJson() const
{
    Json document = Json::object();
    document["ok"] = ok;
    document["stage"] = stage.toStdString();
    document["started_at"] = self_test::timestamp(startedAt).toStdString();
    document["finished_at"] = self_test::timestamp(finishedAt).toStdString();
    if (!executable.isEmpty())
        document["executable"] = executable.toStdString();
    document["health_check_passed"] = healthCheckPassed;
    document["signed_in"] = signedIn;
    if (!accountType.isEmpty())
        document["account_type"] = accountType.toStdString();
    if (!planType.isEmpty())
        document["plan_type"] = planType.toStdString();
    document["model_count"] = modelCount;
    if (!selectedModel.isEmpty())
        document["selected_model"] = selectedModel.toStdString();
    if (!selectedEffort.isEmpty())
        document["selected_effort"] = selectedEffort.toStdString();
    document["supported_efforts"] = json::fromStringList(supportedEfforts);
    document["turn_completed"] = turnCompleted;
    document["command_activity_received"] = commandActivityReceived;
    document["command_artifact_verified"] = commandArtifactVerified;
    document["approval_request_received"] = approvalRequestReceived;
    document["adapter_stream_received"] = adapterStreamReceived;
    document["adapter_paragraph_boundary_received"] = adapterParagraphBoundaryReceived;
    document["adapter_final_received"] = adapterFinalReceived;
    document["remote_paragraph_segment_received"] = remoteParagraphSegmentReceived;
    document["ui_stream_received"] = uiStreamReceived;
    document["ui_final_received"] = uiFinalReceived;
    if (!error.isEmpty())
        document["error"] = error.toStdString();
    return document;
}

KernelModelOption selectDesktopCodexSmokeModel(const QList<KernelModelOption> &models)
{
    const KernelModelOption *first = nullptr;
    for (const KernelModelOption &model : models) {
        if (model.hidden)
            continue;
        if (model.isDefault)
            return model;
        if (!first)
            first = &model;
    }
    if (!first)
        throw StateError(QStringLiteral("codex_model_list_empty"));
    return *first;
}

QString selectDesktopCodexSmokeEffort(const KernelModelOption &model)
{
    const QStringList efforts = codexSmokeEfforts(model);
    for (const char *effort : {"low", "medium", "high"}) {
        if (efforts.contains(QLatin1String(effort)))
            return QString::fromLatin1(effort);
    }
    const QString fallback = model.defaultReasoningEffort.trimmed().toLower();
    return efforts.contains(fallback) ? fallback : QString();
}

QCoro::Task<DesktopCodexSmokeResult> runDesktopCodexSmokeTurn(CodexProcessLauncher launcher, Clock &clock)
{
    DesktopCodexSmokeResult result;
    result.startedAt = clock.nowUtc();
    QString stage = QStringLiteral("resolve_codex");
    std::unique_ptr<CodexKernelAdapter> adapter;
    std::unique_ptr<QTemporaryDir> scratch;
    std::unique_ptr<CodexEventRelayService> relay;
    BroadcastSubscription eventSubscription;
    BroadcastSubscription approvalSubscription;
    QString adapterDeltas;

    try {
        result.executable = co_await launcher.resolveExecutable();
        adapter = std::make_unique<CodexKernelAdapter>(CodexKernelAdapterOptions{
            .launcher = launcher, .threadStore = std::make_shared<MemoryCodexThreadStore>(), .clock = &clock});

        stage = QStringLiteral("start_codex_app_server");
        co_await adapter->start();
        result.healthCheckPassed = co_await adapter->healthCheck();
        if (!result.healthCheckPassed)
            throw StateError(QStringLiteral("codex_health_check_failed"));

        stage = QStringLiteral("read_codex_account");
        const KernelAccountStatus account = co_await adapter->accountStatus();
        result.signedIn = account.state == KernelAccountState::signedIn;
        result.accountType = account.authType;
        result.planType = account.planType;
        if (!result.signedIn)
            throw StateError(QStringLiteral("codex_account_not_signed_in"));

        stage = QStringLiteral("list_codex_models");
        const QList<KernelModelOption> models = co_await adapter->listModels();
        result.modelCount = models.size();
        QStringList supported;
        for (const KernelModelOption &model : models)
            supported << codexSmokeEfforts(model);
        supported.removeDuplicates();
        std::sort(supported.begin(), supported.end());
        result.supportedEfforts = supported;
        const KernelModelOption model = selectDesktopCodexSmokeModel(models);
        result.selectedModel = model.id;
        result.selectedEffort = selectDesktopCodexSmokeEffort(model);

        scratch = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("kelvra-desktop-codex-XXXXXX")));
        if (!scratch->isValid())
            throw FileSystemError(QStringLiteral("cannot make the scratch folder"), scratch->path());
        const QString sessionId =
            QStringLiteral("desktop_codex_smoke_") + QString::number(clock.nowUtc().microsecondsSinceEpoch());

        DesktopCodexSmokeResult *flags = &result;
        CodexEventRelayService::MessageSink localSink = [flags](PushMessage message) -> QCoro::Task<void> {
            if (message.msgType == QLatin1String("stream") && !message.delta.trimmed().isEmpty())
                flags->uiStreamReceived = true;
            if (message.msgType == QLatin1String("text") && message.commandName == QLatin1String("codex")
                && message.content.contains(kCodexSmokeFinal))
                flags->uiFinalReceived = true;
            co_return;
        };
        CodexEventRelayService::Options relayOptions;
        relayOptions.mirrorFinalToCloud = false;
        relayOptions.liveMirror = true;
        relayOptions.remoteMessageSink = [flags](PushMessage message) -> QCoro::Task<void> {
            const std::optional<QString> mode = json::string(message.metadata.json(), "remote_segment_mode");
            if (message.eventType == QLatin1String("agent_delta") && mode == QLatin1String("strict_markdown_block")
                && message.content.contains(kCodexSmokeFirst))
                flags->remoteParagraphSegmentReceived = true;
            co_return;
        };
        relay = std::make_unique<CodexEventRelayService>(sessionId, *adapter, std::move(localSink),
                                                         std::move(relayOptions));
        co_await relay->start();

        QString *deltas = &adapterDeltas;
        eventSubscription = adapter->events().listen([flags, deltas, sessionId](const KernelEvent &event) {
            if (event.sessionId != sessionId)
                return;
            switch (event.kind) {
            case KernelEventKind::commandStarted:
            case KernelEventKind::commandCompleted:
                flags->commandActivityReceived = true;
                break;
            case KernelEventKind::agentDelta:
                if (!event.text.trimmed().isEmpty())
                    flags->adapterStreamReceived = true;
                *deltas += event.text;
                if (deltas->contains(QStringLiteral("\n\n")))
                    flags->adapterParagraphBoundaryReceived = true;
                break;
            case KernelEventKind::agentMessage:
                if (event.text.contains(kCodexSmokeFinal))
                    flags->adapterFinalReceived = true;
                break;
            default:
                break;
            }
        });
        approvalSubscription = adapter->approvalRequests().listen([flags, sessionId](const KernelApprovalRequest &request) {
            if (request.sessionId == sessionId)
                flags->approvalRequestReceived = true;
        });

        stage = QStringLiteral("run_codex_turn");
        KernelTurnRequest request;
        request.sessionId = sessionId;
        request.commandId = QStringLiteral("desktop-codex-smoke");
        request.text = codexSmokePrompt();
        request.workingDirectory = scratch->path();
        request.model = result.selectedModel;
        request.reasoningEffort = result.selectedEffort;
        const KernelTurnHandle handle = co_await adapter->startTurn(std::move(request));
        const KernelTurnResult turn = co_await handle.completion;
        result.turnCompleted = turn.status == QLatin1String("completed");
        co_await relay->flush();

        QFile artifact(QDir(scratch->path()).filePath(kCodexSmokeArtifact));
        result.commandArtifactVerified = artifact.open(QIODevice::ReadOnly)
            && QString::fromUtf8(artifact.readAll()).trimmed() == QLatin1String("KELVRA_CODEX_COMMAND_OK");

        if (!turn.succeeded()) {
            const QString text = turn.error.trimmed();
            throw StateError(text.isEmpty() ? QStringLiteral("codex_turn_failed") : text);
        }
        if (!result.adapterFinalReceived || !result.uiFinalReceived)
            throw StateError(QStringLiteral("codex_final_reply_not_relayed_to_desktop_ui"));
        if (!result.adapterParagraphBoundaryReceived || !result.remoteParagraphSegmentReceived)
            throw StateError(QStringLiteral("codex_paragraph_not_relayed_before_final_snapshot"));
        if (!result.commandActivityReceived || !result.commandArtifactVerified)
            throw StateError(QStringLiteral("codex_command_not_executed"));
        if (result.approvalRequestReceived)
            throw StateError(QStringLiteral("codex_full_auto_requested_approval"));
        result.ok = true;
        result.stage = QStringLiteral("completed");
    } catch (...) {
        result.ok = false;
        result.stage = stage;
        result.error = self_test::failureText(std::current_exception());
    }

    // Clean-up in its fixed order; a failure here is the run's own.
    approvalSubscription.cancel();
    eventSubscription.cancel();
    if (relay)
        co_await relay->dispose();
    if (adapter)
        co_await adapter->dispose();
    scratch.reset();
    result.finishedAt = clock.nowUtc();
    co_return result;
}

QCoro::Task<int> runDesktopCodexSmoke(EnvironmentMap environment, CodexProcessLauncher launcher, Clock &clock)
{
    const std::optional<QString> path = self_test::resultPath(
        environment, QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"), QStringLiteral("kelvra-desktop-codex-smoke.json"));
    const DesktopCodexSmokeResult result = co_await runDesktopCodexSmokeTurn(std::move(launcher), clock);
    co_return self_test::finish(path, result.toJson());
}
