/*
 * Checks when a push wake-up leads to a notification and what that notification says. A recording
 * notifier replaces the desktop and hands back a chosen failure, while the fixture supplies
 * preferences and a changeable language. Each request consults the stored switch, picks its text
 * by kind, translates it and passes it to the notifier along with a payload and an id derived from
 * the event. The tests then read the recorded notifications.
 */
#include "core/preference_store.h"
#include "l10n/tovira_localizations.h"
#include "platform/local_notifier.h"
#include "services/desktop/notification_service.h"
#include "support/event_loop.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <vector>

namespace {

// Stands in for the desktop: records what it was asked to show.
class RecordingNotifier final : public LocalNotifier {
public:
    // Writes into the caller's vector, which must therefore outlive the service that owns this
    // notifier. An empty failure means success.
    explicit RecordingNotifier(std::vector<LocalNotification> &shown, std::string failure = {})
        : m_shown(shown)
        , m_failure(std::move(failure))
    {
    }
    void show(const LocalNotification &notification, Done done) override
    {
        m_shown.push_back(notification);
        // Reports back before show returns, so the result is there without waiting for a desktop.
        done(m_failure);
    }

private:
    std::vector<LocalNotification> &m_shown;
    std::string m_failure;
};

// The interface's language, which the user may change between two
// notifications.
NotificationService::Translate translateIn(const ToviraLocalizations *const &language)
{
    // Captures the caller's pointer variable itself, not its present value. Pointing it at another
    // language takes effect at the next lookup, and the variable has to outlive the service.
    return [&language](const QString &key) { return language->text(key); };
}

// The service holds on to the preferences, the vector and the language pointer, so it is declared
// after them and destroyed first.
struct NotificationFixture {
    MemoryPreferenceStore preferences;
    std::vector<LocalNotification> shown;
    ToviraLocalizations chinese = ToviraLocalizations::chinese();
    ToviraLocalizations english = ToviraLocalizations::english();
    const ToviraLocalizations *language = &chinese;
    NotificationService service{preferences, std::make_unique<RecordingNotifier>(shown), translateIn(language)};
};

const QString kSwitch = QString::fromLatin1(NotificationService::kEnabledKey);

} // namespace

TEST(NotificationServiceTest, SwitchDefaultsOnAndOffSuppressesWakeNotifications)
{
    NotificationFixture f;
    waitForTask(f.service.init());
    EXPECT_TRUE(f.service.isEnabled());
    waitForTask(f.service.showPushWakeNotification(QStringLiteral("e1"), QStringLiteral("agent_file"), {}));
    EXPECT_EQ(f.shown.size(), 1u);

    // The result is the state now in force, so switching off answers false without that being a
    // failure.
    EXPECT_FALSE(waitForTask(f.service.setEnabled(false, false)));
    EXPECT_EQ(f.preferences.boolean(kSwitch), false);
    waitForTask(f.service.showPushWakeNotification(QStringLiteral("e2"), QStringLiteral("agent_file"), {}));
    // Still one: the second event was dropped, not queued for later.
    EXPECT_EQ(f.shown.size(), 1u);

    // The permission request answers true on the desktop.
    EXPECT_TRUE(waitForTask(f.service.setEnabled(true, true)));
    EXPECT_EQ(f.preferences.boolean(kSwitch), true);
}

TEST(NotificationServiceTest, WakeNotificationRereadsTheStoredSwitch)
{
    NotificationFixture f;
    waitForTask(f.service.init());
    // Changed by someone else after init: the stored value wins.
    ASSERT_TRUE(f.preferences.setBoolean(kSwitch, false));
    waitForTask(f.service.showPushWakeNotification(QStringLiteral("e1"), QStringLiteral("agent_error"), {}));
    EXPECT_TRUE(f.shown.empty());
}

TEST(NotificationServiceTest, SwitchThatCannotBeStoredIsAnErrorAndMemoryStays)
{
    NotificationFixture f;
    f.preferences.setFailWrites(true);
    EXPECT_TRUE(waitForError(f.service.setEnabled(false, false)).has_value());
    // The switch in memory may change only after the store has accepted the value; otherwise the
    // two would disagree until the next start.
    EXPECT_TRUE(f.service.isEnabled());
}

TEST(NotificationServiceTest, NotificationIdIsFnv1aOverUtf16WithTheTopBitCleared)
{
    // For "a" the plain 32-bit FNV-1a hash is 0xE40C292C; clearing the top bit gives 0x640C292C,
    // which is 1678518572. For "abc" it is 0x1A47E90B, whose top bit is already clear, so
    // 440920331 is the hash unchanged.
    const std::pair<QString, std::uint32_t> cases[] = {
        {QStringLiteral("abc"), 440920331u},
        {QStringLiteral("a"), 1678518572u},
        {QStringLiteral("evt-2024-05-06-0001"), 952030036u},
        {QStringLiteral("événement"), 1467996600u},
        // One character, two code units: a byte-wise hash gives another id.
        {QString::fromUtf8("\xF0\x9F\x98\x80"), 1261552824u},
    };
    for (const auto &[eventId, expected] : cases) {
        const std::uint32_t id = NotificationService::notificationIdForEvent(eventId);
        EXPECT_EQ(id, expected) << eventId.toStdString();
        EXPECT_GT(id, 0u);
        // With the top bit clear, the id also fits a signed 32-bit integer as a positive number.
        EXPECT_LT(id, 0x80000000u);
    }
}

TEST(NotificationServiceTest, WakeNotificationTextFollowsTheTrimmedKind)
{
    NotificationFixture f;
    const QString kinds[] = {QStringLiteral("agent_file"), QStringLiteral("agent_error"),
                             QStringLiteral("agent_approval"), QStringLiteral("agent_reply")};
    // Fills indexes 0 to 3 in the order of kinds; the padded kind lands at 4 and the unknown one
    // at 5.
    for (const QString &kind : kinds)
        waitForTask(f.service.showPushWakeNotification(QStringLiteral("e"), kind, QStringLiteral(" s1 ")));
    // Padding around a kind does not change the choice.
    waitForTask(f.service.showPushWakeNotification(QStringLiteral("e"), QStringLiteral(" agent_file\n"), {}));
    // Unknown kinds share one text.
    waitForTask(f.service.showPushWakeNotification(QStringLiteral("e"), QStringLiteral("other"), {}));

    ASSERT_EQ(f.shown.size(), 6u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_FALSE(f.shown[i].title.empty());
        EXPECT_FALSE(f.shown[i].body.empty());
        // The session id was passed with spaces around it and must arrive trimmed.
        EXPECT_EQ(f.shown[i].payload, "s1");
        // The id depends on the event alone, so different kinds for one event share it.
        EXPECT_EQ(f.shown[i].id, NotificationService::notificationIdForEvent(QStringLiteral("e")));
        // Compares each title with the ones before it, so all four kinds are told apart.
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(f.shown[i].title, f.shown[j].title) << i << " vs " << j;
    }
    EXPECT_EQ(f.shown[4].title, f.shown[0].title);
    // An unknown kind falls back to the wording of agent_reply.
    EXPECT_EQ(f.shown[5].title, f.shown[3].title);
}

TEST(NotificationServiceTest, EveryKindSpeaksTheInterfacesLanguageOfTheMoment)
{
    static const QRegularExpression han(QStringLiteral("[\\x{4E00}-\\x{9FFF}]"));
    NotificationFixture f;
    const QString kinds[] = {QStringLiteral("agent_file"), QStringLiteral("agent_error"),
                             QStringLiteral("agent_approval"), QStringLiteral("agent_reply")};
    // English comes first because the fixture starts in Chinese, so the very first round already
    // needs the change to be noticed by a running service.
    for (const ToviraLocalizations *language : {&f.english, &f.chinese}) {
        f.language = language;
        f.shown.clear();
        for (const QString &kind : kinds)
            waitForTask(f.service.showPushWakeNotification(QStringLiteral("e"), kind, {}));
        ASSERT_EQ(f.shown.size(), 4u);
        for (const LocalNotification &notification : f.shown) {
            for (const std::string &text : {notification.title, notification.body}) {
                // Works in both directions: English text may contain no Chinese character, and
                // Chinese text must contain at least one. A title or body left untranslated fails
                // in one of the rounds.
                EXPECT_EQ(QString::fromStdString(text).contains(han), !language->isEnglish()) << text;
            }
        }
    }
}

TEST(NotificationServiceTest, NotifierFailureReachesTheCaller)
{
    // Built by hand because the fixture's notifier always succeeds.
    MemoryPreferenceStore preferences;
    std::vector<LocalNotification> shown;
    const ToviraLocalizations chinese;
    const ToviraLocalizations *language = &chinese;
    NotificationService service(preferences, std::make_unique<RecordingNotifier>(shown, "no notification daemon"),
                                translateIn(language));
    // The text given to the notifier's callback becomes the error of the awaited task, word for
    // word.
    EXPECT_EQ(waitForError(service.showPushWakeNotification(QStringLiteral("e"), QStringLiteral("agent_file"), {})),
              QStringLiteral("no notification daemon"));
}
