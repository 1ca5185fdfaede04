#include "dialogs/asked_dialog.h"

#include "support/event_loop.h"

#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace {

struct DismissalCase {
    const char *name;
    DialogDismissal dismissal;
    // Whether a click on the window under the dialog answers it.
    bool outsideClickAnswers;
};

void PrintTo(const DismissalCase &value, std::ostream *out)
{
    *out << value.name;
}

class AskedDialogDismissal : public ::testing::TestWithParam<DismissalCase> {};

// Clicks and keys go through the window system's path, where modality
// decides which window gets them, as a user's would.
void clickWindowAt(QWidget *window, QPoint at)
{
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
    QCoreApplication::processEvents();
}

} // namespace

// The window under an asked dialog never takes a click or a key while the
// dialog is open; only a dialog asked to close on an outside click answers
// that click, as cancelled, and a click inside it closes nothing.
TEST_P(AskedDialogDismissal, TheWindowUnderTakesNoInputAndOnlyAnOutsideClickDialogIsClosedByIt)
{
    QWidget window;
    window.resize(600, 400);
    auto *layout = new QVBoxLayout(&window);
    auto *button = new QPushButton(QStringLiteral("behind"));
    auto *field = new QLineEdit;
    layout->addWidget(button);
    layout->addWidget(field);
    int buttonClicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++buttonClicks; });
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    field->setFocus();

    auto *dialog = new QDialog(&window);
    dialog->resize(200, 100);
    auto answer = startTask(askDialog(dialog, GetParam().dismissal));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));

    clickWindowAt(dialog, QPoint(20, 20));
    EXPECT_FALSE(answer->done);

    QTest::keyClick(window.windowHandle(), Qt::Key_X);
    clickWindowAt(&window, button->geometry().center());
    EXPECT_EQ(buttonClicks, 0);
    EXPECT_TRUE(field->text().isEmpty());
    if (GetParam().outsideClickAnswers) {
        EXPECT_TRUE(waitUntil([&] { return answer->done; }, kTestWatchdog));
    }
    drainEvents();
    EXPECT_EQ(answer->done, GetParam().outsideClickAnswers);

    if (answer->done) {
        ASSERT_TRUE(answer->value.has_value());
        EXPECT_EQ(answer->value->result(), QDialog::Rejected);
        EXPECT_FALSE(dialog->isVisible());
    } else {
        dialog->accept();
        ASSERT_TRUE(waitUntil([&] { return answer->done; }, kTestWatchdog));
        EXPECT_EQ(answer->value->result(), QDialog::Accepted);
    }
    answer->value.reset();
    // Once the dialog is answered the window takes clicks again.
    ASSERT_TRUE(waitUntil([&] { return window.findChildren<QDialog *>().isEmpty(); }, kTestWatchdog));
    clickWindowAt(&window, button->geometry().center());
    EXPECT_EQ(buttonClicks, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, AskedDialogDismissal,
                         ::testing::Values(DismissalCase{"own_controls", DialogDismissal::ownControls, false},
                                           DismissalCase{"outside_click", DialogDismissal::outsideClick, true}),
                         [](const auto &info) { return std::string(info.param.name); });
