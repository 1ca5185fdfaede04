/*
 * Checks which settings page the screen state selects, which pages it remembers as opened, and
 * what its static table and titles return. The state takes a requested id at construction and then
 * moves through select(), which announces each change with selectedChanged and extends the opened
 * list.
 */
#include "providers/settings/desktop_settings_screen_state.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace desktop_settings_state_tests {

TEST(DesktopSettingsScreenState, OpensAKnownDestinationElseGeneral)
{
    EXPECT_EQ(DesktopSettingsScreenState(QStringLiteral("ai")).selected(), QStringLiteral("ai"));
    const DesktopSettingsScreenState unknown(QStringLiteral("billing"));
    EXPECT_EQ(unknown.selected(), QStringLiteral("general"));
    EXPECT_EQ(unknown.opened(), QStringList{QStringLiteral("general")});
}

TEST(DesktopSettingsScreenState, SelectingKeepsEveryOpenedPageInFirstOpeningOrder)
{
    DesktopSettingsScreenState state(QStringLiteral("general"));
    QStringList shown;
    QObject::connect(&state, &DesktopSettingsScreenState::selectedChanged, [&](const QString &id) { shown << id; });
    state.select(QStringLiteral("devices"));
    state.select(QStringLiteral("account"));
    state.select(QStringLiteral("devices"));
    // Selecting the page already shown emits nothing, so four calls give three signals. Going back
    // to devices on the call before did emit, but added no second entry to opened().
    state.select(QStringLiteral("devices"));
    EXPECT_EQ(shown, (QStringList{QStringLiteral("devices"), QStringLiteral("account"), QStringLiteral("devices")}));
    EXPECT_EQ(state.opened(),
              (QStringList{QStringLiteral("general"), QStringLiteral("devices"), QStringLiteral("account")}));
}

TEST(DesktopSettingsScreenState, DestinationTableAndTitles)
{
    QStringList ids;
    for (const DesktopSettingsDestination &destination : DesktopSettingsScreenState::destinations())
        ids << destination.id;
    EXPECT_EQ(ids, (QStringList{"general", "account", "cloud", "ai", "rules", "skills", "devices"}));
    EXPECT_EQ(DesktopSettingsScreenState::pageTitle(QStringLiteral("devices")), QStringLiteral("设备管理"));
    // skills is in the table yet has an empty title, while an id outside the table gets the
    // general settings title.
    EXPECT_EQ(DesktopSettingsScreenState::pageTitle(QStringLiteral("skills")), QString());
    EXPECT_EQ(DesktopSettingsScreenState::pageTitle(QStringLiteral("nope")), QStringLiteral("常规设置"));
}

} // namespace desktop_settings_state_tests
