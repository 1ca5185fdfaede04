/*
 * Checks how a chat provider's timeline, error and page reads respond to loads, change notices,
 * push hints, paging and disposal. Tests script the fixture's `sync` with pages, held reads or
 * failures, trigger something on the provider, and let the event loop settle before looking at the
 * outcome. Creating the provider already issues reads, so tests that count later ones take a
 * baseline first. The parameterised suites run one body over a table of cases, and the reload
 * suite compares the provider with a merge computed from scratch out of the same rows.
 */
#include "message_provider_fixture.h"

#include "providers/chat/message_timeline.h"
#include "services/account_sync/account_message_timeline_merge.h"
#include "services/account_sync/local_message_store.h"
#include "services/cloud/push_wake_bus.h"

namespace {

class MessageProviderTimelineTest : public MessageProviderFixture {};

TEST_F(MessageProviderTimelineTest, StartsByRestoringTheCacheThenShowsTheNewestPage)
{
    // The page has to be scripted before create(), since the timeline is checked straight after it
    // with no reload in between.
    sync.newestPage = page({row("m1", "hello", 1000, 1), row("m2", "world", 2000, 2)});
    MessageProvider &chat = create();

    EXPECT_EQ(timelineIds(), (QStringList{"m1", "m2"}));
    EXPECT_EQ(senderStarts, 1);
    EXPECT_EQ(sync.startCount, 1);
    EXPECT_FALSE(chat.isLoading());
    EXPECT_EQ(chat.error(), std::nullopt);
    // The first load may use the cached recent page; the catch-up's does not.
    ASSERT_GE(sync.pageRequests.size(), 2u);
    EXPECT_FALSE(sync.pageRequests.front().forceFresh);
}

struct NoticeCase {
    const char *name;
    // Sessions the notice names; an empty set stands for all sessions, so it concerns this one
    // too.
    QSet<QString> sessionIds;
    // Reads expected beyond the reload and its catch-up: 1 however many notices arrive, 0 when
    // they name only other sessions.
    size_t extraLoads;
};

class NoticeDuringLoad : public MessageProviderFixture, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(NoticeDuringLoad, NoticesDuringOneLoadCoalesceIntoAtMostOneForcedLoad)
{
    MessageProvider &chat = create();
    // Taken after create(), so the reads of the provider's start are not counted.
    const size_t before = sync.pageRequests.size();
    // Holding the page keeps the reload unfinished, so the notices below land while it is in
    // flight.
    sync.holdPages = true;
    auto reload = startTask(chat.loadHistory(true));
    ASSERT_TRUE(waitUntil([&] { return sync.heldPageCount() == 1; }));

    for (int i = 0; i < 3; ++i)
        sync.emitNotice(GetParam().sessionIds);
    drainEvents();
    // Still one held read: a notice must not start a second read beside the running one.
    EXPECT_EQ(sync.heldPageCount(), 1);

    // Finishing one read can start the next, which is held as well, so events are drained after
    // each release until nothing is left to release.
    while (sync.releasePage())
        drainEvents();
    sync.holdPages = false;
    ASSERT_TRUE(waitUntil([&] { return reload->done; }));
    settle();

    // The reload itself, its catch-up's load, and the loads the notices asked for.
    const size_t loads = sync.pageRequests.size() - before;
    // Three notices for s1 give 2 + 1 = 3 reads rather than 5; three for s2 leave the count at 2 +
    // 0 = 2.
    EXPECT_EQ(loads, 2 + GetParam().extraLoads);
    if (GetParam().extraLoads > 0) {
        // Index `before` is the reload's own request, so this is the one right after it. It must
        // bypass the cache, or a page read before the notices could be served again.
        EXPECT_TRUE(sync.pageRequests.at(before + 1).forceFresh);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NoticeDuringLoad,
                         ::testing::Values(NoticeCase{"ThisSession", {QStringLiteral("s1")}, 1},
                                           NoticeCase{"AllSessions", {}, 1},
                                           NoticeCase{"AnotherSession", {QStringLiteral("s2")}, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// One reload: the newest page's rows, and live output that arrives before it.
struct ReloadStep {
    std::vector<Json> rows;
    // Fed in through addLocalMessage() before the step's reload starts, so the merge finds them in
    // the held timeline.
    std::vector<Json> live;
};

struct ReloadCase {
    const char *name;
    // Run in order on one provider, so a step starts from the timeline the step before it left.
    std::vector<ReloadStep> steps;
};

class ReloadSequence : public MessageProviderFixture, public ::testing::WithParamInterface<ReloadCase> {
protected:
    // What merging the rows into the held timeline gives, step by step with
    // nothing remembered from earlier reloads.
    static QList<PushMessage> mergedAfresh(const std::vector<Json> &rows, const QList<PushMessage> &held)
    {
        // Copies within the page are settled first, before the held messages come into the merge.
        const QList<PushMessage> authoritative = message_timeline::dedupeAccountMessages(
            message_timeline::messagesFromRows(QString::fromLatin1(kSession), rows));
        QList<PushMessage> merged = mergeAccountMessageTimeline(authoritative, held);
        // The comparison is by position, so the expected list must be in timeline order as well.
        message_timeline::sortTimeline(merged);
        return merged;
    }
};

// Whatever an earlier reload kept (converted rows, a settled merge), each
// reload ends where merging its page afresh ends.
TEST_P(ReloadSequence, EachReloadEndsWhereAFreshMergeEnds)
{
    // One provider serves all the steps. Creating a new one per step would discard the remembered
    // state that this test is about.
    MessageProvider &chat = create();
    int step = 0;
    for (const ReloadStep &reload : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++step));
        sync.newestPage = page(reload.rows);
        for (const Json &live : reload.live)
            chat.addLocalMessage(PushMessage::fromJson(live));
        // Read after the live messages are added and before the reload, because this is exactly
        // what the reload merges its page into.
        const QList<PushMessage> before = chat.timelineMessages();
        const size_t readsBefore = sync.pageRequests.size();
        waitForTask(chat.loadHistory(true));
        settle();
        // The reload's own read and its catch-up's read the same page.
        ASSERT_EQ(sync.pageRequests.size(), readsBefore + 2);
        // Two reads mean two merges: with rows R and held messages H, the reload leaves merge(R,
        // H) and the catch-up then leaves merge(R, merge(R, H)).
        EXPECT_EQ(chat.timelineMessages(), mergedAfresh(reload.rows, mergedAfresh(reload.rows, before)));
    }
}

// The fixture's row maker, for the table below.
struct ReloadRows : MessageProviderFixture {
    using MessageProviderFixture::row;
};

// All questions share one body, so they differ only in id, time, sequence number and client id. A
// case can then make two of them collide on the client id alone.
Json userRow(const QString &id, qint64 createdAt, qint64 seq, const char *clientId)
{
    return ReloadRows::row(id, QStringLiteral("question"), createdAt, seq,
                                       Json::object({{"sender", "user"}, {"client_message_id", clientId}}));
}

Json replyRow(const QString &id, const QString &body, qint64 createdAt, qint64 seq, const char *turn)
{
    return ReloadRows::row(id, body, createdAt, seq, Json::object({{"turn_id", turn}}));
}

// A live reply of this worker still streaming in turn t1.
Json livePlaceholder()
{
    // The id is empty, so a stored row cannot be matched to this message by id. What it shares
    // with the later final reply r1 is the turn: its conversation_id is t1, as is r1's turn_id.
    return Json::object({{"id", ""},
                         {"session_id", "s1"},
                         {"conversation_id", "t1"},
                         {"stream_id", "st1"},
                         {"msg_type", "stream"},
                         {"event_type", "chat"},
                         {"render_target", "chat"},
                         {"sender", "pc"},
                         {"is_final", false},
                         {"content", "partial"},
                         {"metadata", Json::object({{"origin_worker_id", "w1"}})},
                         {"created_at", "2026-01-01T00:00:03Z"}});
}

// The base page: question u1, reply a1, question u2. Cases pick rows from it by position, so
// changing the order here changes what they test.
const std::vector<Json> kReloadRows{userRow("u1", 1000, 1, "c1"), replyRow("a1", "answer", 2000, 2, "t0"),
                                    userRow("u2", 3000, 3, "c2")};

// Each step is written as {rows, live}. The later steps are where remembered state could mislead:
// in ARowChangesAndChangesBack, a1 goes from "answer" to "edited" and back, so a conversion kept
// from the previous step is out of date both times. In RowsReordered, a1 also moves from time 2000
// to 500, ahead of u1 at 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadSequence,
    ::testing::Values(
        ReloadCase{"TheSamePageAgain", {{kReloadRows, {}}, {kReloadRows, {}}, {kReloadRows, {}}}},
        ReloadCase{"ARowChangesAndChangesBack",
                   {{kReloadRows, {}},
                    {{kReloadRows[0], replyRow("a1", "edited", 2000, 2, "t0"), kReloadRows[2]}, {}},
                    {kReloadRows, {}}}},
        ReloadCase{"RepeatedIds",
                   {{{kReloadRows[0], kReloadRows[1], replyRow("a1", "newer", 2500, 4, "t9"), kReloadRows[2]}, {}},
                    {{kReloadRows[0], kReloadRows[1], replyRow("a1", "newer", 2500, 4, "t9"), kReloadRows[2]}, {}},
                    {kReloadRows, {}}}},
        ReloadCase{"ARepeatedFinalReplyOfATurn",
                   {{{kReloadRows[0], replyRow("a1", "first", 2000, 2, "t1"), replyRow("a2", "second", 2100, 5, "t1")},
                     {}},
                    {{kReloadRows[0], replyRow("a1", "first", 2000, 2, "t1"), replyRow("a2", "second", 2100, 5, "t1")},
                     {}}}},
        ReloadCase{"APlaceholderReplacedByTheFinalReply",
                   {{kReloadRows, {livePlaceholder()}},
                    {kReloadRows, {}},
                    {{kReloadRows[0], kReloadRows[1], kReloadRows[2], replyRow("r1", "done", 4000, 4, "t1")}, {}},
                    {{kReloadRows[0], kReloadRows[1], kReloadRows[2], replyRow("r1", "done", 4000, 4, "t1")}, {}}}},
        // A row changed in place so that two messages become copies of
        // one: the reload must not go by what the last page was like.
        ReloadCase{"AReplyMovesIntoAnotherReplysTurn",
                   {{{kReloadRows[0], replyRow("a1", "first", 2000, 2, "t1"), replyRow("a2", "second", 2100, 5, "t2")},
                     {}},
                    {{kReloadRows[0], replyRow("a1", "first", 2000, 2, "t1"), replyRow("a2", "second", 2100, 5, "t1")},
                     {}}}},
        ReloadCase{"AQuestionTakesAnotherQuestionsClientId",
                   {{kReloadRows, {}}, {{kReloadRows[0], kReloadRows[1], userRow("u2", 3000, 3, "c1")}, {}}}},
        ReloadCase{"ARowTakesAnotherRowsId",
                   {{kReloadRows, {}}, {{kReloadRows[0], kReloadRows[1], replyRow("a1", "again", 3000, 3, "t5")}, {}}}},
        ReloadCase{"RowsReordered",
                   {{kReloadRows, {}},
                    {{kReloadRows[2], kReloadRows[0], kReloadRows[1]}, {}},
                    {{replyRow("a1", "answer", 500, 2, "t0"), kReloadRows[0], kReloadRows[2]}, {}},
                    {kReloadRows, {}}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(MessageProviderTimelineTest, AnEmptyPageWithALegacyCacheImportsItOnceAndReadsAgain)
{
    PushMessage cached = PushMessage::fromJson(
        Json::object({{"id", "old1"}, {"session_id", "s1"}, {"content", "from before"}, {"created_at", "2024-01-01T00:00:00Z"}}));
    // The cache must be filled before create() for the provider to find it at its start. No page
    // is scripted, which leaves the newest page empty.
    seedLegacyCache({cached});
    MessageProvider &chat = create();

    ASSERT_EQ(sync.legacyImports.size(), 1);
    EXPECT_EQ(sync.legacyImports.front().first, QStringLiteral("s1"));
    EXPECT_EQ(sync.legacyImports.front().second.size(), 1);
    ASSERT_GE(sync.pageRequests.size(), 2u);
    EXPECT_FALSE(sync.pageRequests.at(0).forceFresh);
    // The read after the import is forced, since a cached empty page would hide the messages just
    // imported.
    EXPECT_TRUE(sync.pageRequests.at(1).forceFresh);
    // A later reload imports nothing more.
    waitForTask(chat.loadHistory(true));
    settle();
    // Still 1, not 2: an import already done is not repeated by a forced reload.
    EXPECT_EQ(sync.legacyImports.size(), 1);
}

TEST_F(MessageProviderTimelineTest, DisposingDuringALoadLeavesNoNotificationAndStillSavesTheCache)
{
    sync.holdPages = true;
    sync.newestPage = page({row("m1", "late", 1000, 1)});
    // Unlike the tests that use create(), this one needs the provider while its first load is
    // still pending.
    MessageProvider &chat = createOnly();
    ASSERT_TRUE(waitUntil([&] { return sync.heldPageCount() == 1; }));
    chat.addLocalMessage(PushMessage::fromJson(Json::object(
        {{"id", "local1"}, {"session_id", "s1"}, {"content", "live"}, {"created_at", "2026-01-01T00:00:00Z"}})));
    // Adding local1 may itself notify, so the count is taken after it and just before disposal.
    const int notificationsAtDispose = notifications;

    chat.dispose();
    // The held page is released only after dispose(), so m1 reaches a provider that is already
    // disposed.
    while (sync.releasePage())
        drainEvents();
    settle();

    EXPECT_EQ(notifications, notificationsAtDispose);
    // The late m1 is dropped, while local1, added before disposal, stays.
    EXPECT_EQ(timelineIds(), (QStringList{"local1"}));
    EXPECT_TRUE(link->disposed);
    // The save may finish after dispose() returns, so it is waited for. The one message expected
    // is local1.
    ASSERT_TRUE(waitUntil([&] { return legacyCache().size() == 1; }));
}

TEST_F(MessageProviderTimelineTest, AFailedLoadKeepsTheTimelineAndTheNextLoadClearsTheError)
{
    sync.newestPage = page({row("m1", "kept", 1000, 1)});
    MessageProvider &chat = create();

    // Set after create(), so that the starting load succeeds and there is a timeline to keep.
    sync.failNextPage = QStringLiteral("database locked");
    sync.emitNotice({QStringLiteral("s1")});
    settle();
    // The text says that reading failed and that existing messages were kept, which the next check
    // confirms.
    EXPECT_EQ(chat.error(), QStringLiteral("读取消息失败，请重试。已有消息已保留。"));
    EXPECT_EQ(timelineIds(), (QStringList{"m1"}));

    // failNextPage is not reset by the test: the failure applies to one read, so this second
    // notice gets a good page.
    sync.emitNotice({QStringLiteral("s1")});
    settle();
    EXPECT_EQ(chat.error(), std::nullopt);
}

TEST_F(MessageProviderTimelineTest, OlderPagesAreAddedUntilOneYieldsNothing)
{
    // The trailing arguments say that more history exists and give the time and id to page back
    // from. olderPages is keyed by that id, so m3 leads to the page holding m2.
    sync.newestPage = page({row("m3", "three", 3000, 3)}, true, 3000, QStringLiteral("m3"));
    sync.olderPages[QStringLiteral("m3")] = page({row("m2", "two", 2000, 2)}, true, 2000, QStringLiteral("m2"));
    MessageProvider &chat = create();

    EXPECT_TRUE(waitForTask(chat.loadOlderHistory()));
    EXPECT_EQ(timelineIds(), (QStringList{"m2", "m3"}));
    EXPECT_TRUE(chat.hasMore());

    // A newer page after paging keeps the older history.
    sync.newestPage = page({row("m4", "four", 4000, 4)}, true, 4000, QStringLiteral("m4"));
    waitForTask(chat.loadHistory(true));
    settle();
    EXPECT_EQ(timelineIds(), (QStringList{"m2", "m3", "m4"}));

    // No further older page is scripted, so this load adds nothing and returns false. That also
    // turns hasMore() off, although the last newest page announced more.
    EXPECT_FALSE(waitForTask(chat.loadOlderHistory()));
    EXPECT_FALSE(chat.hasMore());
    EXPECT_FALSE(chat.loadingOlder());
}

TEST_F(MessageProviderTimelineTest, TheErrorShowsTheSendFailureBeforeTheTurnErrorBeforeALoadError)
{
    // The failed turn and the send failure are both present from the start, so the first check
    // shows which one wins.
    sync.turnRow = Json::object({{"turn_id", "t1"}, {"state", "failed"}, {"state_seq", 3}, {"error_detail", "boom"}});
    sync.sendFailure = QStringLiteral("Message was rejected");
    MessageProvider &chat = create();
    EXPECT_EQ(chat.error(), QStringLiteral("Message was rejected"));

    sync.sendFailure.clear();
    // With the send failure gone, a reload brings up the turn error, which ends with the row's
    // error_detail, "boom".
    waitForTask(chat.loadHistory(true));
    settle();
    EXPECT_EQ(chat.error(), QStringLiteral("消息已送达服务端，但执行失败: boom"));
}

struct WakeCase {
    const char *name;
    // An empty string makes a hint that names no session; the provider acts on it as on one for
    // its own session.
    const char *sessionId;
    const char *kind;
    bool disposeFirst;
    bool acts;
    // Expected for the agent_approval kind only, and only when the provider acts on the hint at
    // all.
    bool refreshesApprovals;
};

class PushWake : public MessageProviderFixture, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(PushWake, AHintForThisSessionWakesSyncAndReloadsFresh)
{
    sync.newestPage = page({row("m1", "hello", 1000, 1)});
    MessageProvider &chat = create();
    if (GetParam().disposeFirst)
        chat.dispose();
    // The page gains m2 only after creation, so m2 can appear in the timeline only through a
    // reload caused by the hint.
    sync.newestPage = page({row("m1", "hello", 1000, 1), row("m2", "pushed", 2000, 2)});
    const size_t pagesBefore = sync.pageRequests.size();
    const int wakesBefore = sync.wakeCount;
    const int pullsBefore = sync.pullCount;
    const qsizetype callsBefore = cloud->calls.size();

    PushWakeHint hint;
    hint.eventId = QStringLiteral("ev1");
    hint.sessionId = QString::fromLatin1(GetParam().sessionId);
    hint.accountSeq = 7;
    hint.kind = QString::fromLatin1(GetParam().kind);
    // The hint goes out on the bus and the provider is never called directly, so its subscription,
    // and the end of it after dispose(), are tested too.
    PushWakeBus::publish(hint);
    settle();

    // Just the requests made since the hint was published.
    const std::vector<AccountMessagePageRequest> loads(sync.pageRequests.begin() + qsizetype(pagesBefore),
                                                       sync.pageRequests.end());
    const QStringList cloudCalls = cloud->calls.mid(callsBefore);
    if (!GetParam().acts) {
        EXPECT_TRUE(loads.empty());
        EXPECT_EQ(sync.wakeCount, wakesBefore);
        EXPECT_EQ(sync.pullCount, pullsBefore);
        EXPECT_TRUE(cloudCalls.isEmpty());
        EXPECT_FALSE(timelineIds().contains(QStringLiteral("m2")));
        return;
    }
    EXPECT_EQ(sync.wakeCount, wakesBefore + 1);
    EXPECT_EQ(sync.pullCount, pullsBefore + 1);
    ASSERT_FALSE(loads.empty());
    // The number of loads is left open, but each must be forced: a cached page could still be the
    // one with m1 alone.
    for (const AccountMessagePageRequest &load : loads)
        EXPECT_TRUE(load.forceFresh);
    EXPECT_EQ(timelineIds(), (QStringList{"m1", "m2"}));
    const QStringList approvalRefresh{QStringLiteral("listAgentApprovals"), QStringLiteral("getComputerControlState")};
    // The lists are compared whole, so the order of the two calls matters and an extra cloud call
    // fails the test.
    EXPECT_EQ(cloudCalls, GetParam().refreshesApprovals ? approvalRefresh : QStringList());
}

// AnotherSession and AfterDispose use agent_approval, the kind that would otherwise cause cloud
// calls as well, so their silence covers every effect checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, PushWake,
    ::testing::Values(WakeCase{"ThisSession", "s1", "agent_file", false, true, false},
                      WakeCase{"NoSession", "", "", false, true, false},
                      WakeCase{"AnApprovalRefreshesApprovalsAndComputerControl", "s1", "agent_approval", false, true,
                               true},
                      WakeCase{"AnotherSession", "s2", "agent_approval", false, false, false},
                      WakeCase{"AfterDispose", "s1", "agent_approval", true, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
