/*
 * Exercises the question asked before an executable file is opened, from the dialog's content to
 * the boolean its task yields. One table-driven test answers the same question in four ways on a
 * single DesktopFileActions object, and a second test asks it with no parent widget. Dialogs are
 * found by object name among the live widgets, so those names are part of what the tests rely on.
 */
#include "widgets/desktop_file_actions.h"

#include "l10n/tovira_localizations_context.h"

#include "support/event_loop.h"
#include "support/widget_test_environment.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtGui/QKeyEvent>

#include <gtest/gtest.h>

namespace desktop_file_actions_tests {

// The visibility test matters because the question is asked repeatedly: a dialog answered in an
// earlier pass must not be taken for the new one.
QDialog *openExecutableQuestion()
{
    for (QWidget *widget : QApplication::allWidgets())
        if (auto *dialog = qobject_cast<QDialog *>(widget);
            dialog && dialog->objectName() == QStringLiteral("open_executable_dialog") && dialog->isVisible())
            return dialog;
    return nullptr;
}

// Sends the press straight to the dialog and not to the focused button, so QDialog's own key
// handling decides: Return clicks the default button, Escape rejects.
void pressKey(QDialog *dialog, Qt::Key key)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(dialog, &press);
}

// The question shows the whole path and cancels unless the user picks
// "open": Enter, Escape and closing the window all decline.
TEST(DesktopFileActions, TheExecutableQuestionShowsThePathAndDefaultsToCancel)
{
    ToviraLocalizationsContext l10n(ToviraLocalizations::english());
    QWidget screen;
    screen.resize(480, 320);
    screen.show();
    DesktopFileActions actions(&screen, l10n);
    const QString path = QStringLiteral("/home/user/project/.kelvra/outbox/f1/install.sh");

    struct Answer {
        const char *name;
        std::function<void(QDialog *)> act;
        // The expected result of the task; it also picks the one pass that takes the screenshot.
        bool opens;
    };
    const QList<Answer> answers{
        {"enter", [](QDialog *dialog) { pressKey(dialog, Qt::Key_Return); }, false},
        {"escape", [](QDialog *dialog) { pressKey(dialog, Qt::Key_Escape); }, false},
        {"close", [](QDialog *dialog) { dialog->close(); }, false},
        {"open", [](QDialog *dialog) { dialog->findChild<QPushButton *>(QStringLiteral("open_executable_open"))->click(); }, true},
    };
    for (const Answer &answer : answers) {
        const auto outcome = startTask(actions.confirmOpenExecutable(path));
        ASSERT_TRUE(waitUntil([] { return openExecutableQuestion() != nullptr; })) << answer.name;
        QDialog *dialog = openExecutableQuestion();
        EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("open_executable_path"))->text(), path);
        auto *cancel = dialog->findChild<QPushButton *>(QStringLiteral("open_executable_cancel"));
        auto *open = dialog->findChild<QPushButton *>(QStringLiteral("open_executable_open"));
        ASSERT_TRUE(cancel && open);
        // Return triggers whichever button is default, so this is what makes the "enter" row
        // decline.
        EXPECT_TRUE(cancel->isDefault());
        EXPECT_FALSE(open->isDefault());
        EXPECT_EQ(open->text(), QStringLiteral("Open anyway"));
        if (answer.opens)
            saveScreenshot(dialog, QStringLiteral("open_executable_dialog"));
        answer.act(dialog);
        // The pass must end before the next one starts, or the next lookup could find this dialog.
        ASSERT_TRUE(waitUntil([&] { return outcome->done; })) << answer.name;
        EXPECT_EQ(*outcome->value, answer.opens) << answer.name;
    }
}

TEST(DesktopFileActions, NoQuestionWithoutItsScreen)
{
    ToviraLocalizationsContext l10n;
    QPointer<QWidget> screen = new QWidget;
    delete screen.data();
    DesktopFileActions actions(screen, l10n);
    // A null parent counts as a refusal: the task yields false with nobody there to answer.
    EXPECT_FALSE(waitForTask(actions.confirmOpenExecutable(QStringLiteral("/tmp/x.sh"))));
}

} // namespace desktop_file_actions_tests
