/*
 * Checks that the tray menu has the right entries in the right order, reports a choice by its key
 * and changes its texts with the localizations context.
 */
#include "screens/frame/tovira_tray.h"

#include "l10n/tovira_localizations_context.h"
#include "support/widget_test_environment.h"

#include <QtGui/QAction>
#include <QtWidgets/QMenu>

#include <gtest/gtest.h>

namespace {

// Flattens the menu to "objectName:text" entries, with "--" for a separator, so one comparison
// covers keys, texts and order.
QStringList menuTexts(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("--") : action->objectName() + ':' + action->text());
    return texts;
}

TEST(ToviraTrayTest, TheMenuIsShowSeparatorQuitAndFollowsTheLanguage)
{
    ToviraLocalizationsContext l10n;
    ToviraTray tray(l10n);
    EXPECT_EQ(menuTexts(tray.menu()), QStringList({"show:显示窗口", "--", "quit:退出"}));
    tray.menu()->popup(QPoint(0, 0));
    saveScreenshot(tray.menu(), QStringLiteral("tray_menu"));
    tray.menu()->hide();

    QStringList chosen;
    QObject::connect(&tray, &ToviraTray::menuItemChosen, [&](const QString &key) { chosen << key; });
    tray.menu()->findChild<QAction *>(QStringLiteral("quit"))->trigger();
    EXPECT_EQ(chosen, QStringList{"quit"});

    // The menu built earlier is read again: its texts must change in place while the keys stay the
    // same.
    l10n.setLocalizations(ToviraLocalizations::english());
    EXPECT_EQ(menuTexts(tray.menu()), QStringList({"show:Show window", "--", "quit:Quit"}));
}

} // namespace
