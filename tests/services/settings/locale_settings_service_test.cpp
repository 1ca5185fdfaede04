/*
 * Checks how the chosen language mode is read from the preference store and how a change reaches
 * listeners. load() takes over a stored name only when it matches exactly; setMode() writes first,
 * then broadcasts, and does neither when the mode stays the same.
 */
#include "services/settings/locale_settings_service.h"

#include "core/errors.h"
#include "core/preference_store.h"

#include "support/text_fixture.h"

#include <gtest/gtest.h>

namespace {

// A null stored text stands for an absent key, unlike an empty text.
struct LoadCase {
    const char *stored;
    ToviraLocaleMode mode;
};

TEST(LocaleSettingsServiceTest, LoadsOnlyAnExactNameAndTakesTheSystemModeForAnythingElse)
{
    const LoadCase cases[] = {
        {"en", ToviraLocaleMode::en},       {"zhCn", ToviraLocaleMode::zhCn}, {"system", ToviraLocaleMode::system},
        {"EN", ToviraLocaleMode::system},   {" en", ToviraLocaleMode::system}, {"zh_CN", ToviraLocaleMode::system},
        {nullptr, ToviraLocaleMode::system},
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "<absent>");
        MemoryPreferenceStore preferences;
        if (c.stored) {
            ASSERT_TRUE(preferences.setString(q("general.locale"), q(c.stored)));
        }
        // Built with zhCn so that a fallback to system is a result of load() and not just the mode
        // the service began with.
        LocaleSettingsService locale(preferences, ToviraLocaleMode::zhCn);
        locale.load();
        EXPECT_EQ(locale.mode(), c.mode);
    }
}

TEST(LocaleSettingsServiceTest, ANewModeIsStoredBeforeTheListenersHearOfItAndTheSameModeChangesNothing)
{
    MemoryPreferenceStore preferences;
    LocaleSettingsService locale(preferences);
    QStringList heard;
    // Records the mode together with what the store holds at that moment. "en/en" proves the write
    // came first; the other order would give "en/-".
    const BroadcastSubscription listening = locale.listen([&](const ToviraLocaleMode &mode) {
        heard.append(localeModeName(mode) + q("/") + preferences.string(q("general.locale")).value_or(q("-")));
    });

    // The service starts in system mode, so this is no change and leaves the key absent.
    locale.setMode(ToviraLocaleMode::system);
    EXPECT_FALSE(preferences.contains(q("general.locale")));
    locale.setMode(ToviraLocaleMode::en);
    locale.setMode(ToviraLocaleMode::en);
    EXPECT_EQ(heard, QStringList{q("en/en")});

    // A write the store refuses changes nothing and tells nobody.
    preferences.setFailWrites(true);
    // The write fails before the mode is changed, so the mode in memory still matches the one in
    // the store.
    EXPECT_THROW(locale.setMode(ToviraLocaleMode::zhCn), StateError);
    EXPECT_EQ(locale.mode(), ToviraLocaleMode::en);
    EXPECT_EQ(heard.size(), 1);
}

} // namespace
