#include "services/cloud/push_notification_service.h"

#include "core/clock.h"
#include "core/preference_store.h"
#include "services/cloud/push_wake_bus.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "support/event_loop.h"
#include "support/recorded_failures.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

PushWakeHint hint(const QString &eventId, qint64 accountSeq, const QString &sessionId = QStringLiteral("s1"))
{
    return PushWakeHint{eventId, sessionId, accountSeq, accountSeq, QStringLiteral("agent_file")};
}

QString hintText(const PushWakeHint &value)
{
    return json::dumpText(value.toJson());
}

// Every hint published on the bus while it lives.
struct PublishedHints {
    QList<PushWakeHint> hints;
    BroadcastSubscription subscription =
        PushWakeBus::hints().listen([this](const PushWakeHint &value) { hints.push_back(value); });

    QList<qint64> accountSeqs() const
    {
        QList<qint64> seqs;
        for (const PushWakeHint &value : hints)
            seqs.push_back(value.accountSeq);
        return seqs;
    }
};

TEST(PushWakeHintTest, ReadsPushDataByTheirTextAndRejectsIncompleteHints)
{
    struct Case {
        const char *name;
        QVariantMap data;
        std::optional<PushWakeHint> expected;
    };
    const QString e = QStringLiteral("e1");
    const QString s = QStringLiteral("s1");
    const Case cases[] = {
        {"texts, trimmed",
         {{"event_id", " e1 "}, {"session_id", " s1 "}, {"server_seq", " 12 "}, {"account_seq", "15"}, {"kind", " agent_error "}},
         PushWakeHint{e, s, 12, 15, QStringLiteral("agent_error")}},
        {"numbers", {{"event_id", e}, {"session_id", s}, {"server_seq", 12}, {"account_seq", qint64(15)}},
         PushWakeHint{e, s, 12, 15, QString()}},
        {"server sequence stands in", {{"event_id", e}, {"session_id", s}, {"server_seq", "17"}},
         PushWakeHint{e, s, 17, 17, QString()}},
        {"account sequence 0 replaced", {{"event_id", e}, {"session_id", s}, {"server_seq", "17"}, {"account_seq", "0"}},
         PushWakeHint{e, s, 17, 17, QString()}},
        {"no sequence", {{"event_id", e}, {"session_id", s}}, std::nullopt},
        {"unparsable sequences", {{"event_id", e}, {"session_id", s}, {"server_seq", "x"}, {"account_seq", "1.5"}},
         std::nullopt},
        {"empty event id", {{"event_id", " "}, {"session_id", s}, {"account_seq", "3"}}, std::nullopt},
        {"no session id", {{"event_id", e}, {"account_seq", "3"}}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PushWakeHint::fromData(c.data), c.expected) << c.name;

    EXPECT_EQ(json::dump(PushWakeHint{e, s, 0, 17, QString()}.toJson()),
              QByteArray(R"({"event_id":"e1","session_id":"s1","server_seq":0,"account_seq":17,"kind":""})"));
}

TEST(PushNotificationServiceTest, StoresOneHintPerEventUnderItsUrlSafeKey)
{
    MemoryPreferenceStore preferences;
    // The ids "??>" and "???" encode to "Pz8+" and "Pz8/" in plain base64.
    waitForTask(PushNotificationService::persistWakeHint(preferences, hint(QStringLiteral("?\?>"), 4)));
    waitForTask(PushNotificationService::persistWakeHint(preferences, hint(QStringLiteral("?\?\?"), 5)));
    waitForTask(PushNotificationService::persistWakeHint(preferences, hint(QStringLiteral("?\?>"), 6)));

    EXPECT_EQ(preferences.keys(), (QStringList{QStringLiteral("push.pending_wake_hint.v2.Pz8-"),
                                               QStringLiteral("push.pending_wake_hint.v2.Pz8_")}));
    EXPECT_EQ(preferences.string(QStringLiteral("push.pending_wake_hint.v2.Pz8-")), hintText(hint(QStringLiteral("?\?>"), 6)));
    EXPECT_EQ(pushWakeHintKey(QStringLiteral("e")), QStringLiteral("push.pending_wake_hint.v2.ZQ"));
}

TEST(PushNotificationServiceTest, KeepsTheHundredHintsWithTheHighestAccountSequences)
{
    MemoryPreferenceStore preferences;
    const QString junkKey = QStringLiteral("push.pending_wake_hint.v2.junk");
    ASSERT_TRUE(preferences.setString(junkKey, QStringLiteral("not json")));
    for (int seq = 1; seq <= 100; ++seq)
        waitForTask(PushNotificationService::persistWakeHint(preferences, hint(QStringLiteral("e%1").arg(seq), seq)));
    EXPECT_EQ(preferences.keys(QStringLiteral("push.pending_wake_hint.v2.")).size(), 101);

    waitForTask(PushNotificationService::persistWakeHint(preferences, hint(QStringLiteral("e500"), 500)));
    EXPECT_FALSE(preferences.contains(pushWakeHintKey(QStringLiteral("e1"))));
    EXPECT_TRUE(preferences.contains(pushWakeHintKey(QStringLiteral("e2"))));
    EXPECT_TRUE(preferences.contains(pushWakeHintKey(QStringLiteral("e500"))));
    EXPECT_TRUE(preferences.contains(junkKey)) << "unreadable keys are neither counted nor deleted";

    waitForTask(PushNotificationService::persistWakeHint(preferences, hint(QStringLiteral("low"), 1)));
    EXPECT_FALSE(preferences.contains(pushWakeHintKey(QStringLiteral("low"))));
    EXPECT_EQ(preferences.keys(QStringLiteral("push.pending_wake_hint.v2.")).size(), 101);
}

TEST(PushNotificationServiceTest, ReplayPublishesInAccountOrderOncePerEventAndDeletesWhatItRead)
{
    MemoryPreferenceStore preferences;
    PushNotificationService service(preferences);
    const PushWakeHint legacyOnly = hint(QStringLiteral("legacy"), 5);
    const PushWakeHint legacyShadowed{QStringLiteral("same"), QStringLiteral("old"), 1, 1, QString()};
    const PushWakeHint perEvent{QStringLiteral("same"), QStringLiteral("new"), 9, 9, QStringLiteral("agent_approval")};
    ASSERT_TRUE(preferences.setStringList(QStringLiteral("push.pending_wake_hints.v1"),
                                          {hintText(legacyOnly), hintText(legacyShadowed), QStringLiteral("[1]")}));
    waitForTask(service.persistWakeHint(perEvent));
    waitForTask(service.persistWakeHint(hint(QStringLiteral("three"), 3)));
    ASSERT_TRUE(preferences.setString(QStringLiteral("push.pending_wake_hint.v2.bad"), QStringLiteral("{not json")));

    // A listener that stores hints while the replay runs, one of them for an
    // event the replay has read: both stay for the next replay.
    PublishedHints published;
    auto storing = PushWakeBus::hints().listen([&](const PushWakeHint &value) {
        if (value.eventId != QLatin1String("legacy"))
            return;
        waitForTask(service.persistWakeHint(hint(QStringLiteral("late"), 7)));
        waitForTask(service.persistWakeHint(hint(QStringLiteral("three"), 8)));
    });
    waitForTask(service.replayPendingHints());

    EXPECT_EQ(published.accountSeqs(), (QList<qint64>{3, 5, 9}));
    EXPECT_EQ(published.hints.value(2), perEvent);
    EXPECT_EQ(preferences.keys(), (QStringList{pushWakeHintKey(QStringLiteral("late")), pushWakeHintKey(QStringLiteral("three"))}));

    storing.cancel();
    published.hints.clear();
    waitForTask(service.replayPendingHints());
    EXPECT_EQ(published.accountSeqs(), (QList<qint64>{7, 8}));
    EXPECT_TRUE(preferences.keys().isEmpty());
}

TEST(PushNotificationServiceTest, ReplayWithNothingStoredTouchesNothing)
{
    MemoryPreferenceStore preferences;
    ASSERT_TRUE(preferences.setString(QStringLiteral("other"), QStringLiteral("kept")));
    preferences.setFailWrites(true); // any deletion would raise
    PushNotificationService service(preferences);
    PublishedHints published;
    EXPECT_EQ(waitForError(service.replayPendingHints()), std::nullopt);
    EXPECT_TRUE(published.hints.isEmpty());
}

TEST(PushNotificationServiceTest, ReplayPassesOnAStoreThatRefusesTheDeletion)
{
    MemoryPreferenceStore preferences;
    PushNotificationService service(preferences);
    waitForTask(service.persistWakeHint(hint(QStringLiteral("e1"), 1)));
    preferences.setFailWrites(true);
    PublishedHints published;
    EXPECT_TRUE(waitForError(service.replayPendingHints()).has_value());
    EXPECT_EQ(published.hints.size(), 1);
}

TEST(PushNotificationServiceTest, TheBackgroundHandlerDoesNothingWithPushOff)
{
    MemoryPreferenceStore preferences;
    TempDir logFolder;
    AgentDiagnosticLogService log(Clock::system(), EnvironmentMap{}, logFolder.path());
    int notifications = 0;
    int syncRequests = 0;
    int initializations = 0;
    PushBackgroundContext context{
        .config = PushRuntimeConfig{},
        .diagnosticLog = log,
        .initializeMessaging = [&]() -> QCoro::Task<void> {
            ++initializations;
            co_return;
        },
        .preferences = &preferences,
        .showNotification = [&](QString, QString, QString) -> QCoro::Task<void> {
            ++notifications;
            co_return;
        },
        .requestBackgroundSync = [&](QString, qint64) -> QCoro::Task<void> {
            ++syncRequests;
            co_return;
        },
    };
    const QVariantMap data{{"event_id", "e1"}, {"session_id", "s1"}, {"account_seq", "4"}};
    waitForTask(kelvraFirebaseMessagingBackgroundHandler(PushBackgroundMessage{data, std::nullopt}, context));
    EXPECT_TRUE(preferences.keys().isEmpty());
    EXPECT_EQ(initializations + notifications + syncRequests, 0);

    // Switched on, each step runs even after an earlier one failed and that
    // failure is recorded, and only a data-only message gets a local
    // notification.
    context.config = PushRuntimeConfig{QStringLiteral("k"), QStringLiteral("a"), QStringLiteral("m"), QStringLiteral("p")};
    context.showNotification = [&](QString, QString, QString) -> QCoro::Task<void> {
        ++notifications;
        throw StateError(QStringLiteral("no permission"));
        co_return;
    };
    preferences.setFailWrites(true);
    waitForTask(kelvraFirebaseMessagingBackgroundHandler(PushBackgroundMessage{data, std::nullopt}, context));
    preferences.setFailWrites(false);
    waitForTask(kelvraFirebaseMessagingBackgroundHandler(PushBackgroundMessage{data, QVariantMap{{"title", "t"}}}, context));
    EXPECT_EQ(initializations, 2);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(syncRequests, 2);
    EXPECT_EQ(preferences.keys(), (QStringList{pushWakeHintKey(QStringLiteral("e1"))}));
    EXPECT_EQ(recordedFailures(log),
              (QStringList{QStringLiteral("background_wake_hint_not_stored s1: could not store a wake hint"),
                           QStringLiteral("background_notification_failed s1: no permission")}));
}

TEST(PushNotificationServiceTest, RemembersTheTrimmedAccessToken)
{
    MemoryPreferenceStore preferences;
    PushNotificationService service(preferences);
    waitForTask(service.syncForAuthenticatedAccount(QStringLiteral("  tok ")));
    EXPECT_EQ(service.accessToken(), QStringLiteral("tok"));
    waitForTask(service.unregister(QStringLiteral("tok")));
    waitForTask(service.dispose());
    EXPECT_TRUE(preferences.keys().isEmpty());
}

} // namespace
