/*
 * Drives the shell screen state over fake services that store sessions, publish feeds and record
 * what the state asks of them. Most tests call start(), change the stored sessions or publish into
 * a feed, and then read workspace(), workingSets() or kernels() and the recorded calls. Loads and
 * approvals run as tasks, so a test waits with waitUntil or drainEvents before it looks; loadGate
 * holds a session load open to make runs overlap. Kernel approvals go from a feed to a dialog and
 * back to the services as an answer, one dialog at a time.
 */
#include "providers/shell/tovira_shell_screen_state.h"

#include "core/json.h"
#include "providers/chat/message_provider.h"
#include "providers/shell/kernel_approval_answers.h"

#include "support/event_loop.h"
#include "support/fake_shell_services.h"

#include <gtest/gtest.h>

namespace {

// Counts the emissions of one signal.
class ShellSignalCount {
public:
    // Takes the signal as a member pointer, so one class can count signals of unrelated objects.
    // Counting starts here, and earlier emissions are not seen.
    template<typename Object, typename Signal>
    ShellSignalCount(Object *object, Signal signal)
    {
        QObject::connect(object, signal, &m_context, [this] { ++m_count; });
    }
    int count() const { return m_count; }

private:
    // The context object of the connection: when the counter is destroyed Qt drops the connection,
    // so the lambda never runs with a dangling this. Being a QObject it also forbids copying,
    // which would leave the captured pointer aimed at the first counter.
    QObject m_context;
    int m_count = 0;
};

class ShellScreenStateTest : public ::testing::Test {
protected:
    ShellScreenStateTest()
    {
        // One day apart and already newest first, so the expected order is s1, s2, s3.
        services.stored = {shellTestSession(QStringLiteral("s1"), QStringLiteral("2026-01-03T10:00:00Z")),
                           shellTestSession(QStringLiteral("s2"), QStringLiteral("2026-01-02T10:00:00Z")),
                           shellTestSession(QStringLiteral("s3"), QStringLiteral("2026-01-01T10:00:00Z"))};
    }

    // Builds the state and waits for its first load.
    void start()
    {
        state = std::make_unique<ToviraShellScreenState>(services);
        state->initState();
        // The start of the sync is taken as the sign that the first load is through. Draining
        // afterwards lets queued work settle, so that counters attached later see only what the
        // test itself causes.
        ASSERT_TRUE(waitUntil([&] { return services.syncStarts == 1; }));
        drainEvents();
    }

    QStringList ids() const
    {
        QStringList list;
        for (const PushSession &session : state->workspace().sessions())
            list << session.id;
        return list;
    }

    // Tells the state that the account changed, which makes it load the sessions again.
    void notice() { services.changes.publish(AccountSyncNotice{}); }

    // Declared before state so that it is destroyed after it: the state still closes dialogs and
    // sends answers through the services while it goes away.
    FakeShellServices services;
    std::unique_ptr<ToviraShellScreenState> state;
};

TEST_F(ShellScreenStateTest, FirstLoadListsNewestFirstSelectsTheFirstAndEmptyAccountEndsLoading)
{
    start();
    EXPECT_EQ(ids(), (QStringList{"s1", "s2", "s3"}));
    EXPECT_EQ(state->workspace().selectedSessionId(), "s1");
    EXPECT_EQ(state->workspace().title(), "Session s1");
    EXPECT_FALSE(state->workspace().loadingSessions());
    EXPECT_EQ(state->accountEmail(), "user@example.com");
    // Of the three listed sessions only the selected one has a chat state.
    EXPECT_EQ(state->openProviderIds(), QStringList{"s1"});

    FakeShellServices empty;
    ToviraShellScreenState emptyState(empty);
    emptyState.initState();
    ASSERT_TRUE(waitUntil([&] { return empty.syncStarts == 1; }));
    // With nothing stored the state asks for one synchronization, and loading must still end when
    // that brings no sessions.
    EXPECT_EQ(empty.synchronizations, 1);
    EXPECT_TRUE(emptyState.workspace().sessions().isEmpty());
    EXPECT_TRUE(emptyState.workspace().selectedSessionId().isEmpty());
    // The title shown when no session is selected.
    EXPECT_EQ(emptyState.workspace().title(), "Tovira");
    EXPECT_FALSE(emptyState.workspace().loadingSessions());
}

TEST_F(ShellScreenStateTest, ClosedSettingsLoadAgainAndOpenTheSessionTheyAskedFor)
{
    start();
    // The settings made a session while they were open (a creator session).
    services.stored.append(shellTestSession(QStringLiteral("made"), QStringLiteral("2026-01-04T10:00:00Z")));
    // The new session has the latest date, so it is listed first as well as selected.
    waitForTask(state->settingsClosed(QStringLiteral("made")));
    EXPECT_EQ(ids(), (QStringList{"made", "s1", "s2", "s3"}));
    EXPECT_EQ(state->workspace().selectedSessionId(), "made");
    // One start came from start(), the second from closing the settings.
    EXPECT_EQ(services.syncStarts, 2);

    // An id that is not listed, or none, leaves the selection alone.
    waitForTask(state->settingsClosed(QStringLiteral("gone")));
    EXPECT_EQ(state->workspace().selectedSessionId(), "made");
    waitForTask(state->settingsClosed(std::nullopt));
    EXPECT_EQ(state->workspace().selectedSessionId(), "made");
}

// A screen built anew (a language switch) opens on the session the one
// before showed, also one that screen made and no load has listed yet, and
// keeps that one listed until a load finds it.
TEST_F(ShellScreenStateTest, AScreenBuiltAnewShowsTheSessionsItTookOver)
{
    start();
    const PushSession made = shellTestSession(QStringLiteral("made"), QStringLiteral("2025-12-01T10:00:00Z"));
    // made is not added to the stored sessions, so a load cannot find it. Only this handover can
    // keep it in the list.
    const ShellCarriedSessions handed{made.id, {made}};
    // The new state below is built before the assignment destroys the old one, so the old one is
    // disposed first and no longer reacts to the shared services.
    state->dispose();
    state = std::make_unique<ToviraShellScreenState>(services);
    // The handover has to precede initState(), whose first load would otherwise choose the
    // selection itself.
    state->adopt(handed);
    state->initState();
    // The services are shared by the screens, so their counter runs on: 2 here and 3 for the next
    // one.
    ASSERT_TRUE(waitUntil([&] { return services.syncStarts == 2; }));
    drainEvents();
    EXPECT_EQ(state->workspace().selectedSessionId(), "made");
    EXPECT_TRUE(ids().contains(QStringLiteral("made"))) << ids().join(u',').toStdString();

    // Older than every stored one: without the handover the first stored
    // session was shown.
    state->dispose();
    state = std::make_unique<ToviraShellScreenState>(services);
    // s2 is stored, so its id is enough and no session needs to be carried along.
    state->adopt({QStringLiteral("s2"), {}});
    state->initState();
    ASSERT_TRUE(waitUntil([&] { return services.syncStarts == 3; }));
    drainEvents();
    EXPECT_EQ(state->workspace().selectedSessionId(), "s2");
}

TEST_F(ShellScreenStateTest, SilentLoadThatChangesNothingEmitsNothing)
{
    start();
    // Attached after start(), so the signals of the first load are not counted.
    ShellSignalCount workspace(&state->workspace(), &ToviraShellWorkspace::changed);
    ShellSignalCount working(&state->workingSets(), &ToviraShellWorkingSets::changed);
    const QStringList callsBefore = services.calls;
    waitForTask(state->loadWorkspace(true));
    EXPECT_EQ(workspace.count(), 0);
    EXPECT_EQ(working.count(), 0);
    // Only the two reads: no chat state opened, nothing marked read.
    EXPECT_EQ(services.calls.mid(callsBefore.size()),
              (QStringList{"loadConversationProjects 0", "loadSessions"}));

    // One real change is one signal.
    services.stored[1].lastMessage = QStringLiteral("new");
    waitForTask(state->loadWorkspace(true));
    EXPECT_EQ(workspace.count(), 1);
}

TEST_F(ShellScreenStateTest, NoticesDuringALoadRunExactlyOneMoreLoad)
{
    start();
    // start() has already loaded sessions, so the checks below count from here.
    const int before = services.sessionLoads;
    // Makes the next session load wait until the gate is completed.
    services.loadGate.emplace();
    auto running = startTask(state->loadWorkspace(true));
    ASSERT_TRUE(waitUntil([&] { return services.sessionLoads == before + 1; }));
    // Changes the store while the load is open, so the list at the end can be told from the one at
    // the start.
    services.stored.removeAt(2);
    notice();
    notice();
    notice();
    // The gate is taken out of the services before it is completed. If it stayed there, the
    // follow-up load would find it as well.
    const Completer<void> gate = *std::exchange(services.loadGate, std::nullopt);
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return running->done; }));
    drainEvents();
    // One load was already running and the three notices share a single follow-up, which makes
    // two.
    EXPECT_EQ(services.sessionLoads, before + 2);
    EXPECT_FALSE(state->isWorkspaceLoadRunning());
    EXPECT_EQ(ids(), (QStringList{"s1", "s2"}));
}

TEST_F(ShellScreenStateTest, OverlappingInitializationsApplyOnlyTheNewest)
{
    services.loadGate.emplace();
    state = std::make_unique<ToviraShellScreenState>(services);
    // Calls initializeWorkspace() directly instead of start(), since both runs have to be started
    // by the test.
    auto first = startTask(state->initializeWorkspace());
    ASSERT_TRUE(waitUntil([&] { return services.sessionLoads == 1; }));
    // Removing the gate lets the second run pass freely while the first one still waits on it.
    const Completer<void> firstGate = *std::exchange(services.loadGate, std::nullopt);
    services.stored.removeAt(0);
    auto second = startTask(state->initializeWorkspace());
    // The newer run finishes first; the older one is released only afterwards, when its result is
    // out of date.
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    EXPECT_EQ(ids(), (QStringList{"s2", "s3"}));
    firstGate.complete();
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    // The older run read the old list, and drops it.
    EXPECT_EQ(ids(), (QStringList{"s2", "s3"}));
    // Only the run whose result counted started the sync. The one overtaken must not start it
    // again.
    EXPECT_EQ(services.syncStarts, 1);
}

// One way for the selected session to leave the list, with the release calls it must cause, in
// order.
struct ReleaseCase {
    // Becomes part of the test name in gtest, so it must be unique and hold no blanks or
    // punctuation.
    const char *name;
    bool archived;
    QStringList expected;
};

// Adds only the parameter interface, because the base already derives from ::testing::Test and
// TestWithParam would bring in a second one.
class ShellReleaseTest : public ShellScreenStateTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ShellReleaseTest, ArchivingReleasesOnlyTheChatStateDeletingReleasesEverything)
{
    start();
    // Makes one step of the deletion fail. The steps expected after it show that a failed forget
    // must not stop the rest.
    services.forgetFails.insert(AiKernel::codex);
    // The selected session goes: the selection moves to the first listed.
    if (GetParam().archived)
        services.stored[0].archivedAt = QStringLiteral("2026-01-04T00:00:00Z");
    else
        services.stored.removeAt(0);
    // Remembers where the calls of start() end.
    const qsizetype mark = services.calls.size();
    waitForTask(state->loadWorkspace(true));
    QStringList release;
    // Leaves out the reads, the read marks and the opening of s2 as the new selection, so that
    // what remains is the release of s1.
    for (const QString &call : services.calls.mid(mark)) {
        if (!call.startsWith(QLatin1String("load")) && !call.startsWith(QLatin1String("markRead")) &&
            !call.startsWith(QLatin1String("openSession")))
            release << call;
    }
    EXPECT_EQ(release, GetParam().expected);
    EXPECT_EQ(ids(), (QStringList{"s2", "s3"}));
    EXPECT_EQ(state->workspace().selectedSessionId(), "s2");
    EXPECT_EQ(state->workspace().title(), "Session s2");
    EXPECT_EQ(state->openProviderIds(), QStringList{"s2"});
    // The failure is logged only when the session was deleted, since archiving does not ask any
    // kernel to forget it.
    EXPECT_EQ(services.lines.contains("[session-delete] forget Codex thread failed: session is working"),
              !GetParam().archived);
}

// Archiving closes the chat state and keeps the draft, threads, messages and files. Deleting makes
// eight calls, beginning with the draft and ending with the file catalog.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellReleaseTest,
    ::testing::Values(ReleaseCase{"archived", true, {"closeSession s1"}},
                      ReleaseCase{"deleted",
                                  false,
                                  {"clearDraft s1", "closeSession s1", "forget codex s1", "forget devin s1",
                                   "forget claudeCode s1", "forget antigravity s1", "clearLocalMessages s1",
                                   "clearFileCatalog s1"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ShellScreenStateTest, ShowingArchivedListsThemAndAsksForArchivedProjects)
{
    // Archived before start(), so the first load already has to leave s3 out.
    services.stored[2].archivedAt = QStringLiteral("2026-01-04T00:00:00Z");
    start();
    EXPECT_EQ(ids(), (QStringList{"s1", "s2"}));
    state->setShowArchived(true);
    // The setter returns before its load is done, so the longer list is waited for.
    ASSERT_TRUE(waitUntil([&] { return ids().size() == 3; }));
    EXPECT_TRUE(services.calls.contains("loadConversationProjects 1"));
}

TEST_F(ShellScreenStateTest, HostFeedsMarkNeverOpenedSessionsWorkingAndStartTheirChatStateWorking)
{
    start();
    FakeShellServices::HostFeeds &host = *services.host();
    // s3 was never opened; also a session not listed at all stays working.
    host.workStates.publish({QStringLiteral("s3"), true, QStringLiteral("t1"), {}});
    host.workStates.publish({QStringLiteral("hidden"), true, QStringLiteral("t2"), {}});
    EXPECT_EQ(state->workingSets().working(), (QSet<QString>{"s3", "hidden"}));
    PushMessage live;
    live.id = QStringLiteral("m1");
    live.sessionId = QStringLiteral("s3");
    host.messages.publish(live);
    // provider() only looks a chat state up, and a live message for a session that was never
    // opened must not create one.
    EXPECT_EQ(state->provider(QStringLiteral("s3")), nullptr);

    // A load must not clear work states that came from the host, even for hidden, which it does
    // not list.
    waitForTask(state->loadWorkspace(true));
    EXPECT_EQ(state->workingSets().working(), (QSet<QString>{"s3", "hidden"}));

    // providerFor() creates the chat state, which has to take over the work state published before
    // it existed.
    MessageProvider &opened = state->providerFor(QStringLiteral("s3"));
    EXPECT_TRUE(opened.pcTyping());
    // The end carries t1, the same id that the start of the work on s3 carried.
    host.workStates.publish({QStringLiteral("s3"), false, {}, QStringLiteral("t1")});
    EXPECT_FALSE(opened.pcTyping());
    EXPECT_EQ(state->workingSets().working(), QSet<QString>{"hidden"});
    EXPECT_EQ(state->workingSets().hostWorking(), QSet<QString>{"hidden"});
}

TEST_F(ShellScreenStateTest, ReadMarksFollowTheForegroundAndOnlyGrow)
{
    // Of the three numbers the last, 5, is the sequence the read mark sent below must reach.
    services.stored[0] = shellTestSession(QStringLiteral("s1"), QStringLiteral("2026-01-03T10:00:00Z"), 2, 3, 5);
    services.stored[1] = shellTestSession(QStringLiteral("s2"), QStringLiteral("2026-01-02T10:00:00Z"), 1, 0, 4);
    start();
    // The selected session is shown read at once and its mark sent.
    EXPECT_EQ(state->workspace().sessions()[0].unreadCount, 0);
    EXPECT_TRUE(waitUntil([&] { return services.calls.contains("markRead s1 5"); }));

    // A read state for s2 from the cloud updates its row only.
    services.reads.publish({QStringLiteral("s2"), 4, 4, 0});
    EXPECT_EQ(state->workspace().sessions()[1].unreadCount, 0);
    EXPECT_EQ(state->workspace().sessions()[1].readThroughSeq, 4);

    // An older read mark for the selected session in the foreground changes
    // nothing shown and leads to a new mark up to the latest sequence.
    services.calls.clear();
    // The row keeps its read mark of 5 and its unread count of 0, although the feed now speaks of
    // 1 and 6.
    services.reads.publish({QStringLiteral("s1"), 1, 7, 6});
    drainEvents();
    EXPECT_EQ(state->workspace().sessions()[0].unreadCount, 0);
    EXPECT_EQ(state->workspace().sessions()[0].readThroughSeq, 5);
    EXPECT_TRUE(services.calls.contains("markRead s1 5"));

    // In the background nothing is sent; on resume the selection is marked.
    state->setAppActive(false);
    services.calls.clear();
    // The call ends normally without sending anything. The same call further down does send, so
    // the attempt made here must not be remembered as done.
    waitForTask(state->markSessionRead(QStringLiteral("s2"), 9));
    EXPECT_FALSE(services.calls.contains("markRead s2 9"));
    state->setAppActive(true);
    drainEvents();
    // Already read up to 5 with nothing unread: no new mark without a sequence.
    EXPECT_FALSE(services.calls.contains("markRead s1 5"));
    waitForTask(state->markSessionRead(QStringLiteral("s2"), 9));
    EXPECT_TRUE(services.calls.contains("markRead s2 9"));
    // 9 lies above the 4 that the cloud reported for s2, so the row moves forward.
    EXPECT_EQ(state->workspace().sessions()[1].readThroughSeq, 9);
}

TEST_F(ShellScreenStateTest, NothingIsEmittedAfterDispose)
{
    start();
    // dispose() ends the work but leaves the object alive, so the counters can stay attached to
    // its parts.
    ShellSignalCount workspace(&state->workspace(), &ToviraShellWorkspace::changed);
    ShellSignalCount working(&state->workingSets(), &ToviraShellWorkingSets::changed);
    ShellSignalCount kernels(&state->kernels(), &ToviraShellKernels::statusesChanged);
    state->dispose();
    // Disposal also releases the chat states that were open.
    EXPECT_TRUE(services.providers.empty());
    // Gives a load something new to show. Without this change, silence would prove nothing about
    // the notice and the load below.
    services.stored.removeAt(0);
    // From here each source that could cause a signal is used once: account notice, work state,
    // read state, kernel status and a direct load.
    notice();
    services.host()->workStates.publish({QStringLiteral("s2"), true, {}, {}});
    services.reads.publish({QStringLiteral("s2"), 0, 9, 9});
    services.kernelStatuses(AiKernel::codex).publish({KernelAccountState::signedIn, {}, {}, {}, {}});
    waitForTask(state->loadWorkspace(false));
    drainEvents();
    EXPECT_EQ(workspace.count(), 0);
    EXPECT_EQ(working.count(), 0);
    EXPECT_EQ(kernels.count(), 0);
}

// --- approvals ---

KernelApprovalRequest shellRequest(const QString &key, AiKernel kernel, KernelApprovalKind kind,
                                   const Json &payload = Json::object())
{
    KernelApprovalRequest request;
    request.engineRequestKey = key;
    request.kernel = kernel;
    request.kind = kind;
    // The requests belong to a listed local session unless a test replaces the id.
    request.sessionId = QStringLiteral("s1");
    request.title = QStringLiteral("Run command");
    // The blanks around the command are there so that the dialog test can see them trimmed.
    request.detail = QStringLiteral("  ls -la  ");
    request.payload = JsonObject(payload);
    return request;
}

// expected is compared with the compact dump of the answer, so spacing and the order of the keys
// count too.
struct AnswerCase {
    const char *name;
    AiKernel kernel;
    KernelApprovalKind kind;
    const char *payload;
    bool approved;
    const char *expected;
};

class ShellApprovalAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ShellApprovalAnswer, HasTheFixedForm)
{
    const AnswerCase &c = GetParam();
    const KernelApprovalRequest request =
        shellRequest(QStringLiteral("k"), c.kernel, c.kind, Json::parse(c.payload));
    EXPECT_EQ(kernel_approval_answers::approvalResult(request, c.approved).json().dump(), c.expected);
}

// Codex answers commands and file changes with a decision. For permissions it returns the
// requested set for the turn, or an empty set when they are refused or when none were named. Devin
// gets a plain approved flag, whatever the kind of request.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellApprovalAnswer,
    ::testing::Values(
        AnswerCase{"commandAccept", AiKernel::codex, KernelApprovalKind::commandExecution, "{}", true,
                   R"({"decision":"accept"})"},
        AnswerCase{"fileDecline", AiKernel::codex, KernelApprovalKind::fileChange, "{}", false,
                   R"({"decision":"decline"})"},
        AnswerCase{"permissionsApproved", AiKernel::codex, KernelApprovalKind::permissions,
                   R"({"permissions":{"network":true}})", true, R"({"permissions":{"network":true},"scope":"turn"})"},
        AnswerCase{"permissionsRefused", AiKernel::codex, KernelApprovalKind::permissions,
                   R"({"permissions":{"network":true}})", false, R"({"permissions":{},"scope":"turn"})"},
        AnswerCase{"permissionsMissing", AiKernel::codex, KernelApprovalKind::permissions, "{}", true,
                   R"({"permissions":{},"scope":"turn"})"},
        AnswerCase{"devinApproved", AiKernel::devin, KernelApprovalKind::permissions, "{}", true,
                   R"({"approved":true})"},
        AnswerCase{"devinRefused", AiKernel::devin, KernelApprovalKind::commandExecution, "{}", false,
                   R"({"approved":false})"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ShellScreenStateTest, ApprovalsQueueOneDialogAtATimeAndSkipRemoteAndDynamicTools)
{
    start();
    Broadcast<KernelApprovalRequest> &codex = services.kernelApprovals(AiKernel::codex);
    Broadcast<KernelApprovalRequest> &devin = services.kernelApprovals(AiKernel::devin);
    // Marks the session as remote. Its request gets neither a dialog nor an answer here, which is
    // why the first answer recorded below is that of the tool.
    services.remoteSessions.insert(QStringLiteral("cloud"));
    KernelApprovalRequest remote = shellRequest(QStringLiteral("r"), AiKernel::codex,
                                                KernelApprovalKind::commandExecution);
    remote.sessionId = QStringLiteral("cloud");
    codex.publish(remote);
    codex.publish(shellRequest(QStringLiteral("tool"), AiKernel::codex, KernelApprovalKind::dynamicTool));
    codex.publish(shellRequest(QStringLiteral("a"), AiKernel::codex, KernelApprovalKind::commandExecution));
    devin.publish(shellRequest(QStringLiteral("b"), AiKernel::devin, KernelApprovalKind::commandExecution));
    drainEvents();
    ASSERT_EQ(services.answers.size(), 1);
    EXPECT_EQ(services.answers[0].key, "tool");
    // A dynamic tool is refused at once, without asking the user.
    EXPECT_EQ(services.answers[0].answer.json().dump(), R"({"success":false,"contentItems":[]})");
    ASSERT_EQ(services.dialogBox.asked.size(), 1);
    EXPECT_EQ(services.dialogBox.asked[0].detail, "ls -la");
    // Only b is still waiting, as a has moved from the queue into the open dialog.
    EXPECT_EQ(state->kernels().pendingApprovals().size(), 1);

    // The first answer fails: its text is the inline error, the next opens.
    services.answerFailures.insert(QStringLiteral("a"), QStringLiteral(" Unknown Codex approval request "));
    services.dialogBox.answerApproval(true);
    ASSERT_TRUE(waitUntil([&] { return services.dialogBox.asked.size() == 2; }));
    EXPECT_EQ(state->kernels().inlineError(), "Unknown Codex approval request");
    // Closing the dialog without a choice counts as a refusal.
    services.dialogBox.answerApproval(std::nullopt);
    // Three answers: the tool, then a, which is recorded although sending it failed, and then b.
    ASSERT_TRUE(waitUntil([&] { return services.answers.size() == 3; }));
    EXPECT_EQ(services.answers[1].answer.json().dump(), R"({"decision":"accept"})");
    EXPECT_EQ(services.answers[2].kernel, AiKernel::devin);
    EXPECT_EQ(services.answers[2].answer.json().dump(), R"({"approved":false})");
    EXPECT_FALSE(state->kernels().draining());
}

TEST_F(ShellScreenStateTest, UserInputAsksEveryQuestionWithItsSecretFlagAndAnswersAsTyped)
{
    start();
    // The third entry is no object and must be skipped, so two questions remain.
    const Json payload = Json::parse(R"({"questions":[{"id":"name","question":"Name?"},
        {"id":"token","question":"Token?","isSecret":true}, "not a map"]})");
    Broadcast<KernelApprovalRequest> &codex = services.kernelApprovals(AiKernel::codex);
    codex.publish(shellRequest(QStringLiteral("u1"), AiKernel::codex, KernelApprovalKind::userInput, payload));
    codex.publish(shellRequest(QStringLiteral("u2"), AiKernel::codex, KernelApprovalKind::userInput, payload));
    // Carries no questions, yet it still opens a dialog and needs an answer.
    codex.publish(shellRequest(QStringLiteral("u3"), AiKernel::codex, KernelApprovalKind::userInput));
    drainEvents();
    ASSERT_EQ(services.dialogBox.asked.size(), 1);
    EXPECT_EQ(services.dialogBox.asked[0].questions,
              (QList<ShellUserInputQuestion>{{"name", "Name?", false}, {"token", "Token?", true}}));
    // Answers are matched to the questions by position, and the blanks around Ada must survive.
    services.dialogBox.answerUserInput(QStringList{" Ada ", "s3cret"});
    ASSERT_TRUE(waitUntil([&] { return services.dialogBox.asked.size() == 2; }));
    // A dismissed dialog still names each question, with an empty list of answers.
    services.dialogBox.answerUserInput(std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return services.dialogBox.asked.size() == 3; }));
    services.dialogBox.answerUserInput(QStringList{});
    ASSERT_TRUE(waitUntil([&] { return services.answers.size() == 3; }));
    EXPECT_EQ(services.answers[0].answer.json().dump(),
              R"({"answers":{"name":{"answers":[" Ada "]},"token":{"answers":["s3cret"]}}})");
    EXPECT_EQ(services.answers[1].answer.json().dump(),
              R"({"answers":{"name":{"answers":[]},"token":{"answers":[]}}})");
    EXPECT_EQ(services.answers[2].answer.json().dump(), R"({"answers":{}})");
    // The secret never reaches a console line or the log.
    for (const QString &line : services.lines + services.failures)
        EXPECT_FALSE(line.contains(QLatin1String("s3cret")));
}

TEST_F(ShellScreenStateTest, DisposeRefusesTheOpenAndEveryQueuedApproval)
{
    start();
    const Json payload = Json::parse(R"({"questions":[{"id":"q","question":"?"}]})");
    Broadcast<KernelApprovalRequest> &codex = services.kernelApprovals(AiKernel::codex);
    // The first request opens its dialog and the two after it wait, so all of them are unanswered
    // when the state goes.
    codex.publish(shellRequest(QStringLiteral("open"), AiKernel::codex, KernelApprovalKind::permissions,
                               Json::parse(R"({"permissions":{"fs":1}})")));
    codex.publish(shellRequest(QStringLiteral("input"), AiKernel::codex, KernelApprovalKind::userInput, payload));
    services.kernelApprovals(AiKernel::devin)
        .publish(shellRequest(QStringLiteral("devin"), AiKernel::devin, KernelApprovalKind::commandExecution));
    drainEvents();
    ASSERT_TRUE(services.dialogBox.isOpen());
    // Destroys the state without calling dispose() first, so the destructor has to do the refusing
    // itself. The drain below then lets the answers reach the services.
    state.reset();
    drainEvents();
    EXPECT_EQ(services.dialogBox.closeAllCount, 1);
    ASSERT_EQ(services.answers.size(), 3);
    // The open request is answered first and the queued ones follow in order.
    EXPECT_EQ(services.answers[0].key, "open");
    // The refusal grants an empty set instead of returning the fs permission that was asked for.
    EXPECT_EQ(services.answers[0].answer.json().dump(), R"({"permissions":{},"scope":"turn"})");
    EXPECT_EQ(services.answers[1].answer.json().dump(), R"({"answers":{"q":{"answers":[]}}})");
    EXPECT_EQ(services.answers[2].kernel, AiKernel::devin);
    EXPECT_EQ(services.answers[2].answer.json().dump(), R"({"approved":false})");
}

TEST_F(ShellScreenStateTest, KernelStatusesStartFromTheManagersAndFollowThem)
{
    // Set before start(), because the state reads the current statuses once at the beginning and
    // hears of later ones through the feed.
    services.statuses.insert(AiKernel::claudeCode, {KernelAccountState::signedIn, {}, {}, {}, {}});
    start();
    EXPECT_EQ(state->kernels().status(AiKernel::claudeCode).state, KernelAccountState::signedIn);
    ShellSignalCount spy(&state->kernels(), &ToviraShellKernels::statusesChanged);
    services.kernelStatuses(AiKernel::devin).publish({KernelAccountState::signedOut, {}, {}, {}, {}});
    // Publishes an equal status a second time. Nothing changes, so only the first one may lead to
    // a signal.
    services.kernelStatuses(AiKernel::devin).publish({KernelAccountState::signedOut, {}, {}, {}, {}});
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(state->kernels().status(AiKernel::devin).state, KernelAccountState::signedOut);
}

} // namespace
