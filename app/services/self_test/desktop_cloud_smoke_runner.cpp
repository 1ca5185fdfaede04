/*
 * Drives one probe session through a fixed series of cloud stages and turns the outcome into a
 * result. run() owns a Probe, the state its helpers share by reference; runStages() fills it and
 * throws at the first answer that does not fit, and run() turns that exception into the failed
 * result. enterStage() names a stage before its work starts, so a failed result tells where the
 * run stopped. waitForReplyAndFile() polls the messages and leaves the file id in the Probe for
 * the download that follows.
 */
#include "services/self_test/desktop_cloud_smoke_runner.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/secure_random.h"
#include "models/push_message.h"
#include "services/self_test/desktop_cloud_smoke_api.h"
#include "services/self_test/self_test_result.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace {

// 5 GiB, that is 5 × 1024 × 1024 × 1024 bytes, reported when the storage answer holds no quota or
// one below 1.
constexpr qint64 kDefaultCloudQuotaBytes = 5'368'709'120;
// smokePrompt() spells this name out in its text. The two must change together, or no returned
// file will match.
const char *const kSmokeFileName = "desktop-cloud-smoke.txt";

// The cloud's failure text of an answer: its "error", else its "message",
// else `fallback`.
QString cloudSmokeAnswerError(const Json &answer, const QString &fallback)
{
    // A blank "error" does not hide the message: {"error": " ", "message": "quota full"} gives
    // "quota full".
    for (const char *key : {"error", "message"}) {
        const QString text = json::textForm(answer, key).trimmed();
        if (!text.isEmpty())
            return text;
    }
    return fallback;
}

bool cloudSmokeFlag(const Json &answer, const char *key)
{
    return json::boolean(answer, key).value_or(false);
}

// Both markers end in the probe's id, so a reply or file left by an earlier run cannot satisfy
// this one. The sentences are joined by spaces into a single line.
QString smokePrompt(const QString &fileMarker, const QString &replyMarker)
{
    return QStringList{
        QStringLiteral("Create a UTF-8 text file named desktop-cloud-smoke.txt in the current project directory."),
        QStringLiteral("Its content must include exactly this marker: ") + fileMarker,
        QStringLiteral("Call kelvra_send_file with that file and caption \"Tovira desktop cloud smoke test\"."),
        QStringLiteral("Do not create another Tovira session and do not call any network API yourself."),
        QStringLiteral("After kelvra_send_file confirms the file is queued, reply with exactly ") + replyMarker,
    }
        .join(QLatin1Char(' '));
}

} // namespace

// Lives in run()'s frame, outside the try block, so what the stages found is still there after one
// of them throws.
struct DesktopCloudSmokeRunner::Probe {
    QString id;
    QString sessionId;
    QString displayName;
    QString replyMarker;
    QString fileMarker;
    // While this is set, run() deletes the session after a failure.
    bool sessionCreated = false;
    QString stage;
    DesktopCloudSmokeResult result;
    QString fileId;
    // Monotonic, unlike result.startedAt: a change of the wall clock during the run does not move
    // the deadline.
    std::chrono::microseconds startedAt{};
};

Json DesktopCloudSmokeResult::toJson() const
{
    Json document = Json::object();
    document["ok"] = ok;
    document["started_at"] = self_test::timestamp(startedAt).toStdString();
    document["finished_at"] = self_test::timestamp(finishedAt).toStdString();
    document["stage"] = stage.toStdString();
    const auto text = [&document](const char *key, const QString &value) {
        if (!value.isEmpty())
            document[key] = value.toStdString();
    };
    text("session_id", sessionId);
    text("command_id", commandId);
    text("workspace_id", workspaceId);
    text("worker_kind", workerKind);
    text("file_name", fileName);
    // Zero stands for "not known" here and in the quota, so the key is left out instead of showing
    // a false size.
    if (fileSize > 0)
        document["file_size"] = fileSize;
    if (quotaBytes > 0)
        document["quota_bytes"] = quotaBytes;
    text("kernel_type", kernelType);
    text("model_id", modelId);
    text("reasoning_effort", reasoningEffort);
    document["isolated_session_cleaned"] = isolatedSessionCleaned;
    text("error", error);
    return document;
}

QString smokeReasoningEffort(const KernelModelOption &model)
{
    if (model.supportedReasoningEfforts.isEmpty())
        return model.defaultReasoningEffort;
    // The order of this list decides, not the model's own: a model listing "high" and then "low"
    // gets "low". The match is exact, so "Low" would not be found.
    for (const char *effort :
         {"none", "minimal", "light", "low", "medium", "high", "extra_high", "xhigh", "max", "ultra"}) {
        if (model.supportedReasoningEfforts.contains(QLatin1String(effort)))
            return QString::fromLatin1(effort);
    }
    // Reached when the model lists only efforts unknown to the list above; the emptiness check at
    // the top makes first() valid.
    return model.supportedReasoningEfforts.first();
}

DesktopCloudSmokeRunner::DesktopCloudSmokeRunner(DesktopCloudSmokeApi &api, Clock &clock, Options options)
    : m_api(api)
    , m_clock(clock)
    , m_options(std::move(options))
{
}

QString DesktopCloudSmokeRunner::newProbeId(const Clock &clock)
{
    // The product stays below 2,147,483,647, which takes at most six digits in base 36. It keeps
    // two runs that read the same microsecond apart.
    const qint64 random = qint64(secureRandomUnit() * 2'147'483'647.0);
    return QString::number(clock.nowUtc().microsecondsSinceEpoch()) + QLatin1Char('_') + QString::number(random, 36);
}

QCoro::Task<DesktopCloudSmokeResult> DesktopCloudSmokeRunner::run()
{
    Probe probe;
    // One id goes into the session id, the display name and both markers, which ties whatever the
    // cloud returns to this run.
    probe.id = newProbeId(m_clock);
    probe.sessionId = QStringLiteral("session_desktop_cloud_smoke_") + probe.id;
    probe.displayName = QStringLiteral("Tovira desktop cloud smoke ") + probe.id;
    probe.replyMarker = QStringLiteral("KELVRA_DESKTOP_CLOUD_OK_") + probe.id;
    probe.fileMarker = QStringLiteral("KELVRA_DESKTOP_CLOUD_FILE_") + probe.id;
    probe.result.startedAt = m_clock.nowUtc();
    probe.startedAt = m_clock.monotonic();
    probe.result.sessionId = probe.sessionId;
    probe.result.kernelType = AiKernelLabel::wireName(m_options.kernel);

    // C++ does not allow co_await inside a catch handler. The exception is kept here so that the
    // session can be deleted with an awaited call further down.
    std::exception_ptr failure;
    try {
        co_await runStages(probe);
    } catch (...) {
        failure = std::current_exception();
    }

    DesktopCloudSmokeResult result = probe.result;
    if (!failure) {
        result.ok = true;
        result.stage = QStringLiteral("complete");
        // runStages() returns normally only after its own deleteSession() call has succeeded.
        result.isolatedSessionCleaned = true;
        result.finishedAt = m_clock.nowUtc();
        co_return result;
    }

    result.ok = false;
    result.stage = probe.stage;
    // These four describe a passed run and are left out of a failed one. The command id, quota and
    // model stay, as they help to find the cause.
    result.workspaceId.clear();
    result.workerKind.clear();
    result.fileName.clear();
    result.fileSize = 0;
    result.error = self_test::failureText(failure);
    result.isolatedSessionCleaned = true;
    if (probe.sessionCreated) {
        try {
            // This call has its own try block, so a failing delete adds its text after the first
            // error and does not replace it.
            co_await m_api.deleteSession(probe.sessionId);
        } catch (...) {
            result.isolatedSessionCleaned = false;
            result.error += QStringLiteral("; cleanup failed: ") + self_test::failureText(std::current_exception());
        }
    }
    result.finishedAt = m_clock.nowUtc();
    co_return result;
}

// Records the stage before checking the time, so a timeout is reported under the stage that could
// not begin. With a 900 s limit, exactly 900 s still passes; a call already being awaited is not
// cut short.
void DesktopCloudSmokeRunner::enterStage(Probe &probe, const char *stage) const
{
    const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(m_options.deadline);
    probe.stage = QString::fromLatin1(stage);
    if (m_clock.monotonic() - probe.startedAt > limit)
        throw TimeoutError(QStringLiteral("cloud development self-test ran out of time"), limit);
}

// Later stages rest on earlier ones: the model is chosen before the turn that names it, and the
// assignment is read before the session is deleted. The result is filled along the way, so a
// failure keeps what was learned up to then.
QCoro::Task<void> DesktopCloudSmokeRunner::runStages(Probe &probe)
{
    DesktopCloudSmokeResult &result = probe.result;
    const bool codex = m_options.kernel == AiKernel::codex;

    enterStage(probe, "create_session");
    const Json created = co_await m_api.createSession(probe.displayName, probe.sessionId);
    // Points into `created`, which must stay alive and unchanged while the pointer is used.
    const Json *session = json::member(created, "session");
    if (!cloudSmokeFlag(created, "ok") || !session || !session->is_object())
        throw StateError(QStringLiteral("create session response is invalid"));
    // The calls below use the requested id, so a session created under another id would never be
    // the one tested.
    if (json::textForm(*session, "id").trimmed() != probe.sessionId)
        throw StateError(QStringLiteral("created session id does not match the request"));

    enterStage(probe, "bind_cloud_development");
    probe.sessionCreated = true;
    co_await m_api.updateSessionMeta(QStringLiteral("cloud_project"), probe.displayName, probe.sessionId);

    enterStage(probe, "read_cloud_storage");
    const CloudStorageDetails storage = co_await m_api.getCloudStorageDetails(probe.sessionId);
    const qint64 quota = json::integerLenient(storage.storage.json(), "quota_bytes").value_or(0);
    result.quotaBytes = quota < 1 ? kDefaultCloudQuotaBytes : quota;

    if (codex) {
        enterStage(probe, "select_codex_model");
        const AccountAgentDefaultState defaults = co_await m_api.getAccountAgentDefault();
        const std::optional<RemoteKernelCatalog> &catalog = defaults.codexCatalog;
        if (!catalog || !catalog->isSignedIn() || catalog->catalog.isEmpty())
            throw StateError(QStringLiteral("signed-in Codex desktop catalog is unavailable"));
        // The catalog's first model is the fallback when none is marked as default; the check
        // above makes first() valid. The pointer looks into `defaults`, which lives to the end of
        // this block.
        const KernelModelOption *chosen = &catalog->catalog.first();
        for (const KernelModelOption &option : catalog->catalog) {
            if (option.isDefault) {
                chosen = &option;
                break;
            }
        }
        result.modelId = chosen->id;
        result.reasoningEffort = smokeReasoningEffort(*chosen);
        co_await m_api.updateSessionAgentProfile(AiKernel::codex, result.modelId, QStringLiteral("codex"),
                                                 result.reasoningEffort, probe.sessionId);
    }

    enterStage(probe, codex ? "dispatch_codex_turn" : "dispatch_opencode_turn");
    Json params = Json::object();
    params["text"] = smokePrompt(probe.fileMarker, probe.replyMarker).toStdString();
    params["kernel_type"] = result.kernelType.toStdString();
    params["model_source"] = codex ? "codex" : "kelvra";
    // Filled only in the Codex branch. For another kernel the command carries neither a model nor
    // an effort.
    if (!result.modelId.isEmpty())
        params["model_id"] = result.modelId.toStdString();
    if (!result.reasoningEffort.isEmpty())
        params["reasoning_effort"] = result.reasoningEffort.toStdString();
    // The text and the client message id are made once and used for both sends, so the second is
    // an exact repeat of the first.
    const QString paramsJson = json::dumpText(params);
    const QString clientMessageId = m_options.clientMessageId(probe.sessionId);
    const Json sent = co_await m_api.sendCommand(probe.sessionId, QStringLiteral("reply"), paramsJson, clientMessageId);
    if (!cloudSmokeFlag(sent, "success"))
        throw StateError(cloudSmokeAnswerError(sent, QStringLiteral("command dispatch failed")));
    result.commandId = json::textForm(sent, "command_id").trimmed();
    if (result.commandId.isEmpty())
        throw StateError(QStringLiteral("command id is missing"));

    enterStage(probe, "verify_command_idempotency");
    const Json again = co_await m_api.sendCommand(probe.sessionId, QStringLiteral("reply"), paramsJson, clientMessageId);
    // Success alone proves nothing here: a cloud that started a second turn would also report it.
    // The answer must say it was a duplicate and name the first command.
    if (!cloudSmokeFlag(again, "success") || !cloudSmokeFlag(again, "deduplicated")
        || json::textForm(again, "command_id").trimmed() != result.commandId)
        throw StateError(QStringLiteral("duplicate command was not deduplicated"));

    enterStage(probe, "wait_for_opencode_reply_and_file");
    co_await waitForReplyAndFile(probe);

    enterStage(probe, "download_returned_file");
    const QByteArray bytes = co_await m_api.downloadFile(probe.fileId, probe.sessionId);
    // Checked on the raw bytes, because QString::fromUtf8 replaces invalid sequences instead of
    // failing and the marker could still be found in a damaged file.
    if (!json::isWellFormedUtf8(std::string_view(bytes.constData(), size_t(bytes.size()))))
        throw FormatError(QStringLiteral("returned file is not UTF-8"));
    if (!QString::fromUtf8(bytes).contains(probe.fileMarker))
        throw StateError(QStringLiteral("returned file content does not contain the marker"));

    enterStage(probe, "verify_cloud_assignment");
    const QList<JsonObject> sessions = co_await m_api.getSessions();
    const JsonObject *entry = nullptr;
    for (const JsonObject &candidate : sessions) {
        if (json::textForm(candidate.json(), "id") == probe.sessionId) {
            entry = &candidate;
            break;
        }
    }
    if (!entry)
        throw StateError(QStringLiteral("test session disappeared before verification"));
    if (json::textForm(entry->json(), "binding_type") != QLatin1String("cloud_project")
        || json::textForm(entry->json(), "assigned_worker_kind") != QLatin1String("cloud_vm"))
        throw StateError(QStringLiteral("session was not assigned to a cloud VM"));
    const QString workspaceId = json::textForm(entry->json(), "workspace_id").trimmed();
    if (workspaceId.isEmpty())
        throw StateError(QStringLiteral("cloud workspace id is missing"));

    enterStage(probe, "cleanup_session");
    // Deleting is a stage of its own, so a failure here fails the test. The flag below is then
    // still set, and run() tries the delete once more.
    co_await m_api.deleteSession(probe.sessionId);
    probe.sessionCreated = false;

    // Filled last, once nothing more is awaited, from values read before the session was deleted.
    result.workspaceId = workspaceId;
    result.workerKind = QStringLiteral("cloud_vm");
    result.fileName = QString::fromLatin1(kSmokeFileName);
    result.fileSize = bytes.size();
}

// Polls until one read or several together have shown both the reply and the file. The wait has
// its own timeout, counted from here and separate from the whole run's deadline.
QCoro::Task<void> DesktopCloudSmokeRunner::waitForReplyAndFile(Probe &probe)
{
    const auto deadline = m_clock.monotonic() + std::chrono::duration_cast<std::chrono::microseconds>(m_options.timeout);
    // Kept across reads, like probe.fileId: the reply and the file may arrive in either order and
    // on different polls.
    bool replySeen = false;
    while (true) {
        const Json page = co_await m_api.getMessagesRaw(probe.sessionId);
        const Json *messages = json::member(page, "messages");
        if (!messages || !messages->is_array())
            throw StateError(cloudSmokeAnswerError(page, QStringLiteral("messages response is invalid")));
        for (const Json &item : *messages) {
            if (!item.is_object())
                continue;
            const PushMessage message = PushMessage::fromJson(item, m_clock);
            // Messages of the session that belong to another command do not count, not even their
            // stream errors.
            if (message.conversationId != probe.result.commandId)
                continue;
            // Ends the wait at once, since waiting on would only replace the real cause with a
            // timeout.
            if (message.msgType == QLatin1String("stream_error")) {
                const QString text = message.content.trimmed();
                throw StateError(text.isEmpty() ? QStringLiteral("OpenCode stream stopped with an empty error") : text);
            }
            // The prompt holds the marker too, so the sender is checked to keep a copy of it from
            // passing as the reply. Text around the marker is tolerated.
            if (message.sender == QLatin1String("pc") && message.msgType == QLatin1String("text")
                && message.content.trimmed().contains(probe.replyMarker))
                replySeen = true;
            // A later match overwrites an earlier one, so the last matching file listed is the one
            // downloaded.
            if (message.msgType == QLatin1String("file") && !message.fileId.isEmpty()
                && message.fileName == QLatin1String(kSmokeFileName))
                probe.fileId = message.fileId;
        }
        if (replySeen && !probe.fileId.isEmpty())
            co_return;
        // Checked after the read, so even a zero timeout gets one. With the defaults and instant
        // answers the reads fall at 0, 2, 4 and so on up to 600 s, 301 in all.
        if (m_clock.monotonic() >= deadline) {
            const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(m_options.timeout);
            // When both are missing, the error names the reply.
            throw TimeoutError(replySeen ? QStringLiteral("OpenCode returned no test file")
                                         : QStringLiteral("OpenCode final reply was not received"),
                               waited);
        }
        co_await m_clock.sleep(m_options.pollInterval);
    }
}
