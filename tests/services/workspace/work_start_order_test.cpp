/*
 * Tests the sidebar order that follows the moments at which sessions last began to work, and how
 * those moments are saved and restored. An order object is built over an in-memory preference
 * store and a virtual clock, then driven by repeated apply calls with clock steps between them.
 * Each call compares its working set with what the object remembers, returns the group keys in
 * order and rearranges the sessions inside the groups it was given. Saving is delayed, so tests
 * advance the clock or call flush before they read the store.
 */
#include "services/workspace/work_start_order.h"

#include "core/json.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"

#include "support/event_loop.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const QString kWorkStartKey = QString::fromLatin1(WorkStartOrder::kSidebarKey);

PushSession workStartSession(const QString &id)
{
    PushSession session;
    session.id = id;
    return session;
}

// Groups "a", "b", "c" in that caller order, each with the sessions
// "<group>1" and "<group>2".
OrderedMap<QList<PushSession>> workStartGroups()
{
    OrderedMap<QList<PushSession>> groups;
    for (const char *group : {"a", "b", "c"}) {
        const QString key = QString::fromLatin1(group);
        groups.insert(key, {workStartSession(key + QLatin1Char('1')), workStartSession(key + QLatin1Char('2'))});
    }
    return groups;
}

// Breaks ties between groups whose latest moments are equal, and between groups that have none.
bool workStartByKey(const QString &a, const QString &b)
{
    return a < b;
}

QStringList workStartIds(const QList<PushSession> &sessions)
{
    QStringList ids;
    for (const PushSession &session : sessions)
        ids.append(session.id);
    return ids;
}

class WorkStartOrderTest : public ::testing::Test {
protected:
    // Rebuilds the groups before each call, so an earlier rearrangement cannot leak into the next
    // result; whatever carries over is remembered by the order object.
    QStringList applyWith(WorkStartOrder &order, const QSet<QString> &working)
    {
        groups = workStartGroups();
        return order.apply(groups, working, workStartByKey);
    }

    // A missing or unreadable value becomes a null Json, so a failed save shows up as a failed
    // comparison.
    Json stored() const { return json::parse(preferences.string(kWorkStartKey).value_or(QString())).value_or(Json()); }

    MemoryPreferenceStore preferences;
    VirtualClock clock;
    // Keeps the session lists as the last apply left them, for checks on the order inside a group.
    OrderedMap<QList<PushSession>> groups;
};

TEST_F(WorkStartOrderTest, GroupsFollowWhereWorkLastBegan)
{
    WorkStartOrder order(kWorkStartKey, preferences, clock);
    // Nothing worked yet: the caller's order.
    EXPECT_EQ(applyWith(order, {}), (QStringList{"a", "b", "c"}));

    // Two sessions start together: equal moments, so the caller's order.
    EXPECT_EQ(applyWith(order, {"c2", "b1"}), (QStringList{"b", "c", "a"}));
    EXPECT_EQ(workStartIds(*groups.find("c")), (QStringList{"c2", "c1"}));

    // b1 stops; its group stays in front of a until other work begins.
    clock.advance(10ms);
    // b1 and c2 both began at 0 ms, so they still tie and the key comparison keeps b before c.
    EXPECT_EQ(applyWith(order, {"c2"}), (QStringList{"b", "c", "a"}));
    clock.advance(10ms);
    EXPECT_EQ(applyWith(order, {"c2", "a1"}), (QStringList{"a", "b", "c"}));
    // b1 starts again and moves its group to the front.
    clock.advance(10ms);
    // The moments are now b1 at 30 ms, a1 at 20 ms and c2 at 0 ms. c2 worked without a break, so
    // it keeps its first moment.
    EXPECT_EQ(applyWith(order, {"c2", "a1", "b1"}), (QStringList{"b", "a", "c"}));
    clock.advance(10ms);
    // b2 begins at 40 ms. a and c keep their places by their old moments although nothing in them
    // works any more.
    EXPECT_EQ(applyWith(order, {"b2"}), (QStringList{"b", "a", "c"}));
    EXPECT_EQ(workStartIds(*groups.find("b")), (QStringList{"b2", "b1"}));
}

TEST_F(WorkStartOrderTest, SavesOnceAfterTheDelayAndFlushesOnlyWhatIsPending)
{
    WorkStartOrder order(kWorkStartKey, preferences, clock);
    order.flush();
    EXPECT_FALSE(preferences.contains(kWorkStartKey));

    applyWith(order, {"a1"});
    clock.advance(100ms);
    applyWith(order, {"a1", "b1"});
    // The save lands 300 ms after a1 began and 200 ms after b1 did: nothing is stored at 299 ms.
    clock.advance(199ms);
    EXPECT_FALSE(preferences.contains(kWorkStartKey));
    clock.advance(1ms);
    // Stored moments are in milliseconds. The clock stands 300 ms past the start of a1, hence the
    // subtraction.
    const qint64 start = clock.now().microsecondsSinceEpoch() / 1000 - 300;
    EXPECT_EQ(json::dump(stored()),
              json::dump(Json::parse(QStringLiteral(R"({"sessions":{"b1":%1,"a1":%2}})")
                                         .arg(start + 100)
                                         .arg(start)
                                         .toStdString())));

    applyWith(order, {"c1"});
    // Clearing the earlier save means that c1 can only come from the flush.
    ASSERT_TRUE(preferences.remove(kWorkStartKey));
    order.flush();
    EXPECT_TRUE(stored()["sessions"].contains("c1"));
    // Nothing pending any more.
    ASSERT_TRUE(preferences.remove(kWorkStartKey));
    clock.advance(1s);
    order.flush();
    EXPECT_FALSE(preferences.contains(kWorkStartKey));
}

TEST_F(WorkStartOrderTest, KeepsThe400NewestWhileAllStillOrderTheSidebar)
{
    WorkStartOrder order(kWorkStartKey, preferences, clock);
    OrderedMap<QList<PushSession>> many;
    // Session s0 is the oldest and s400 the newest, each 1 ms apart, which makes one more than is
    // kept in the store.
    for (int i = 0; i < 401; ++i) {
        many.insert(QStringLiteral("g%1").arg(i), {workStartSession(QStringLiteral("s%1").arg(i))});
        clock.advance(1ms);
        order.apply(many, {QStringLiteral("s%1").arg(i)}, workStartByKey);
    }
    order.flush();
    const Json sessions = stored()["sessions"];
    EXPECT_EQ(sessions.size(), 400u);
    EXPECT_FALSE(sessions.contains("s0"));
    EXPECT_EQ(sessions.begin().key(), "s400");
    // The oldest is still in memory and still sorts above a group that
    // never worked.
    many.insert(QStringLiteral("idle"), {workStartSession(QStringLiteral("never"))});
    // Of the 402 keys, g400 down to g1 fill positions 0 to 399, so g0 is at 400 and idle at 401.
    const QStringList keys = order.apply(many, {QStringLiteral("s400")}, workStartByKey);
    EXPECT_EQ(keys.at(400), QStringLiteral("g0"));
    EXPECT_EQ(keys.last(), QStringLiteral("idle"));
}

struct WorkStartRestoreCase {
    const char *name;
    const char *stored;
    // The moment expected after the restore; empty when the stored text yields none for s1.
    std::optional<qint64> s1;
};

class WorkStartRestore : public WorkStartOrderTest, public ::testing::WithParamInterface<WorkStartRestoreCase> {};

TEST_P(WorkStartRestore, MergesOnlyNumbersUnderWhatIsInMemory)
{
    ASSERT_TRUE(preferences.setString(kWorkStartKey, QString::fromUtf8(GetParam().stored)));
    WorkStartOrder order(kWorkStartKey, preferences, clock);
    waitForTask(order.restore());
    EXPECT_EQ(order.momentOf(QStringLiteral("s1")), GetParam().s1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkStartRestore,
    ::testing::Values(WorkStartRestoreCase{"integer", R"({"sessions":{"s1":1700000000000}})", 1700000000000},
                      WorkStartRestoreCase{"real_truncated", R"({"sessions":{"s1":1.7e12}})", 1700000000000},
                      WorkStartRestoreCase{"text_dropped", R"({"sessions":{"s1":"1700000000000"}})", std::nullopt},
                      WorkStartRestoreCase{"sessions_not_an_object", R"({"sessions":[1]})", std::nullopt},
                      WorkStartRestoreCase{"not_json", R"({"sessions":)", std::nullopt},
                      WorkStartRestoreCase{"empty", "", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WorkStartOrderTest, RestoredMomentsOrderUntilTheFirstApplyRestampsWhatWorks)
{
    ASSERT_TRUE(preferences.setString(kWorkStartKey, QStringLiteral(R"({"sessions":{"c1":20,"b1":10}})")));
    WorkStartOrder order(kWorkStartKey, preferences, clock);
    // In memory first: a moment noted before the restore wins.
    EXPECT_EQ(applyWith(order, {"b1"}), (QStringList{"b", "a", "c"}));
    const qint64 noted = *order.momentOf(QStringLiteral("b1"));
    waitForTask(order.restore());
    EXPECT_EQ(order.momentOf(QStringLiteral("b1")), noted);
    EXPECT_EQ(order.momentOf(QStringLiteral("c1")), 20);
    // c1 is not working, but its restored moment of 20 puts c ahead of a, which has no moment.
    EXPECT_EQ(applyWith(order, {"b1"}), (QStringList{"b", "c", "a"}));
}

} // namespace
