#include "main/shell_desktop_updates.h"

#include "dialogs/desktop_update_dialog.h"
#include "l10n/tovira_localizations_context.h"
#include "platform/client_platform.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/shell/tovira_shell_screen.h"

#include "support/event_loop.h"
#include "support/fake_shell_services.h"
#include "support/widget_test_environment.h"
#include "support/windows_update_rig.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace {

// The dialog the prompt opened over the screen, while it is shown.
DesktopUpdateDialog *shownUpdatePrompt(QWidget *screen)
{
    for (auto *dialog : screen->findChildren<DesktopUpdateDialog *>(QStringLiteral("shellDesktopUpdateDialog")))
        if (dialog->isVisible())
            return dialog;
    return nullptr;
}

bool promptShowsText(QWidget *dialog, const QString &text)
{
    for (const QLabel *label : dialog->findChildren<QLabel *>())
        if (label->isVisibleTo(dialog) && label->text() == text)
            return true;
    return false;
}

// The main screen with its state over the adapter of a real desktop update
// service (Windows profile, https fake), the dialog opened as the main
// screen's host opens it.
TEST(ShellUpdatePromptTest, AnOfferedUpdateOpensTheDialogOverTheScreenAndItsEndClearsTheFlagsEvenWhenTheScreenGoes)
{
    FakeShellServices services;
    WindowsUpdateRig rig(services.virtualClock);
    ToviraLocalizationsContext l10n;
    auto screen = std::make_unique<ToviraShellScreen>(l10n);
    QPointer<QWidget> parent = screen.get();
    ShellDesktopUpdates updates(*rig.service, *rig.api,
                                [&l10n, parent](DesktopUpdateService &service, AppUpdateInfo update) {
                                    return runShellDesktopUpdateDialog(service, std::move(update), l10n, parent);
                                });
    services.realUpdates = &updates;
    services.stored = {shellTestSession(QStringLiteral("s1"), QStringLiteral("2026-01-01T10:00:00Z"))};
    ToviraShellScreenState state(services);
    state.initState();
    ASSERT_TRUE(waitUntil([&] { return services.syncStarts == 1; }));
    screen->setState(&state);
    screen->resize(1000, 700);
    screen->show();
    rig.serveManifest();

    // The first silent check finds the update; the prompt opens over the
    // screen with the record's version.
    services.virtualClock.advance(10s);
    ASSERT_TRUE(waitUntil([&] { return shownUpdatePrompt(screen.get()) != nullptr; }));
    DesktopUpdateDialog *dialog = shownUpdatePrompt(screen.get());
    EXPECT_TRUE(dialog->isModal());
    EXPECT_TRUE(promptShowsText(dialog, QStringLiteral("版本: 2.4.0")));
    EXPECT_TRUE(rig.service->isDialogOpen());
    EXPECT_TRUE(state.updateDialogShowing());
    saveScreenshot(dialog, QStringLiteral("shell_update_prompt"));

    // "稍后再说" closes it; the update stays offered.
    QPushButton *later = dialog->findChild<QPushButton *>(QStringLiteral("desktop-update-later-action"));
    ASSERT_NE(later, nullptr);
    later->click();
    ASSERT_TRUE(waitUntil([&] { return !state.updateDialogShowing(); }));
    EXPECT_FALSE(rig.service->isDialogOpen());
    EXPECT_EQ(rig.service->state(), DesktopUpdateState::available);

    // An update signal brings it back; the screen goes while it is open.
    services.updateSignals.publish(ClientUpdateSignal{QString::fromLatin1(clientPlatformName())});
    ASSERT_TRUE(waitUntil([&] { return shownUpdatePrompt(screen.get()) != nullptr; }));
    screen->setState(nullptr);
    screen.reset();
    // Otherwise no later prompt, nor the settings page's, could open.
    EXPECT_TRUE(waitUntil([&] { return !rig.service->isDialogOpen() && !state.updateDialogShowing(); }));
    state.dispose();
}

} // namespace
