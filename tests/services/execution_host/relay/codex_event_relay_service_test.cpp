#include "services/execution_host/relay/codex_event_relay_service.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/sha256.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/kernel_recorder.h"
#include "support/scripted_agent_kernel.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

using RelayKind = KernelEventKind;

const QString kRelaySession = QStringLiteral("s1");

// One scripted event: kind, turn, item, text, status and phase.
struct Ev {
    RelayKind kind;
    const char *turn;
    const char *item;
    const char *text;
    const char *status = "";
    const char *phase = "";
};

struct Sinks {
    bool liveMirror = false;
    bool mirrorFinal = false;
    bool remote = false;
    bool archive = false;
};

class RelayHarness {
public:
    explicit RelayHarness(Sinks sinks = {})
        : log(Clock::system(), {}, dir.path())
    {
        recorder.listenTo(kernel, log);
        CodexEventRelayService::Options options;
        options.liveMirror = sinks.liveMirror;
        options.mirrorFinalToCloud = sinks.mirrorFinal;
        options.diagnostics = &log;
        if (sinks.remote)
            options.remoteMessageSink = [this](PushMessage message) -> QCoro::Task<void> {
                remote.append(message);
                co_return;
            };
        if (sinks.archive)
            options.replyArchiveSink = [this](ReplyArchiveEntry entry)
                -> QCoro::Task<std::optional<ReplyArchiveRecord>> {
                archived.append(entry);
                co_return ReplyArchiveRecord{};
            };
        relay = std::make_unique<CodexEventRelayService>(
            kRelaySession, kernel,
            [this](PushMessage message) -> QCoro::Task<void> {
                if (failLocal && failLocal(message))
                    throw StateError(QStringLiteral("window gone"));
                local.append(message);
                co_return;
            },
            std::move(options));
        waitForTask(relay->start());
    }

    void send(const std::vector<Ev> &events)
    {
        for (const Ev &e : events) {
            KernelEvent::Details details{.threadId = QStringLiteral("th"),
                                         .itemId = q(e.item),
                                         .text = q(e.text),
                                         .status = q(e.status),
                                         .data = {}};
            if (*e.phase) {
                Json data = Json::object();
                data["phase"] = e.phase;
                details.data = JsonObject(data);
            }
            kernel.publish(kernel.event(e.kind, kRelaySession, q(e.turn), details));
        }
        waitForTask(relay->flush());
    }

    QList<Json> failures() const
    {
        QList<Json> found;
        for (const Json &record : recorder.recordsOf("relay_event_failed"))
            found.append(record);
        return found;
    }

    TempDir dir;
    AgentDiagnosticLogService log;
    ScriptedAgentKernel kernel;
    KernelRecorder recorder;
    std::unique_ptr<CodexEventRelayService> relay;
    std::function<bool(const PushMessage &)> failLocal;
    QList<PushMessage> local;
    QList<PushMessage> remote;
    QList<ReplyArchiveEntry> archived;
};

// "<msg_type> <command_name> <stream_id> final=<0|1> [<content>]"
QString relaySummary(const PushMessage &m)
{
    return m.msgType + u' ' + m.commandName + u' ' + m.streamId + QStringLiteral(" final=")
           + QString::number(int(m.isFinal)) + QStringLiteral(" [") + m.content + u']';
}

QStringList relaySummaries(const QList<PushMessage> &messages)
{
    QStringList lines;
    for (const PushMessage &m : messages)
        lines.append(relaySummary(m));
    return lines;
}

struct EventTableCase {
    const char *name;
    std::vector<Ev> events;
    std::vector<const char *> local;
};

class RelayEventTable : public ::testing::TestWithParam<EventTableCase> {};

TEST_P(RelayEventTable, TurnsEventsIntoLocalMessages)
{
    RelayHarness harness;
    harness.send(GetParam().events);
    QStringList expected;
    for (const char *line : GetParam().local)
        expected.append(q(line));
    EXPECT_EQ(relaySummaries(harness.local), expected);
    EXPECT_TRUE(harness.failures().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayEventTable,
    ::testing::Values(
        EventTableCase{"CommentaryWithCapitalsIsAnActivity",
                       {{RelayKind::agentMessage, "t1", "i1", " Looking around ", "", " Commentary "},
                        {RelayKind::turnCompleted, "t1", "", "", "completed"}},
                       {"status codex.commentary codex_i1 final=1 [Looking around]"}},
        EventTableCase{"CommandOutputGetsALineFeedAndCompletesFromPendingContent",
                       {{RelayKind::commandOutput, "t1", "c1", "line one"},
                        {RelayKind::commandOutput, "t1", "c1", "line two"},
                        {RelayKind::commandCompleted, "t1", "c1", "", "completed"}},
                       {"stream codex.command_output codex_activity_th_t1_c1 final=0 [line one]",
                        "stream codex.command_output codex_activity_th_t1_c1 final=0 [\nline two]",
                        "status codex.command_completed codex_activity_th_t1_c1 final=1 [line one\nline two]"}},
        EventTableCase{"PlanSnapshotReplacesThePlan",
                       {{RelayKind::planDelta, "t1", "", "step A"},
                        {RelayKind::planDelta, "t1", "", "step B", "snapshot"},
                        {RelayKind::turnCompleted, "t1", "", "", "completed"}},
                       {"stream codex.plan codex_activity_th_t1_plan final=0 [step A]",
                        "stream codex.plan codex_activity_th_t1_plan final=0 [step B]",
                        "status codex.plan codex_activity_th_t1_plan final=1 [step B]"}},
        EventTableCase{"ACommandThatNeverCompletesIsFinalizedAtTurnEnd",
                       {{RelayKind::commandStarted, "t1", "c1", "ls"},
                        {RelayKind::commandOutput, "t1", "c1", "a.txt\n"},
                        {RelayKind::turnCompleted, "t1", "", "", "interrupted"}},
                       {"stream codex.command_started codex_activity_th_t1_c1 final=0 [ls]",
                        "stream codex.command_output codex_activity_th_t1_c1 final=0 [\na.txt\n]",
                        "status codex.command_completed codex_activity_th_t1_c1 final=1 [ls\na.txt]"}},
        EventTableCase{"RetryingErrorIsALiveLineAndLeavesActivitiesAlone",
                       {{RelayKind::reasoningDelta, "t1", "r1", "thinking"},
                        {RelayKind::error, "t1", "", "Reconnecting 1/5", "retrying"},
                        {RelayKind::reasoningDelta, "t1", "r1", "done", "completed"}},
                       {"stream codex.reasoning codex_activity_th_t1_r1 final=0 [thinking]",
                        "stream codex codex_t1 final=0 [Reconnecting 1/5]",
                        "status codex.reasoning codex_activity_th_t1_r1 final=1 [done]"}},
        EventTableCase{"FailedErrorComesBeforeTheActivitiesItFinalizes",
                       {{RelayKind::toolStarted, "t1", "x1", "search"},
                        {RelayKind::error, "t1", "", " model refused ", "failed"}},
                       {"stream codex.tool_started codex_activity_th_t1_x1 final=0 [search]",
                        "status codex.tool_completed codex_activity_th_t1_x1 final=1 [search]",
                        "stream_error codex codex_t1 final=1 [model refused]"}},
        EventTableCase{"BlankErrorsAndEmptyTextsChangeNothing",
                       {{RelayKind::error, "t1", "", "  ", "failed"},
                        {RelayKind::agentDelta, "t1", "i1", ""},
                        {RelayKind::agentMessage, "t1", "i1", "   "},
                        {RelayKind::commandStarted, "t1", "c1", " "},
                        {RelayKind::diffUpdated, "t1", "", "diff"},
                        {RelayKind::turnStarted, "t1", "", ""}},
                       {}},
        EventTableCase{"FileChangeAndApproval",
                       {{RelayKind::fileChange, "t1", "f1", "edit a.cpp"},
                        {RelayKind::fileChange, "t1", "f1", "", "declined"},
                        {RelayKind::approvalRequired, "t1", "p1", "Run rm?"}},
                       {"stream codex.file_change codex_activity_th_t1_f1 final=0 [edit a.cpp]",
                        "status codex.file_change codex_activity_th_t1_f1 final=1 [edit a.cpp]",
                        "status codex.approval codex_activity_th_t1_p1 final=1 [Run rm?]"}}),
    [](const ::testing::TestParamInfo<EventTableCase> &info) { return std::string(info.param.name); });

TEST(CodexEventRelayServiceTest, DeltasShareTheirStreamAndNumberTheirSequence)
{
    RelayHarness harness;
    harness.send({{RelayKind::agentDelta, "t1", "i1", "Hel"}, {RelayKind::agentDelta, "t1", "i1", "lo"}});
    ASSERT_EQ(harness.local.size(), 2);
    const PushMessage &first = harness.local[0];
    const PushMessage &second = harness.local[1];
    EXPECT_EQ(first.id, q("codex_text_t1_i1_1700000000000000_0"));
    EXPECT_EQ(first.streamId, q("codex_i1"));
    EXPECT_EQ(second.streamId, q("codex_i1"));
    EXPECT_EQ(first.metadata.json()["turn_seq"], 0);
    EXPECT_EQ(second.metadata.json()["turn_seq"], 1);
    EXPECT_EQ(first.chunkIndex, 1);
    EXPECT_EQ(second.delta, q("lo"));
    EXPECT_EQ(first.metadata.json()["origin_worker_id"], "local_codex_runtime");
    EXPECT_EQ(first.metadata.json()["codex_event_kind"], "agentDelta");
    EXPECT_TRUE(harness.remote.isEmpty());
    EXPECT_TRUE(harness.failures().isEmpty());
}

TEST(CodexEventRelayServiceTest, OnlyTheSessionsOwnEventsAreHandled)
{
    RelayHarness harness;
    harness.kernel.publish(harness.kernel.event(RelayKind::agentDelta, QStringLiteral("other"), QStringLiteral("t1"),
                                                {.itemId = QStringLiteral("i1"), .text = QStringLiteral("x")}));
    harness.send({{RelayKind::agentDelta, "t1", "i1", "mine"}});
    EXPECT_EQ(relaySummaries(harness.local), QStringList{q("stream codex.text codex_i1 final=0 [mine]")});
}

TEST(CodexEventRelayServiceTest, AFailedEventIsRecordedAndTheNextOneStillRuns)
{
    RelayHarness harness;
    harness.failLocal = [](const PushMessage &m) { return m.content == u"boom"; };
    harness.send({{RelayKind::agentDelta, "t1", "i1", "boom"}, {RelayKind::agentDelta, "t1", "i1", "after"}});
    EXPECT_EQ(relaySummaries(harness.local), QStringList{q("stream codex.text codex_i1 final=0 [after]")});
    const QList<Json> failures = harness.failures();
    ASSERT_EQ(failures.size(), 1);
    EXPECT_EQ(failures[0]["component"], "execution_host");
    EXPECT_EQ(failures[0]["fields"]["error"], "window gone");
    EXPECT_EQ(failures[0]["turn_id"], "t1");
}

TEST(CodexEventRelayServiceTest, ActivityContentKeepsItsNewestUnitsWithoutSplittingAPair)
{
    RelayHarness harness;
    // A pair straddles the cut: keeping 65,536 units would start on its low
    // half.
    const QString pair = QString::fromUtf8("😀");
    const QString head = QString(10, u'a') + pair;
    const QString tail(CodexEventRelayService::kMaxActivityContent - 1, u'b');
    harness.send({{RelayKind::commandOutput, "t1", "c1", ""}});
    harness.kernel.publish(harness.kernel.event(RelayKind::commandOutput, kRelaySession, QStringLiteral("t1"),
                                                {.threadId = QStringLiteral("th"),
                                                 .itemId = QStringLiteral("c1"),
                                                 .text = head + tail}));
    harness.send({{RelayKind::commandCompleted, "t1", "c1", ""}});
    ASSERT_EQ(harness.local.size(), 2);
    EXPECT_EQ(harness.local[1].content, tail);
}

// ---- Final replies ----------------------------------------------------------

struct FinalCase {
    const char *name;
    Sinks sinks;
    std::vector<Ev> events;
    const char *finalText;
    int archives;
    int snapshots;
};

class RelayFinalReply : public ::testing::TestWithParam<FinalCase> {};

TEST_P(RelayFinalReply, JoinsRecordsArchivesAndMirrors)
{
    const FinalCase &c = GetParam();
    RelayHarness harness(c.sinks);
    harness.send(c.events);
    EXPECT_EQ(harness.relay->takeCompletedFinalText(QStringLiteral(" t1 ")), q(c.finalText));
    EXPECT_EQ(harness.relay->takeCompletedFinalText(QStringLiteral("t1")), QString());
    EXPECT_EQ(harness.archived.size(), c.archives);
    for (const ReplyArchiveEntry &entry : harness.archived) {
        EXPECT_EQ(entry.text, q(c.finalText));
        EXPECT_EQ(entry.sessionId, kRelaySession);
        EXPECT_EQ(entry.turnId, q("t1"));
    }
    int snapshots = 0;
    for (const PushMessage &m : harness.remote) {
        if (!m.metadata.json().contains("final_snapshot"))
            continue;
        ++snapshots;
        EXPECT_EQ(m.content, q(c.finalText));
        EXPECT_EQ(m.metadata.json()["final_content_sha256"], sha256Hex(m.content.toUtf8()).toStdString());
        EXPECT_NO_THROW(PushMessage::fromJson(m.toJson()));
    }
    EXPECT_EQ(snapshots, c.snapshots);
    EXPECT_TRUE(harness.failures().isEmpty());
}

const Ev kCompleted{RelayKind::turnCompleted, "t1", "", "", "completed"};

INSTANTIATE_TEST_SUITE_P(
    Cases, RelayFinalReply,
    ::testing::Values(
        FinalCase{"TwoItemsJoinedWithABlankLine",
                  {.archive = true},
                  {{RelayKind::agentMessage, "t1", "a", " First. "}, {RelayKind::agentMessage, "t1", "b", "Second."}, kCompleted},
                  "First.\n\nSecond.",
                  1,
                  0},
        FinalCase{"TheSameItemTwiceCountsOnce",
                  {.remote = true},
                  {{RelayKind::agentMessage, "t1", "a", "Once."}, {RelayKind::agentMessage, "t1", "a", "Once."}, kCompleted},
                  "Once.",
                  0,
                  1},
        FinalCase{"DeltaOnlyItemIsPromoted",
                  {.archive = true},
                  {{RelayKind::agentDelta, "t1", "a", "  Streamed "}, {RelayKind::agentDelta, "t1", "a", "only.\n"}, kCompleted},
                  "Streamed only.",
                  1,
                  0},
        FinalCase{"CommentaryNeverJoinsTheReply",
                  {.mirrorFinal = true, .remote = true},
                  {{RelayKind::agentMessage, "t1", "c", "Thinking", "", "commentary"},
                   {RelayKind::agentMessage, "t1", "a", "Answer"},
                   kCompleted},
                  "Answer",
                  0,
                  1},
        FinalCase{"InterruptedIsArchivedButNotSent",
                  {.mirrorFinal = true, .remote = true, .archive = true},
                  {{RelayKind::agentMessage, "t1", "a", "Partial"}, {RelayKind::turnCompleted, "t1", "", "", "interrupted"}},
                  "Partial",
                  1,
                  0},
        FinalCase{"AStoppedTurnKeepsTheTextItOnlyStreamed",
                  {.mirrorFinal = true, .remote = true, .archive = true},
                  {{RelayKind::agentMessage, "t1", "a", "Done first."},
                   {RelayKind::agentDelta, "t1", "b", "Cut "},
                   {RelayKind::agentDelta, "t1", "b", "short"},
                   {RelayKind::turnCompleted, "t1", "", "", "interrupted"}},
                  "Done first.\n\nCut short",
                  1,
                  0},
        FinalCase{"ItemsJoinInTheOrderTheyBeganToStream",
                  {.archive = true},
                  {{RelayKind::agentDelta, "t1", "a", "Counting one two"},
                   {RelayKind::agentDelta, "t1", "b", "Steer "},
                   {RelayKind::agentMessage, "t1", "b", "Steer received."},
                   {RelayKind::agentDelta, "t1", "a", " three"},
                   kCompleted},
                  "Counting one two three\n\nSteer received.",
                  1,
                  0},
        FinalCase{"AnItemThatBeganWithItsWholeMessageKeepsItsPlace",
                  {.archive = true},
                  {{RelayKind::agentMessage, "t1", "a", "Whole."},
                   {RelayKind::agentDelta, "t1", "b", "Streamed"},
                   {RelayKind::agentMessage, "t1", "c", "Later whole."},
                   kCompleted},
                  "Whole.\n\nStreamed\n\nLater whole.",
                  1,
                  0},
        FinalCase{"FailedErrorWithoutArchiveDropsTheFinals",
                  {.remote = true},
                  {{RelayKind::agentMessage, "t1", "a", "Lost"},
                   {RelayKind::error, "t1", "", "boom", "failed"},
                   {RelayKind::turnCompleted, "t1", "", "", "failed"}},
                  "",
                  0,
                  0},
        FinalCase{"FailedErrorWithArchiveKeepsTheFinalsForTheCompletion",
                  {.archive = true},
                  {{RelayKind::agentMessage, "t1", "a", "Kept"},
                   {RelayKind::error, "t1", "", "boom", "failed"},
                   {RelayKind::turnCompleted, "t1", "", "", "failed"}},
                  "Kept",
                  1,
                  0},
        FinalCase{"NoSinkKeepsNoFinals", {}, {{RelayKind::agentMessage, "t1", "a", "Shown only"}, kCompleted}, "", 0, 0}),
    [](const ::testing::TestParamInfo<FinalCase> &info) { return std::string(info.param.name); });

TEST(CodexEventRelayServiceTest, SnapshotCarriesTheLastMessageAndTheCount)
{
    RelayHarness harness({.remote = true});
    harness.send({{RelayKind::agentMessage, "t1", "a", "One"}, {RelayKind::agentMessage, "t1", "b", "Two"}, kCompleted});
    ASSERT_EQ(harness.remote.size(), 1);
    const PushMessage &snapshot = harness.remote[0];
    const QString hash = sha256Hex(QByteArray("One\n\nTwo"));
    EXPECT_EQ(snapshot.id, q("codex_final_t1_1700000000000000_") + hash.left(20));
    EXPECT_EQ(snapshot.msgType, q("text"));
    EXPECT_EQ(snapshot.opencodeMessageId, q("b"));
    EXPECT_TRUE(snapshot.streamId.isEmpty());
    EXPECT_EQ(snapshot.metadata.json()["codex_message_count"], 2);
    EXPECT_EQ(snapshot.metadata.json()["turn_seq"], 2);
    EXPECT_EQ(snapshot.metadata.json()["codex_item_id"], "b");
}

// ---- Remote text segments ---------------------------------------------------

TEST(CodexEventRelayServiceTest, LiveMirrorSendsWholeBlocksNumberedPerItem)
{
    RelayHarness harness({.liveMirror = true, .remote = true});
    harness.send({{RelayKind::agentDelta, "t1", "a", "Para one.\n\nPara"},
                  {RelayKind::agentDelta, "t1", "a", " two.\n\n# Head\nunfinished"},
                  {RelayKind::turnCompleted, "t1", "", "", "interrupted"}});
    QStringList segments;
    for (const PushMessage &m : harness.remote) {
        const Json meta = m.metadata.json();
        segments.append(QString::number(m.chunkIndex) + u' ' + qs(meta["segment_boundary"]) + QStringLiteral(" [")
                        + m.content + u']');
        EXPECT_EQ(m.msgType, q("stream"));
        EXPECT_EQ(meta["atomic_text_segment"], true);
        EXPECT_EQ(meta["segment_seq"], m.chunkIndex);
    }
    EXPECT_EQ(segments, QStringList({q("0 markdown_paragraph [Para one.\n\n]"),
                                     q("1 markdown_paragraph [Para two.\n\n]"), q("2 markdown_heading [# Head\n]"),
                                     q("3 output_stopped [unfinished]")}));
    // Segments never reach the local window; the deltas do.
    EXPECT_EQ(harness.local.size(), 2);
}

TEST(CodexEventRelayServiceTest, AFinalMessageReplacesItsPendingText)
{
    RelayHarness harness({.liveMirror = true, .remote = true});
    harness.send({{RelayKind::agentDelta, "t1", "a", "draft without end"},
                  {RelayKind::agentMessage, "t1", "a", "Final words"},
                  {RelayKind::turnCompleted, "t1", "", "", "failed"}});
    for (const PushMessage &m : harness.remote)
        EXPECT_NE(qs(m.metadata.json()["segment_boundary"]), q("output_stopped")) << str(m.content);
}

TEST(CodexEventRelayServiceTest, DisposeForgetsTurnsAndAStartSubscribesAgain)
{
    RelayHarness harness({.archive = true});
    harness.send({{RelayKind::agentMessage, "t1", "a", "Before"}, kCompleted});
    waitForTask(harness.relay->dispose());
    EXPECT_EQ(harness.relay->takeCompletedFinalText(QStringLiteral("t1")), QString());
    harness.send({{RelayKind::agentDelta, "t2", "b", "ignored while disposed"}});
    EXPECT_EQ(harness.local.size(), 1);
    waitForTask(harness.relay->start());
    harness.send({{RelayKind::agentDelta, "t2", "b", "heard again"}});
    EXPECT_EQ(harness.local.size(), 2);
}

// ---- Held attempts ----------------------------------------------------------------

// The answer of one item streamed and closed, and a second item that only
// streamed, then the turn's completion.
const std::vector<Ev> kHeldAnswer{{RelayKind::agentDelta, "t1", "a", "A"},
                                  {RelayKind::agentMessage, "t1", "a", "A"},
                                  {RelayKind::agentDelta, "t1", "b", "B"},
                                  {RelayKind::agentDelta, "t1", "b", "C"},
                                  {RelayKind::turnCompleted, "t1", "", "", "completed"}};

TEST(CodexEventRelayAttemptTest, AHeldAnswerIsShownOnlyOnCommitAndThenAsItWouldHaveBeenLive)
{
    RelayHarness live({.archive = true});
    live.send(kHeldAnswer);

    RelayHarness held({.archive = true});
    held.relay->beginAttempt(QStringLiteral(" t1 "), false);
    held.send({{RelayKind::turnStarted, "t1", "", ""}, {RelayKind::reasoningDelta, "t1", "r", "thinking"},
               {RelayKind::agentMessage, "t1", "c", "Looking around.", "", "Commentary "}});
    held.send(kHeldAnswer);
    // Reasoning and commentary went live, and the held completion still
    // closed the running reasoning line; the answer waits.
    EXPECT_EQ(relaySummaries(held.local),
              QStringList({"stream codex.reasoning codex_activity_th_t1_r final=0 [thinking]",
                           "status codex.commentary codex_c final=1 [Looking around.]",
                           "status codex.reasoning codex_activity_th_t1_r final=1 [thinking]"}));
    EXPECT_TRUE(held.archived.isEmpty());
    const KernelAttemptRecoveryCheckpoint checkpoint = held.relay->recoveryCheckpoint(QStringLiteral("t1"));
    EXPECT_EQ(checkpoint, (KernelAttemptRecoveryCheckpoint{false, false, QStringLiteral("A\n\nBC"), true}));
    EXPECT_TRUE(held.relay->canRecoverAttempt(QStringLiteral("t1")));

    held.local.clear();
    waitForTask(held.relay->commitAttempt(QStringLiteral("t1")));
    EXPECT_EQ(relaySummaries(held.local), relaySummaries(live.local));
    EXPECT_EQ(held.relay->takeCompletedFinalText(QStringLiteral("t1")), q("A\n\nBC"));
    ASSERT_EQ(held.archived.size(), 1);

    // Closed for good: no reopening, and later events of the turn are dropped.
    EXPECT_THROW(
        {
            try {
                held.relay->beginAttempt(QStringLiteral("t1"), true);
            } catch (const StateError &error) {
                EXPECT_EQ(error.message(), q("Kernel attempt already exists: t1"));
                throw;
            }
        },
        StateError);
    EXPECT_THROW(held.relay->beginAttempt(QStringLiteral("  "), false), ArgumentError);
    held.local.clear();
    held.send({{RelayKind::agentMessage, "t1", "z", "late"}});
    EXPECT_TRUE(held.local.isEmpty());
}

TEST(CodexEventRelayAttemptTest, ASideEffectGoesLiveAndMakesTheAttemptUnrecoverable)
{
    RelayHarness harness;
    harness.relay->beginAttempt(QStringLiteral("t1"), false);
    harness.send({{RelayKind::commandStarted, "t1", "cmd", "ls"}, {RelayKind::agentMessage, "t1", "a", "Done."}});
    EXPECT_EQ(relaySummaries(harness.local),
              QStringList({"stream codex.command_started codex_activity_th_t1_cmd final=0 [ls]"}));
    const KernelAttemptRecoveryCheckpoint checkpoint = harness.relay->recoveryCheckpoint(QStringLiteral("t1"));
    EXPECT_TRUE(checkpoint.hadSideEffect);
    EXPECT_EQ(checkpoint.partialText, q("Done."));
    EXPECT_FALSE(harness.relay->canRecoverAttempt(QStringLiteral("t1")));
    // A turn without an attempt is never recoverable.
    EXPECT_FALSE(harness.relay->canRecoverAttempt(QStringLiteral("t2")));
}

TEST(CodexEventRelayAttemptTest, DiscardClosesRunningLinesAndDropsTheTurnForGood)
{
    RelayHarness harness({.archive = true});
    harness.relay->beginAttempt(QStringLiteral("t1"), false);
    harness.send({{RelayKind::commandStarted, "t1", "cmd", "make"},
                  {RelayKind::commandOutput, "t1", "cmd", "building"},
                  {RelayKind::agentDelta, "t1", "a", "Partial"},
                  {RelayKind::error, "t1", "", "context window exceeded", "failed"}});
    harness.local.clear();
    waitForTask(harness.relay->discardAttempt(QStringLiteral("t1")));
    EXPECT_EQ(relaySummaries(harness.local),
              QStringList({"status codex.command_completed codex_activity_th_t1_cmd final=1 [make\nbuilding]"}));

    harness.local.clear();
    harness.send({{RelayKind::agentMessage, "t1", "a", "Late answer"},
                  {RelayKind::turnCompleted, "t1", "", "", "completed"}});
    EXPECT_TRUE(harness.local.isEmpty());
    EXPECT_TRUE(harness.archived.isEmpty());
    EXPECT_EQ(harness.relay->takeCompletedFinalText(QStringLiteral("t1")), QString());
    EXPECT_THROW(harness.relay->beginAttempt(QStringLiteral("t1"), true), StateError);
    // Committing or discarding a closed id changes nothing.
    waitForTask(harness.relay->commitAttempt(QStringLiteral("t1")));
    waitForTask(harness.relay->discardAttempt(QStringLiteral("t1")));
}

struct OverflowCase {
    const char *name;
    bool recoveryAttempt;
};

class RelayAttemptOverflow : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(RelayAttemptOverflow, AFullBufferStreamsAFirstAttemptAndFailsARecoveryAttempt)
{
    RelayHarness harness;
    harness.relay->beginAttempt(QStringLiteral("t1"), GetParam().recoveryAttempt);
    // Session "s1", thread "th", turn "t1", item "a", data "{}" and 128 bytes
    // on top of the text: this delta fills the buffer to the byte.
    const qint64 overhead = 2 + 2 + 2 + 1 + 2 + 128;
    const std::string fill(std::size_t(QuarantinedKernelAttempt::kBufferLimitBytes - overhead), 'x');
    harness.send({{RelayKind::agentDelta, "t1", "a", fill.c_str()}});
    EXPECT_TRUE(harness.local.isEmpty());
    EXPECT_TRUE(harness.relay->canRecoverAttempt(QStringLiteral("t1")));

    harness.send({{RelayKind::agentDelta, "t1", "a", "y"}, {RelayKind::agentDelta, "t1", "a", "z"}});
    const KernelAttemptRecoveryCheckpoint checkpoint = harness.relay->recoveryCheckpoint(QStringLiteral("t1"));
    EXPECT_TRUE(checkpoint.overflowed);
    EXPECT_FALSE(harness.relay->canRecoverAttempt(QStringLiteral("t1")));
    if (!GetParam().recoveryAttempt) {
        // Everything held comes out in order, then the attempt is live.
        ASSERT_EQ(harness.local.size(), 3);
        EXPECT_EQ(harness.local[0].content.size(), qsizetype(fill.size()));
        EXPECT_EQ(harness.local[1].content, q("y"));
        EXPECT_EQ(harness.local[2].content, q("z"));
        EXPECT_FALSE(checkpoint.notStreamed);
        waitForTask(harness.relay->commitAttempt(QStringLiteral("t1")));
        return;
    }
    EXPECT_TRUE(harness.local.isEmpty());
    EXPECT_TRUE(checkpoint.notStreamed);
    try {
        waitForTask(harness.relay->commitAttempt(QStringLiteral("t1")));
        ADD_FAILURE() << "the commit of an overflowed recovery attempt succeeded";
    } catch (const KernelAttemptBufferOverflow &overflow) {
        EXPECT_EQ(overflow.turnId(), q("t1"));
        EXPECT_EQ(overflow.limitBytes(), 1'048'576);
        EXPECT_EQ(overflow.message(), q("kernel_attempt_buffer_overflow: turn t1 exceeded 1048576 bytes"));
    }
    EXPECT_TRUE(harness.local.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayAttemptOverflow,
                         ::testing::Values(OverflowCase{"first", false}, OverflowCase{"recovery", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
