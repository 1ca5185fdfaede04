/*
 * Drives the self-test runner against an in-memory cloud and a virtual clock, so a run needs
 * neither a network nor real waiting. A test sets the knobs of the scripted cloud, then the
 * fixture's run() starts the runner as a task and moves the clock on until that task ends. The
 * cloud answers from its knobs and logs the calls, and the test compares both the result and the
 * log. Cloud and clock belong to the fixture and outlive a run, so a test that runs twice puts a
 * fresh cloud in place between the runs to reset its knobs, log and counters.
 */
#include "services/self_test/desktop_cloud_smoke_runner.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "services/self_test/desktop_cloud_smoke_api.h"
#include "support/event_loop.h"

#include <QtCore/QCoreApplication>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// A cloud that answers the self-test's calls as a script says and records
// what it was asked.
class ScriptedCloudSmokeApi final : public DesktopCloudSmokeApi {
public:
    // Knobs of the script.
    bool createdIdMatches = true;
    // Read from the second send on; the first answer reports deduplicated as false whatever is set
    // here.
    bool deduplicates = true;
    // The message page (counted from 0) on which the reply and the file
    // first appear; -1: never.
    int replyPage = 0;
    int filePage = 0;
    // When set, this is the whole answer to every poll, and the reply, file and stream error knobs
    // have no effect.
    std::optional<Json> brokenPage;
    // Null means no stream error. A blank but non-null text still adds a stream_error message,
    // which is how the empty error case is scripted.
    QString streamError;
    QString assignedWorkerKind = QStringLiteral("cloud_vm");
    bool deleteFails = false;
    AccountAgentDefaultState defaults;

    // Creation, binding, sends, downloads and deletion are logged in the order they arrive. Polls
    // and session listings are not, so a test can ask for the deletion to be the last entry.
    QStringList calls;
    // The part of the session id after its fixed prefix. It is set by createSession, which has to
    // come first, because the listed session and the markers in the reply and the file are built
    // from it.
    QString probeId;
    QString savedModel;
    QString savedEffort;
    // Each send overwrites this, so after a run it holds the parameters of the last one.
    Json sentParams;

    QCoro::Task<Json> createSession(QString, QString sessionId) override
    {
        calls << QStringLiteral("create");
        probeId = sessionId.mid(QStringLiteral("session_desktop_cloud_smoke_").size());
        // The extra letter makes the answer name a session that was not asked for, which the
        // runner must refuse.
        const QString id = createdIdMatches ? sessionId : sessionId + QStringLiteral("x");
        co_return Json{{"ok", true}, {"session", {{"id", id.toStdString()}}}};
    }
    QCoro::Task<void> updateSessionMeta(QString bindingType, QString, QString) override
    {
        calls << QStringLiteral("bind:") + bindingType;
        co_return;
    }
    QCoro::Task<CloudStorageDetails> getCloudStorageDetails(QString) override
    {
        co_return CloudStorageDetails::fromJson(Json{{"quota_bytes", 1024}});
    }
    QCoro::Task<AccountAgentDefaultState> getAccountAgentDefault() override { co_return defaults; }
    QCoro::Task<void> updateSessionAgentProfile(AiKernel, QString modelId, QString, QString effort, QString) override
    {
        savedModel = modelId;
        savedEffort = effort;
        co_return;
    }
    QCoro::Task<Json> sendCommand(QString, QString, QString paramsJson, QString clientMessageId) override
    {
        calls << QStringLiteral("send:") + clientMessageId;
        // The parse result is dereferenced directly, so the parameters have to be valid JSON.
        sentParams = *json::parse(paramsJson);
        // The first send makes the counter 1 and counts as new; the second makes it 2 and counts
        // as a repeat. Both get the command id cmd_1.
        const bool again = ++m_sends > 1;
        co_return Json{{"success", true}, {"command_id", "cmd_1"}, {"deduplicated", again && deduplicates}};
    }
    QCoro::Task<QList<JsonObject>> getSessions() override
    {
        // The unrelated session comes first and has no worker kind or workspace, so ws_9 is found
        // only by looking the probe up by its id.
        co_return QList<JsonObject>{
            JsonObject(Json{{"id", "other"}}),
            JsonObject(Json{{"id", QString(QStringLiteral("session_desktop_cloud_smoke_") + probeId).toStdString()},
                            {"binding_type", "cloud_project"},
                            {"assigned_worker_kind", assignedWorkerKind.toStdString()},
                            {"workspace_id", "ws_9"}})};
    }
    QCoro::Task<QByteArray> downloadFile(QString fileId, QString) override
    {
        calls << QStringLiteral("download:") + fileId;
        co_return QString(QStringLiteral("file with KELVRA_DESKTOP_CLOUD_FILE_") + probeId).toUtf8();
    }
    QCoro::Task<void> deleteSession(QString) override
    {
        // Logged before the possible throw, so the log shows an attempted deletion even when it
        // fails.
        calls << QStringLiteral("delete");
        if (deleteFails)
            throw HttpError(500, QStringLiteral("delete refused for Bearer secret-token"));
        co_return;
    }
    QCoro::Task<Json> getMessagesRaw(QString) override
    {
        // Counts polls from 0. With replyPage 0 and filePage 2, polls 0 and 1 bring the reply
        // alone and poll 2 brings the reply and the file.
        const int page = m_pages++;
        if (brokenPage)
            co_return *brokenPage;
        Json messages = Json::array();
        // A message of another command is never taken for the probe's.
        messages.push_back(message("other_cmd", "pc", "text", QStringLiteral("KELVRA_DESKTOP_CLOUD_OK_") + probeId));
        if (!streamError.isNull())
            messages.push_back(message("cmd_1", "pc", "stream_error", streamError));
        // The marker stands between other text and blanks, so a runner that compared the whole
        // content with it would miss the reply.
        if (replyPage >= 0 && page >= replyPage)
            messages.push_back(message("cmd_1", "pc", "text", QStringLiteral("  done KELVRA_DESKTOP_CLOUD_OK_") + probeId + QStringLiteral(" ")));
        if (filePage >= 0 && page >= filePage) {
            Json file = message("cmd_1", "pc", "file", QString());
            file["file_id"] = "file_1";
            file["file_name"] = "desktop-cloud-smoke.txt";
            messages.push_back(file);
        }
        co_return Json{{"messages", messages}};
    }

private:
    // The id is the command followed by the type, such as cmd_1text, so a message keeps its id
    // when later pages repeat it.
    static Json message(const char *command, const char *sender, const char *type, const QString &content)
    {
        return Json{{"id", std::string(command) + type},
                    {"conversation_id", command},
                    {"sender", sender},
                    {"msg_type", type},
                    {"content", content.toStdString()}};
    }

    int m_sends = 0;
    int m_pages = 0;
};

class DesktopCloudSmokeRunnerTest : public ::testing::Test {
protected:
    DesktopCloudSmokeResult run(AiKernel kernel = AiKernel::kelvra)
    {
        DesktopCloudSmokeRunner::Options options;
        options.kernel = kernel;
        // Depends on the session id alone, so both sends of one run can be expected to carry the
        // same id.
        options.clientMessageId = [](const QString &sessionId) { return QStringLiteral("mobile_") + sessionId; };
        DesktopCloudSmokeRunner runner(api, clock, std::move(options));
        auto outcome = startTask(runner.run());
        // The runner polls on the virtual clock: move it on until it ends.
        for (int step = 0; step < 1000 && !outcome->done; ++step) {
            // Pending work runs before the clock moves, and done is checked again so that time
            // stands still once the task has ended. The loop allows at most 1000 virtual seconds,
            // which keeps a runner that never finishes from hanging the test.
            QCoreApplication::processEvents();
            if (!outcome->done)
                clock.advance(1s);
        }
        EXPECT_TRUE(outcome->done);
        // A task without a value yields a default result, so the caller's own checks fail instead
        // of reading a value that is not there.
        return outcome->value.value_or(DesktopCloudSmokeResult{});
    }

    VirtualClock clock;
    ScriptedCloudSmokeApi api;
};

TEST_F(DesktopCloudSmokeRunnerTest, ReplyAndFileOnDifferentPagesCompleteAndTheProbeIsDeleted)
{
    api.replyPage = 0;
    api.filePage = 2;
    const DesktopCloudSmokeResult result = run();

    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(result.stage, "complete");
    EXPECT_EQ(result.workspaceId, "ws_9");
    EXPECT_EQ(result.workerKind, "cloud_vm");
    EXPECT_EQ(result.fileName, "desktop-cloud-smoke.txt");
    EXPECT_GT(result.fileSize, 0);
    EXPECT_EQ(result.quotaBytes, 1024);
    EXPECT_TRUE(result.isolatedSessionCleaned);
    // The command is sent twice on purpose: the repeat under the same client message id is the
    // idempotency check.
    EXPECT_EQ(api.calls.filter(QStringLiteral("send:")).size(), 2);
    EXPECT_EQ(api.calls.filter(QStringLiteral("send:")).first(), api.calls.filter(QStringLiteral("send:")).last());
    EXPECT_TRUE(api.calls.contains(QStringLiteral("bind:cloud_project")));
    EXPECT_TRUE(api.calls.contains(QStringLiteral("download:file_1")));
    EXPECT_EQ(api.calls.last(), "delete");
    // The text is compared with itself, so its wording is left open. What is pinned is the set of
    // keys: this kernel sends no model id or effort.
    EXPECT_EQ(api.sentParams, (Json{{"text", api.sentParams["text"]}, {"kernel_type", "kelvra"}, {"model_source", "kelvra"}}));

    const Json document = result.toJson();
    QStringList keys;
    for (const auto &[key, value] : document.items())
        keys << QString::fromStdString(key);
    // Order matters here as well as presence, and a successful document has no error key.
    EXPECT_EQ(keys, (QStringList{"ok", "started_at", "finished_at", "stage", "session_id", "command_id", "workspace_id",
                                 "worker_kind", "file_name", "file_size", "quota_bytes", "kernel_type",
                                 "isolated_session_cleaned"}));
}

// The flags deleted and cleaned are separate: the first says whether a deletion was attempted, the
// second what the result reports. With a wrong created id nothing is deleted yet cleaned is true;
// with a refused deletion it is the other way round.
struct SmokeFailureCase {
    const char *name;
    std::function<void(ScriptedCloudSmokeApi &)> script;
    const char *stage;
    const char *error;
    bool deleted;
    bool cleaned;
};

class DesktopCloudSmokeFailures : public DesktopCloudSmokeRunnerTest,
                                  public ::testing::WithParamInterface<SmokeFailureCase> {};

TEST_P(DesktopCloudSmokeFailures, EndInTheirStageAndDeleteTheProbeOnceItExists)
{
    GetParam().script(api);
    const DesktopCloudSmokeResult result = run();

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.stage, GetParam().stage);
    EXPECT_EQ(result.error, GetParam().error);
    EXPECT_EQ(api.calls.contains(QStringLiteral("delete")), GetParam().deleted);
    EXPECT_EQ(result.isolatedSessionCleaned, GetParam().cleaned);
    // This holds even for the case bound to a desktop, where the session list did supply ws_9: a
    // failed run reports no workspace, and its document leaves the key out.
    EXPECT_TRUE(result.workspaceId.isEmpty());
    EXPECT_TRUE(result.fileName.isEmpty());
    EXPECT_FALSE(result.toJson().contains("workspace_id"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopCloudSmokeFailures,
    ::testing::Values(
        SmokeFailureCase{"createdIdDiffers", [](ScriptedCloudSmokeApi &api) { api.createdIdMatches = false; },
                         "create_session", "Bad state: created session id does not match the request", false, true},
        SmokeFailureCase{"notDeduplicated", [](ScriptedCloudSmokeApi &api) { api.deduplicates = false; },
                         "verify_command_idempotency", "Bad state: duplicate command was not deduplicated", true, true},
        SmokeFailureCase{"pageWithoutList",
                         [](ScriptedCloudSmokeApi &api) { api.brokenPage = Json{{"error", "session busy"}}; },
                         "wait_for_opencode_reply_and_file", "Bad state: session busy", true, true},
        SmokeFailureCase{"pageWithoutListOrError", [](ScriptedCloudSmokeApi &api) { api.brokenPage = Json::object(); },
                         "wait_for_opencode_reply_and_file", "Bad state: messages response is invalid", true, true},
        SmokeFailureCase{"emptyStreamError", [](ScriptedCloudSmokeApi &api) { api.streamError = QStringLiteral(" "); },
                         "wait_for_opencode_reply_and_file",
                         "Bad state: OpenCode stream stopped with an empty error", true, true},
        SmokeFailureCase{"boundToADesktop",
                         [](ScriptedCloudSmokeApi &api) { api.assignedWorkerKind = QStringLiteral("local_desktop"); },
                         "verify_cloud_assignment", "Bad state: session was not assigned to a cloud VM", true, true},
        SmokeFailureCase{"deleteFailsAfterAFailure",
                         [](ScriptedCloudSmokeApi &api) {
                             // Two failures in one run: the stage and text of the first are kept,
                             // the clean-up error is appended to them, and the token after Bearer
                             // is masked.
                             api.deduplicates = false;
                             api.deleteFails = true;
                         },
                         "verify_command_idempotency",
                         "Bad state: duplicate command was not deduplicated; cleanup failed: delete "
                         "refused for Bearer [redacted]",
                         true, false}),
    [](const ::testing::TestParamInfo<SmokeFailureCase> &info) { return std::string(info.param.name); });

TEST_F(DesktopCloudSmokeRunnerTest, WaitEndsAfterTheTimeOutWithWhatWasMissing)
{
    api.replyPage = 0;
    api.filePage = -1;
    DesktopCloudSmokeResult result = run();
    EXPECT_EQ(result.stage, "wait_for_opencode_reply_and_file");
    EXPECT_TRUE(result.error.contains("OpenCode returned no test file")) << result.error.toStdString();

    // Also sets the send and poll counters back to 0. The file is now there from the first page,
    // so the missing reply is all that can end the wait.
    api = ScriptedCloudSmokeApi();
    api.replyPage = -1;
    result = run();
    EXPECT_TRUE(result.error.contains("OpenCode final reply was not received")) << result.error.toStdString();
    EXPECT_TRUE(result.isolatedSessionCleaned);
}

TEST_F(DesktopCloudSmokeRunnerTest, CodexTurnTakesTheCatalogueDefaultAndItsLightestEffort)
{
    RemoteKernelCatalog catalog;
    catalog.authState = QStringLiteral("logged_in");
    // The default model is second and its efforts run from heavy to light, so taking the first
    // entry of either list would give "first" or "high" instead of "chosen" and "low".
    catalog.catalog = {KernelModelOption{.id = "first", .supportedReasoningEfforts = {"high"}},
                       KernelModelOption{.id = "chosen", .supportedReasoningEfforts = {"high", "medium", "low"},
                                         .isDefault = true}};
    api.defaults.codexCatalog = catalog;
    const DesktopCloudSmokeResult result = run(AiKernel::codex);

    EXPECT_TRUE(result.ok) << result.error.toStdString();
    EXPECT_EQ(api.savedModel, "chosen");
    EXPECT_EQ(api.savedEffort, "low");
    EXPECT_EQ(api.sentParams["model_source"], "codex");
    EXPECT_EQ(api.sentParams["model_id"], "chosen");
    EXPECT_EQ(api.sentParams["reasoning_effort"], "low");
    EXPECT_EQ(result.toJson()["kernel_type"], "codex");

    api = ScriptedCloudSmokeApi();
    // The models stay listed and only the sign-in state changes, which shows that a filled
    // catalogue is not enough by itself.
    catalog.authState = QStringLiteral("logged_out");
    api.defaults.codexCatalog = catalog;
    const DesktopCloudSmokeResult signedOut = run(AiKernel::codex);
    EXPECT_EQ(signedOut.stage, "select_codex_model");
    EXPECT_EQ(signedOut.error, "Bad state: signed-in Codex desktop catalog is unavailable");
}

// With no supported efforts the model's default is used. Otherwise rank decides over position, so
// xhigh wins over max although it is listed second. When no name is known, as with turbo and eco,
// the first one is taken.
TEST(SmokeReasoningEffortTest, TakesTheLightestKnownEffortElseTheFirst)
{
    const auto effort = [](QStringList supported, QString fallback = {}) {
        return smokeReasoningEffort(
            KernelModelOption{.defaultReasoningEffort = fallback, .supportedReasoningEfforts = supported});
    };
    EXPECT_EQ(effort({}, "medium"), "medium");
    EXPECT_EQ(effort({"low", "medium", "high"}), "low");
    EXPECT_EQ(effort({"max", "xhigh"}), "xhigh");
    EXPECT_EQ(effort({"turbo", "eco"}), "turbo");
}

} // namespace
