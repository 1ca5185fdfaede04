/*
 * Runs one real Codex turn in a scratch folder and checks that its command, its streamed text and
 * its final reply reach the places a user would see them. codexSmokeStages() starts the adapter,
 * picks a model, attaches the relay and listeners, and starts the turn; they set flags in a shared
 * probe, which the stages judge at the end. runDesktopCodexSmokeTurn() bounds the stages with a
 * deadline, copies the result and then cleans up, in that order. runDesktopCodexSmoke() settles
 * the result path first and turns the document into the exit code.
 */
#include "services/self_test/desktop_codex_smoke.h"

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/memory_codex_thread_store.h"
#include "core/broadcast.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/with_timeout.h"
#include "models/push_message.h"
#include "services/execution_host/relay/codex_event_relay_service.h"
#include "services/self_test/self_test_result.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTextStream>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace {

// The prompt repeats the markers and the file name as plain text, so a change here needs the same
// change there.
const QString kCodexSmokeFirst = QStringLiteral("KELVRA_CODEX_DESKTOP_OK_FIRST");
// Built from the constant above while the program starts. Within one source file such constants
// are set from top to bottom, so the order of the two matters.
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

// Gives the efforts trimmed and in lower case, so " High " compares equal to "high". Blank entries
// go; the order and any duplicates stay.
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

} // namespace

// Yes/no flags are written even when false, so a failed document shows which evidence was missing.
// Empty texts are left out.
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

// Hidden models are passed over even when marked as default. From a hidden default A, then B and
// C, it gives B; if C is also a default, it gives C.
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
    // Covers an empty list as well as one whose models are all hidden.
    if (!first)
        throw StateError(QStringLiteral("codex_model_list_empty"));
    return *first;
}

QString selectDesktopCodexSmokeEffort(const KernelModelOption &model)
{
    const QStringList efforts = codexSmokeEfforts(model);
    // "low" is tried first to keep the probe turn light. A model with "high" and "minimal" gets
    // "high", as "minimal" is not among the three.
    for (const char *effort : {"low", "medium", "high"}) {
        if (efforts.contains(QLatin1String(effort)))
            return QString::fromLatin1(effort);
    }
    const QString fallback = model.defaultReasoningEffort.trimmed().toLower();
    // The model's default counts only if the model also lists it: "minimal" alone with default
    // "Minimal" gives "minimal", with default "low" an empty text.
    return efforts.contains(fallback) ? fallback : QString();
}

namespace {

// Everything one run holds. Shared with the stages' task, which may still be
// suspended when the outer deadline has ended the run: what it touches stays
// alive, and `closed` stops it from starting anything more.
struct CodexSmokeProbe {
    DesktopCodexSmokeResult result;
    QString stage = QStringLiteral("resolve_codex");
    // The streamed pieces joined in order of arrival, so that a blank line split between two of
    // them is still found.
    QString adapterDeltas;
    bool closed = false;
    std::unique_ptr<CodexKernelAdapter> adapter;
    std::unique_ptr<QTemporaryDir> scratch;
    // Members are destroyed in reverse order, so the relay goes before the adapter it was built
    // on, and the subscriptions before both.
    std::unique_ptr<CodexEventRelayService> relay;
    BroadcastSubscription eventSubscription;
    BroadcastSubscription approvalSubscription;
};

// Called after each await in the stages: a task resumed after the deadline throws here before it
// touches a disposed adapter or starts a further step.
void codexSmokeCheckOpen(const CodexSmokeProbe &probe)
{
    if (probe.closed)
        throw StateError(QStringLiteral("codex self-test already ended"));
}

void codexSmokeEnter(CodexSmokeProbe &probe, const char *stage)
{
    codexSmokeCheckOpen(probe);
    probe.stage = QString::fromLatin1(stage);
}

// Runs for each event of the adapter and only sets flags, never clears them, so the order of the
// events does not matter.
void codexSmokeObserveEvent(CodexSmokeProbe &probe, const QString &sessionId, const KernelEvent &event)
{
    if (event.sessionId != sessionId)
        return;
    DesktopCodexSmokeResult &flags = probe.result;
    switch (event.kind) {
    case KernelEventKind::commandStarted:
    // Either event is enough to show that a command ran; whether it did its work is judged by the
    // file it leaves.
    case KernelEventKind::commandCompleted:
        flags.commandActivityReceived = true;
        break;
    case KernelEventKind::agentDelta:
        if (!event.text.trimmed().isEmpty())
            flags.adapterStreamReceived = true;
        // Blank pieces are added too, since they may carry the line break. "FIRST\n" followed by
        // "\nSECOND" contains the blank line only once joined.
        probe.adapterDeltas += event.text;
        if (probe.adapterDeltas.contains(QStringLiteral("\n\n")))
            flags.adapterParagraphBoundaryReceived = true;
        break;
    case KernelEventKind::agentMessage:
        if (event.text.contains(kCodexSmokeFinal))
            flags.adapterFinalReceived = true;
        break;
    default:
        break;
    }
}

// Holds its own share of the probe, which keeps it alive if the deadline ends the run first. The
// clock is a plain reference and must outlive even a late task.
QCoro::Task<void> codexSmokeStages(std::shared_ptr<CodexSmokeProbe> probe, CodexProcessLauncher launcher, Clock &clock)
{
    DesktopCodexSmokeResult &result = probe->result;
    codexSmokeEnter(*probe, "resolve_codex");
    // Results of awaits go into a local and are stored after the check, so a late answer does not
    // alter the probe of an ended run.
    const QString executable = co_await launcher.resolveExecutable();
    codexSmokeCheckOpen(*probe);
    result.executable = executable;
    probe->adapter = std::make_unique<CodexKernelAdapter>(CodexKernelAdapterOptions{
        .launcher = launcher, .threadStore = std::make_shared<MemoryCodexThreadStore>(), .clock = &clock});
    CodexKernelAdapter &adapter = *probe->adapter;

    codexSmokeEnter(*probe, "start_codex_app_server");
    co_await adapter.start();
    codexSmokeCheckOpen(*probe);
    const bool healthy = co_await adapter.healthCheck();
    codexSmokeCheckOpen(*probe);
    // Stored before the throw, as are the account fields below, so the document shows what was
    // found even when the stage fails on it.
    result.healthCheckPassed = healthy;
    if (!result.healthCheckPassed)
        throw StateError(QStringLiteral("codex_health_check_failed"));

    codexSmokeEnter(*probe, "read_codex_account");
    const KernelAccountStatus account = co_await adapter.accountStatus();
    codexSmokeCheckOpen(*probe);
    result.signedIn = account.state == KernelAccountState::signedIn;
    result.accountType = account.authType;
    result.planType = account.planType;
    if (!result.signedIn)
        throw StateError(QStringLiteral("codex_account_not_signed_in"));

    codexSmokeEnter(*probe, "list_codex_models");
    const QList<KernelModelOption> models = co_await adapter.listModels();
    codexSmokeCheckOpen(*probe);
    // Counts hidden models as well, and their efforts go into the list below; only the selection
    // leaves them out.
    result.modelCount = models.size();
    QStringList supported;
    for (const KernelModelOption &model : models)
        supported << codexSmokeEfforts(model);
    supported.removeDuplicates();
    // Sorted as text, not by strength: "high", "low", "medium".
    std::sort(supported.begin(), supported.end());
    result.supportedEfforts = supported;
    const KernelModelOption model = selectDesktopCodexSmokeModel(models);
    result.selectedModel = model.id;
    result.selectedEffort = selectDesktopCodexSmokeEffort(model);

    // QTemporaryDir replaces the six X's to make a new folder, so a file left by an earlier run
    // cannot pass for this turn's work.
    probe->scratch =
        std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("kelvra-desktop-codex-XXXXXX")));
    if (!probe->scratch->isValid())
        throw FileSystemError(QStringLiteral("cannot make the scratch folder"), probe->scratch->path());
    const QString scratchPath = probe->scratch->path();
    const QString sessionId =
        QStringLiteral("desktop_codex_smoke_") + QString::number(clock.nowUtc().microsecondsSinceEpoch());

    // The sinks and listeners live inside the probe, so a plain pointer to
    // it outlives them.
    CodexSmokeProbe *observed = probe.get();
    // Stands in for the desktop's view and only notes what arrives. The final text must hold both
    // paragraphs with the blank line between them.
    CodexEventRelayService::MessageSink localSink = [observed](PushMessage message) -> QCoro::Task<void> {
        DesktopCodexSmokeResult &flags = observed->result;
        if (message.msgType == QLatin1String("stream") && !message.delta.trimmed().isEmpty())
            flags.uiStreamReceived = true;
        if (message.msgType == QLatin1String("text") && message.commandName == QLatin1String("codex")
            && message.content.contains(kCodexSmokeFinal))
            flags.uiFinalReceived = true;
        co_return;
    };
    CodexEventRelayService::Options relayOptions;
    relayOptions.mirrorFinalToCloud = false;
    relayOptions.liveMirror = true;
    relayOptions.remoteMessageSink = [observed](PushMessage message) -> QCoro::Task<void> {
        // A message without this key gives no value, which compares unequal to the expected mode
        // and is ignored.
        const std::optional<QString> mode = json::string(message.metadata.json(), "remote_segment_mode");
        // The first paragraph is enough: it shows that a finished block was passed on as an
        // "agent_delta" before the final text.
        if (message.eventType == QLatin1String("agent_delta") && mode == QLatin1String("strict_markdown_block")
            && message.content.contains(kCodexSmokeFirst))
            observed->result.remoteParagraphSegmentReceived = true;
        co_return;
    };
    probe->relay =
        std::make_unique<CodexEventRelayService>(sessionId, adapter, std::move(localSink), std::move(relayOptions));
    // The relay and both listeners are in place before startTurn(), or the turn's first events
    // could go unseen.
    co_await probe->relay->start();
    codexSmokeCheckOpen(*probe);

    probe->eventSubscription = adapter.events().listen(
        [observed, sessionId](const KernelEvent &event) { codexSmokeObserveEvent(*observed, sessionId, event); });
    probe->approvalSubscription =
        adapter.approvalRequests().listen([observed, sessionId](const KernelApprovalRequest &request) {
            // Any request for this session counts, and it fails the run at the end even if the
            // turn succeeds.
            if (request.sessionId == sessionId)
                observed->result.approvalRequestReceived = true;
        });

    codexSmokeEnter(*probe, "run_codex_turn");
    KernelTurnRequest request;
    request.sessionId = sessionId;
    request.commandId = QStringLiteral("desktop-codex-smoke");
    request.text = codexSmokePrompt();
    request.workingDirectory = scratchPath;
    request.model = result.selectedModel;
    request.reasoningEffort = result.selectedEffort;
    const KernelTurnHandle handle = co_await adapter.startTurn(std::move(request));
    codexSmokeCheckOpen(*probe);
    const KernelTurnResult turn = co_await handle.completion;
    codexSmokeCheckOpen(*probe);
    result.turnCompleted = turn.status == QLatin1String("completed");
    // The checks below read flags set by the relay's sinks, so the relay is flushed before they
    // are judged.
    co_await probe->relay->flush();
    codexSmokeCheckOpen(*probe);

    // Trimmed because a shell command such as echo ends the text with a line break. A missing file
    // gives false here and does not throw, which leaves the turn's own error to be reported first.
    QFile artifact(QDir(scratchPath).filePath(kCodexSmokeArtifact));
    result.commandArtifactVerified = artifact.open(QIODevice::ReadOnly)
        && QString::fromUtf8(artifact.readAll()).trimmed() == QLatin1String("KELVRA_CODEX_COMMAND_OK");

    // The turn's failure is checked before the flags, because a broken turn would leave most of
    // them unset and hide the real cause.
    if (!turn.succeeded()) {
        const QString text = turn.error.trimmed();
        throw StateError(text.isEmpty() ? QStringLiteral("codex_turn_failed") : text);
    }
    // The reply has to be seen on both sides of the relay, as it left the adapter and as it
    // reached the local sink.
    if (!result.adapterFinalReceived || !result.uiFinalReceived)
        throw StateError(QStringLiteral("codex_final_reply_not_relayed_to_desktop_ui"));
    if (!result.adapterParagraphBoundaryReceived || !result.remoteParagraphSegmentReceived)
        throw StateError(QStringLiteral("codex_paragraph_not_relayed_before_final_snapshot"));
    if (!result.commandActivityReceived || !result.commandArtifactVerified)
        throw StateError(QStringLiteral("codex_command_not_executed"));
    if (result.approvalRequestReceived)
        throw StateError(QStringLiteral("codex_full_auto_requested_approval"));
}

// Clean-up in its fixed order, each step only for what was made. A step
// that fails does not stop the later ones: the app server must still stop
// and the scratch folder still go. Gives the failures' texts.
QCoro::Task<QStringList> codexSmokeCleanUp(std::shared_ptr<CodexSmokeProbe> probe)
{
    QStringList failures;
    // The listeners go first, so that events sent while the relay and adapter shut down no longer
    // reach the probe.
    probe->approvalSubscription.cancel();
    probe->eventSubscription.cancel();
    // The relay was built on the adapter and is disposed before it. Either may be missing when an
    // early stage failed.
    if (probe->relay) {
        try {
            co_await probe->relay->dispose();
        } catch (...) {
            failures << self_test::failureText(std::current_exception());
        }
    }
    if (probe->adapter) {
        try {
            co_await probe->adapter->dispose();
        } catch (...) {
            failures << self_test::failureText(std::current_exception());
        }
    }
    // Last, because the turn ran with this folder as its working directory, and some systems
    // refuse to delete a folder that is in use.
    if (probe->scratch && !probe->scratch->remove())
        failures << QStringLiteral("cannot delete the scratch folder ") + probe->scratch->path();
    co_return failures;
}

} // namespace

QCoro::Task<DesktopCodexSmokeResult> runDesktopCodexSmokeTurn(CodexProcessLauncher launcher, Clock &clock,
                                                              std::chrono::microseconds deadline)
{
    // Shared, not local: when the deadline passes, the stages' task may still hold it after this
    // function has returned.
    auto probe = std::make_shared<CodexSmokeProbe>();
    probe->result.startedAt = clock.nowUtc();

    // Both a failed stage and the deadline arrive here as an exception. It is kept so that the
    // clean-up can be awaited outside the handler.
    std::exception_ptr failure;
    try {
        QCoro::Task<void> stages = codexSmokeStages(probe, std::move(launcher), clock);
        QCoro::Task<void> bounded =
            withTimeout(clock, deadline, std::move(stages), QStringLiteral("codex self-test ran out of time"));
        co_await std::move(bounded);
    } catch (...) {
        failure = std::current_exception();
    }
    // From here on a stage still suspended starts nothing more.
    probe->closed = true;
    // Copied before the clean-up, so nothing that happens during shutdown changes what is
    // reported.
    DesktopCodexSmokeResult result = probe->result;
    if (failure) {
        result.ok = false;
        // The last stage entered, which for a timeout is the one that was still waiting.
        result.stage = probe->stage;
        result.error = self_test::failureText(failure);
    } else {
        result.ok = true;
        result.stage = QStringLiteral("completed");
    }

    QCoro::Task<QStringList> cleaning = codexSmokeCleanUp(probe);
    const QStringList cleanupFailures = co_await std::move(cleaning);
    if (!cleanupFailures.isEmpty()) {
        // A pass whose clean-up failed left something behind: not a pass.
        if (result.ok)
            result.stage = QStringLiteral("cleanup");
        result.ok = false;
        const QString text = QStringLiteral("cleanup failed: ") + cleanupFailures.join(QStringLiteral("; "));
        // The first cause stays in front: "codex_turn_failed" becomes "codex_turn_failed; cleanup
        // failed: ...", and its stage is kept.
        result.error = result.error.isEmpty() ? text : result.error + QStringLiteral("; ") + text;
    }
    // Taken after the clean-up, so the reported span includes it.
    result.finishedAt = clock.nowUtc();
    co_return result;
}

// Exit code 1 without a run when the result path cannot be settled; otherwise the code comes from
// self_test::finish().
QCoro::Task<int> runDesktopCodexSmoke(EnvironmentMap environment, CodexProcessLauncher launcher, Clock &clock)
{
    std::optional<QString> path;
    try {
        path = self_test::resultPath(environment, QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"),
                                     QStringLiteral("kelvra-desktop-codex-smoke.json"));
    } catch (const std::exception &error) {
        // No safe place for the document: the run would prove nothing
        // anyone could read.
        QTextStream(stdout) << QStringLiteral("[self-test] result write failed: ") << errorMessage(error) << Qt::endl;
        co_return 1;
    }
    QCoro::Task<DesktopCodexSmokeResult> running = runDesktopCodexSmokeTurn(std::move(launcher), clock);
    const DesktopCodexSmokeResult result = co_await std::move(running);
    co_return self_test::finish(path, result.toJson());
}
