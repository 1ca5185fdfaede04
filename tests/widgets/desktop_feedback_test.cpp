/*
 * Checks that the task behind the feedback dialog finishes in three situations: the user presses
 * OK, the parent widget is already gone, or the parent is deleted while the dialog is open. The
 * tests start the task with startTask(), look the dialog up by object name through openFeedback(),
 * and read the task's progress from the returned outcome.
 */
#include "widgets/desktop_feedback.h"

#include "l10n/tovira_localizations_context.h"

#include "support/event_loop.h"
#include "support/widget_test_environment.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace desktop_feedback_tests {

// Only a visible dialog counts, so one that is closed but still allocated is not found. Returns
// null when there is none, which lets waitUntil() poll it.
QDialog *openFeedback()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QDialog *>(widget); dialog && dialog->objectName() == QStringLiteral("desktop_feedback_dialog") && dialog->isVisible())
            return dialog;
    for (QWidget *widget : QApplication::allWidgets())
        if (auto *dialog = qobject_cast<QDialog *>(widget); dialog && dialog->objectName() == QStringLiteral("desktop_feedback_dialog") && dialog->isVisible())
            return dialog;
    return nullptr;
}

TEST(DesktopFeedback, ShowsTheMessageAndCompletesWhenClosed)
{
    ToviraLocalizationsContext l10n(ToviraLocalizations::english());
    QWidget screen;
    screen.resize(400, 300);
    screen.show();
    // The message is Chinese while the localizations are English, so the label check also proves
    // that the text is shown as given.
    const auto outcome = startTask(showDesktopFeedback(&screen, QStringLiteral("无法打开链接"), l10n));
    ASSERT_TRUE(waitUntil([] { return openFeedback() != nullptr; }));
    QDialog *dialog = openFeedback();
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("desktop_feedback_message"))->text(), QStringLiteral("无法打开链接"));
    auto *ok = dialog->findChild<QPushButton *>(QStringLiteral("desktop_feedback_ok"));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    saveScreenshot(dialog, QStringLiteral("desktop_feedback_dialog"));
    // The task must stay pending for as long as the dialog is open.
    EXPECT_FALSE(outcome->done);
    ok->click();
    EXPECT_TRUE(waitUntil([&] { return outcome->done; }));
    EXPECT_FALSE(outcome->error);
}

TEST(DesktopFeedback, AClosedScreenShowsNothing)
{
    ToviraLocalizationsContext l10n;
    // QPointer turns null when its widget is deleted, so the call below receives a null parent and
    // no dangling one.
    QPointer<QWidget> screen = new QWidget;
    delete screen.data();
    const auto outcome = startTask(showDesktopFeedback(screen, QStringLiteral("x"), l10n));
    // Checked without waiting: with no parent the task has to finish within startTask().
    EXPECT_TRUE(outcome->done);
    EXPECT_EQ(openFeedback(), nullptr);
}

TEST(DesktopFeedback, CompletesWhenTheScreenClosesUnderTheDialog)
{
    ToviraLocalizationsContext l10n;
    auto *screen = new QWidget;
    screen->show();
    const auto outcome = startTask(showDesktopFeedback(screen, QStringLiteral("x"), l10n));
    ASSERT_TRUE(waitUntil([] { return openFeedback() != nullptr; }));
    delete screen;
    EXPECT_TRUE(waitUntil([&] { return outcome->done; }));
}

} // namespace desktop_feedback_tests
