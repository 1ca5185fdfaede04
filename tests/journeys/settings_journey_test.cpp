// The settings as a user reaches them from the title bar: each page and its
// first action, and a prompt left open when the device check signs this
// desktop out.

#include "journey_fixture.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QMenu>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>

#include <algorithm>

namespace {

// Walks through the settings pages by widget name, from the title bar's button to a page's action
// and its visible result. The helpers open a page, type into a row, read a row's switch and tell
// whether a result is in view without scrolling. Widgets are mostly looked up anew inside
// waitUntil, because a page may rebuild its rows while a test waits, and a missing widget then
// just means another poll. Where the screen cannot prove the outcome, the tests ask the test cloud
// as a second device or read the preference file.
class SettingsJourney : public JourneyTest {
protected:
    // Expects the main window with its settings button in reach, so a test that is already in the
    // settings clicks the navigation entry itself. ASSERT_NE requires a void return type and ends
    // just this helper, not the test that called it.
    void openSettingsPage(const QString &page)
    {
        journey::click(QStringLiteral("openSettingsButton"));
        ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
        journey::click(QStringLiteral("settingsNav-") + page);
    }

    // Types into the text field inside a settings row.
    void typeIntoRow(const QString &row, const QString &text)
    {
        // Waits for the row, as it may still be being built right after a page or tab is opened.
        QWidget *holder = journey::waitFor(row);
        ASSERT_NE(holder, nullptr) << row.toStdString();
        // Takes the first line edit found inside the row, so the row is expected to hold one.
        auto *field = holder->findChild<QLineEdit *>();
        ASSERT_NE(field, nullptr) << row.toStdString();
        journey::type(field, text);
    }

    // Also false when the row or its switch is not there, so a false result alone does not show
    // that the row is on screen.
    bool switchOf(const QString &row)
    {
        QWidget *holder = journey::visible(row);
        auto *toggle = holder ? holder->findChild<QAbstractButton *>(QStringLiteral("settingsRowSwitch")) : nullptr;
        return toggle && toggle->isChecked();
    }

    // Whether the whole widget shows within its scrolling page, as a user
    // sees it without scrolling.
    static bool inView(QWidget *widget)
    {
        // A null widget counts as out of view, which lets a caller pass a lookup's result straight
        // in while polling.
        if (!widget || !widget->isVisible())
            return false;
        // Climbs to the nearest scroll area; that one decides, and areas further out are not
        // consulted.
        for (QWidget *up = widget->parentWidget(); up; up = up->parentWidget()) {
            if (auto *area = qobject_cast<QAbstractScrollArea *>(up)) {
                // The widget's rectangle in the viewport's coordinates, which already include the
                // scroll position. The whole of it must fit: in a viewport 400 high, a box 40 high
                // at y 380 ends at 420 and is out of view.
                const QRect shown(widget->mapTo(area->viewport(), QPoint(0, 0)), widget->size());
                return area->viewport()->rect().contains(shown);
            }
        }
        // With no scroll area around it, being visible is enough.
        return true;
    }

    // List entries are items and not widgets, so the click goes to the list's viewport at the
    // centre of the item's rectangle, which is in that viewport's coordinates. Rows count from 0,
    // and a row out of range gives a null item and fails the ASSERT.
    void chooseListEntry(QListWidget *list, int row)
    {
        QListWidgetItem *item = list->item(row);
        ASSERT_NE(item, nullptr);
        journey::click(list->viewport(), list->visualItemRect(item).center());
    }
};

} // namespace

// Shows that the switch reacts to a click on its row, and that a language chosen in the dialog
// reaches the page that is already open.
TEST_F(SettingsJourney, GeneralPageTogglesASwitchAndChangesTheLanguage)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("general"));
    // The switch is compared with its earlier state and not with a fixed one, so the preset value
    // may change without touching the test.
    const bool before = switchOf(QStringLiteral("notificationsRow"));
    journey::click(QStringLiteral("notificationsRow"));
    EXPECT_TRUE(waitUntil([&] { return switchOf(QStringLiteral("notificationsRow")) != before; }, journey::kWatchdog));

    journey::click(QStringLiteral("languageRow"));
    QDialog *dialog = journey::waitForDialog(QStringLiteral("settingsDialog"));
    ASSERT_NE(dialog, nullptr);
    auto *choices = dialog->findChild<QListWidget *>(QStringLiteral("languageChoices"));
    ASSERT_NE(choices, nullptr);
    screenshot(QStringLiteral("language_dialog"), dialog);
    chooseListEntry(choices, 1); // Simplified Chinese
    // The dialog has to be gone before the title is read: picking the entry is enough to close it,
    // with no confirm button.
    ASSERT_TRUE(journey::waitGone(QStringLiteral("settingsDialog")));
    EXPECT_TRUE(waitUntil(
        [&] {
            // The page's title stands for the translated page. It is looked up on each poll, so a
            // label replaced during the change of language does no harm.
            auto *title = qobject_cast<QLabel *>(journey::visible(QStringLiteral("desktopSettingsPageTitle")));
            return title && title->text() == QStringLiteral("常规设置");
        },
        journey::kWatchdog));
    screenshot(QStringLiteral("general_page_chinese"));
}

// This desktop shows no tray icon (offscreen there is no tray): keeping the
// program running in the tray cannot apply, and the page says so instead of
// showing it on.
TEST_F(SettingsJourney, MinimizeToTrayShowsOffAndSaysWhyWithoutATray)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("general"));
    QWidget *row = journey::waitFor(QStringLiteral("minimizeToTrayRow"));
    ASSERT_NE(row, nullptr);
    // Once the page has read the settings (the rows are built anew then).
    const auto says = [&] {
        // Looks the row up again each time and treats a missing one as having no text, so the wait
        // carries on through the rebuild.
        QWidget *shown = journey::visible(QStringLiteral("minimizeToTrayRow"));
        const QStringList texts = shown ? journey::visibleTexts(shown) : QStringList();
        return std::any_of(texts.cbegin(), texts.cend(),
                           [](const QString &text) { return text.contains(QStringLiteral("closing the window quits")); });
    };
    ASSERT_TRUE(waitUntil(says, journey::kWatchdog))
        << journey::visibleTexts(journey::visible(QStringLiteral("minimizeToTrayRow"))).join(u'|').toStdString();
    // Fetched again: the row found before the wait may have been replaced, and its pointer would
    // then dangle.
    row = journey::visible(QStringLiteral("minimizeToTrayRow"));
    auto *toggle = row->findChild<QAbstractButton *>(QStringLiteral("settingsRowSwitch"));
    ASSERT_NE(toggle, nullptr);
    EXPECT_FALSE(toggle->isChecked());
    // Off alone could be a stored choice; disabled as well shows that the option does not apply
    // here.
    EXPECT_FALSE(toggle->isEnabled());
    // A click changes nothing.
    journey::click(row);
    EXPECT_FALSE(switchOf(QStringLiteral("minimizeToTrayRow")));
    screenshot(QStringLiteral("general_page_without_tray"));
}

// What an action did shows where it was done: the update check's answer
// in view under the page's last row, a recovery of the cloud environment on
// its own row.
TEST_F(SettingsJourney, ResultsShowWhereTheActionWasTaken)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("general"));
    journey::click(journey::waitFor(QStringLiteral("manualUpdateRow")));
    // One wait covers two steps, the answer appearing and the page bringing it into view, since
    // inView is false for a missing widget.
    EXPECT_TRUE(waitUntil([&] { return inView(journey::visible(QStringLiteral("generalStatusText"))); },
                          journey::kWatchdog))
        << "the update check's answer is out of view";
    screenshot(QStringLiteral("general_page_update_checked"));

    // The settings are already open, so the page is changed by its navigation entry and not by
    // openSettingsPage, which starts from the title bar.
    journey::click(QStringLiteral("settingsNav-cloud"));
    journey::click(journey::waitFor(QStringLiteral("recoveryRow-restart_runtime")));
    QDialog *confirm = journey::waitForDialog(QStringLiteral("settingsDialog"));
    ASSERT_NE(confirm, nullptr);
    // The restart has to be confirmed in a dialog first; the row shows its result after that.
    journey::clickButtonText(confirm, QStringLiteral("Confirm"));
    EXPECT_TRUE(waitUntil(
        [&] {
            // Searches the row itself and not the page, so the same text shown elsewhere would not
            // pass.
            return journey::showsText(journey::visible(QStringLiteral("recoveryRow-restart_runtime")),
                                      QStringLiteral("The AI runtime was restarted"));
        },
        journey::kWatchdog))
        << journey::visibleTexts(journey::visible(QStringLiteral("recoveryRow-restart_runtime"))).join(u'|').toStdString();
    screenshot(QStringLiteral("cloud_page_runtime_restarted"));
}

// The settings window's own caption buttons: maximise and restore, minimise,
// and close, which ends the program where no tray keeps it.
TEST_F(SettingsJourney, TheSettingsWindowsOwnButtonsMaximiseMinimiseAndClose)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("general"));
    auto *maximize = journey::waitFor<QAbstractButton>(QStringLiteral("settingsMaximizeButton"));
    ASSERT_NE(maximize, nullptr);
    EXPECT_EQ(maximize->toolTip(), QStringLiteral("Maximize"));
    // The size to come back to, taken before the first click, as the window no longer has it once
    // maximised.
    const QSize before = window()->size();

    journey::click(maximize);
    ASSERT_TRUE(waitUntil([&] { return window()->isMaximized(); }, journey::kWatchdog));
    // The same button maximises and restores, and its tooltip names what the next click does, so
    // it has to change with the window's state.
    EXPECT_TRUE(waitUntil([&] { return maximize->toolTip() == QLatin1String("Restore"); }, journey::kWatchdog))
        << maximize->toolTip().toStdString();
    screenshot(QStringLiteral("settings_maximised"));
    journey::click(maximize);
    ASSERT_TRUE(waitUntil([&] { return !window()->isMaximized(); }, journey::kWatchdog));
    // Leaving the maximised state is not enough: the window must have its earlier size again.
    EXPECT_EQ(window()->size(), before);
    EXPECT_EQ(maximize->toolTip(), QStringLiteral("Maximize"));

    journey::click(QStringLiteral("settingsMinimizeButton"));
    EXPECT_TRUE(waitUntil([&] { return window()->isMinimized(); }, journey::kWatchdog));
    // Minimising must not be taken for closing, which would end the program here.
    EXPECT_TRUE(isRunning());
    // Brought back as the taskbar does.
    window()->showNormal();
    // The window has to be back before its close button can be waited for and clicked.
    ASSERT_TRUE(waitUntil([&] { return !window()->isMinimized(); }, journey::kWatchdog));

    auto *close = journey::waitFor<QAbstractButton>(QStringLiteral("settingsCloseButton"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), QStringLiteral("Close"));
    journey::click(close);
    // An empty optional means the program was still running when the wait ended. This comes last
    // because nothing in the window can be used afterwards.
    EXPECT_TRUE(waitForExit().has_value()) << "closing the settings window did not end the program";
}

// Saves an endpoint and key of the user's own, then checks the message, its place on the page and
// where the key was not written.
TEST_F(SettingsJourney, AiPageSavesTheOwnEndpoint)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("ai"));
    journey::click(QStringLiteral("aiSettingsTab-userApi"));
    // The test's own cloud also plays the user's endpoint, so the address depends on the run and
    // is built from cloud->url().
    typeIntoRow(QStringLiteral("userApiBaseUrlField"), cloud->url() + QStringLiteral("/v1"));
    typeIntoRow(QStringLiteral("userApiKeyField"), QStringLiteral("sk-journey-key"));
    journey::click(QStringLiteral("userApiSaveButton"));
    EXPECT_TRUE(waitUntil(
        [&] { return journey::showsText(journey::visible(QStringLiteral("aiSettingsScreen")), QStringLiteral("Saved")); },
        journey::kWatchdog));
    // The result shows where the user looks, not below the page's fold.
    EXPECT_TRUE(waitUntil([&] { return inView(journey::visible(QStringLiteral("aiSettingsStatusBox"))); },
                          journey::kWatchdog));
    screenshot(QStringLiteral("ai_page_saved"));
    // The key went to the keychain, not the preference file.
    EXPECT_FALSE(folder.read(QStringLiteral("home/.local/share/Kelvra/preferences.json")).contains("sk-journey-key"));
}

// The platform's models and the own endpoint's on the AI page: the model
// that is the default, those the chat's model menu offers, the endpoint
// tried and its models fetched, its key shown only when asked for.
TEST_F(SettingsJourney, AiPageChoosesTheModelsOfThePlatformAndOfTheOwnEndpoint)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("ai"));
    // The models arrive after the page opens; their row is the sign that the lists below can be
    // used.
    ASSERT_NE(journey::waitFor(QStringLiteral("toviraVisible-fake-model")), nullptr);
    // Reads a model's tick box by row. False stands for unticked and for a row not shown, so the
    // endpoint's rows are awaited before their ticks are compared.
    const auto ticked = [](const QString &row) {
        QWidget *shown = journey::visible(row);
        auto *box = shown ? shown->findChild<QCheckBox *>() : nullptr;
        return box && box->isChecked();
    };
    // The status box's texts as one string, empty while there is no box, so it can be searched on
    // each poll and printed on failure.
    const auto status = [] {
        QWidget *box = journey::visible(QStringLiteral("aiSettingsStatusBox"));
        return box ? journey::visibleTexts(box).join(u' ') : QString();
    };

    // The platform's one model: fetched again, the default, and it cannot
    // be hidden.
    journey::click(QStringLiteral("toviraFetchRow"));
    ASSERT_NE(journey::waitFor(QStringLiteral("toviraVisible-fake-model")), nullptr);
    EXPECT_TRUE(waitUntil(
        [] {
            QWidget *picker = journey::visible(QStringLiteral("toviraModelPicker"));
            auto *combo = picker ? picker->findChild<QComboBox *>() : nullptr;
            return combo && combo->currentText() == QLatin1String("fake-model");
        },
        journey::kWatchdog));
    // Clicks the tick box of the one platform model. The page has to refuse with a message and
    // leave the box ticked, both of which are checked next.
    journey::click(journey::visible(QStringLiteral("toviraVisible-fake-model"))->findChild<QCheckBox *>());
    EXPECT_TRUE(waitUntil([&] { return status().contains(QStringLiteral("Keep at least one Tovira model")); },
                          journey::kWatchdog))
        << status().toStdString();
    EXPECT_TRUE(ticked(QStringLiteral("toviraVisible-fake-model")));
    // With a single model that is also the current one, narrowing to it and then selecting all
    // must end with it ticked.
    journey::click(journey::waitFor(QStringLiteral("toviraOnlyCurrent")));
    journey::click(journey::waitFor(QStringLiteral("toviraSelectAll")));
    EXPECT_TRUE(waitUntil([&] { return ticked(QStringLiteral("toviraVisible-fake-model")); }, journey::kWatchdog));
    screenshot(QStringLiteral("ai_page_platform"));

    // The own endpoint: its key hidden until the eye shows it.
    journey::click(QStringLiteral("aiSettingsTab-userApi"));
    // This test starts without an endpoint, so the address and key are typed here. The save button
    // is not clicked: the fetch and the trial further down follow from the typing alone.
    typeIntoRow(QStringLiteral("userApiBaseUrlField"), cloud->url() + QStringLiteral("/v1"));
    typeIntoRow(QStringLiteral("userApiKeyField"), QStringLiteral("sk-journey-key"));
    // Finds the key's field afresh on each call, so the checks hold if showing or hiding the key
    // rebuilds the row.
    const auto keyField = [] {
        QWidget *row = journey::visible(QStringLiteral("userApiKeyField"));
        return row ? row->findChild<QLineEdit *>() : nullptr;
    };
    ASSERT_NE(keyField(), nullptr);
    EXPECT_EQ(keyField()->echoMode(), QLineEdit::Password);
    journey::click(journey::visible(QStringLiteral("userApiKeyField"))->findChild<QWidget *>(QStringLiteral("secretEyeButton")));
    EXPECT_TRUE(waitUntil([&] { return keyField() && keyField()->echoMode() == QLineEdit::Normal; }, journey::kWatchdog));
    // Showing the key must reveal the text as typed and not a masked or shortened form of it.
    EXPECT_EQ(keyField()->text(), QStringLiteral("sk-journey-key"));
    screenshot(QStringLiteral("ai_page_key_shown"));
    // The second click hides the key again, so it is a toggle and the key does not stay readable.
    journey::click(journey::visible(QStringLiteral("userApiKeyField"))->findChild<QWidget *>(QStringLiteral("secretEyeButton")));
    EXPECT_TRUE(waitUntil([&] { return keyField() && keyField()->echoMode() == QLineEdit::Password; }, journey::kWatchdog));

    // Its models fetched from it, the larger one made the default and tried.
    journey::click(QStringLiteral("userApiFetchRow"));
    // Two models are needed for what follows: one to start from and another to switch to.
    ASSERT_NE(journey::waitFor(QStringLiteral("userApiVisible-fake-model")), nullptr);
    ASSERT_NE(journey::waitFor(QStringLiteral("userApiVisible-fake-model-large")), nullptr);
    // Both offered by "Select all", so the default can be either.
    journey::clickButtonText(journey::visible(QStringLiteral("aiSettingsScreen")), QStringLiteral("Select all"));
    EXPECT_TRUE(waitUntil([&] { return ticked(QStringLiteral("userApiVisible-fake-model"))
                                       && ticked(QStringLiteral("userApiVisible-fake-model-large")); },
                          journey::kWatchdog));
    // Declared outside the lambda so that the list found by the successful poll can be used after
    // the wait.
    QComboBox *combo = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            QWidget *picker = journey::visible(QStringLiteral("userApiModelPicker"));
            combo = picker ? picker->findChild<QComboBox *>() : nullptr;
            // Waits until the list is enabled and holds the larger model. findText gives -1 when a
            // text is absent, so 0 or more means it is there, whatever its position.
            return combo && combo->isEnabled() && combo->findText(QStringLiteral("fake-model-large")) >= 0;
        },
        journey::kWatchdog));
    // The arrow key moves the list to the next model, as it does on a
    // focused list of choices.
    ASSERT_EQ(combo->currentText(), QStringLiteral("fake-model"));
    // Down moves one entry from the current one, so the step from "fake-model" to
    // "fake-model-large" holds because of the starting value asserted above and because the larger
    // model comes next in the list.
    journey::key(combo, Qt::Key_Down);
    EXPECT_TRUE(waitUntil(
        [] {
            // Looks the list up again and does not use combo, which may be gone if the page is
            // rebuilt when the default changes.
            QWidget *picker = journey::visible(QStringLiteral("userApiModelPicker"));
            auto *shown = picker ? picker->findChild<QComboBox *>() : nullptr;
            return shown && shown->currentText() == QLatin1String("fake-model-large");
        },
        journey::kWatchdog));
    journey::click(journey::waitFor(QStringLiteral("userApiTestButton")));
    // The answer names the larger model, which shows that the trial used the new default and not
    // the first one.
    EXPECT_TRUE(waitUntil([&] { return status().contains(QStringLiteral("fake-model-large")); }, journey::kWatchdog))
        << status().toStdString();
    screenshot(QStringLiteral("ai_page_endpoint_tried"));

    // "Clear", "Select all" again, then "Current only".
    journey::clickButtonText(journey::visible(QStringLiteral("aiSettingsScreen")), QStringLiteral("Clear"));
    // The endpoint's models can all be unticked, unlike the platform's, where the last one is
    // kept.
    EXPECT_TRUE(waitUntil([&] { return !ticked(QStringLiteral("userApiVisible-fake-model"))
                                       && !ticked(QStringLiteral("userApiVisible-fake-model-large")); },
                          journey::kWatchdog));
    // Ticks both again so that "Current only" has something to take away; straight after "Clear"
    // the smaller model would already be off and its check would prove nothing.
    journey::clickButtonText(journey::visible(QStringLiteral("aiSettingsScreen")), QStringLiteral("Select all"));
    EXPECT_TRUE(waitUntil([&] { return ticked(QStringLiteral("userApiVisible-fake-model"))
                                       && ticked(QStringLiteral("userApiVisible-fake-model-large")); },
                          journey::kWatchdog));
    journey::clickButtonText(journey::visible(QStringLiteral("aiSettingsScreen")), QStringLiteral("Current only"));
    // The one left is the model chosen with the arrow key, so the button follows the current
    // default and not the first row.
    EXPECT_TRUE(waitUntil([&] { return !ticked(QStringLiteral("userApiVisible-fake-model"))
                                       && ticked(QStringLiteral("userApiVisible-fake-model-large")); },
                          journey::kWatchdog));
    screenshot(QStringLiteral("ai_page_only_current"));

    // The chat's model menu offers just that one of the endpoint's models.
    journey::click(QStringLiteral("settingsBackButton"));
    // The composer's model button belongs to the chat, so the settings have to be gone before it
    // is clicked.
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
    QStringList mine;
    EXPECT_TRUE(waitUntil(
        [&] {
            // Each poll opens the menu anew, since an open menu may not take in a later change of
            // the models.
            journey::click(QStringLiteral("composer-model-selector"));
            QMenu *menu = journey::waitForMenu();
            // Emptied on each poll; otherwise a second round would add the name again and two
            // entries could never equal the one expected.
            mine.clear();
            // With no menu the loop runs over an empty list, and the poll ends with nothing
            // collected.
            for (QAction *action : menu ? menu->actions() : QList<QAction *>()) {
                if (action->text() == QLatin1String("My models") && action->menu()) {
                    for (QAction *line : action->menu()->actions())
                        mine << line->text();
                }
            }
            // Closed before the result is returned: a menu left open would take the next poll's
            // click on the button, and would stay up after the test's last check.
            if (menu)
                menu->close();
            // The whole list is compared, so the unticked "fake-model" showing up next to the
            // larger one fails as well.
            return mine == QStringList{QStringLiteral("fake-model-large")};
        },
        journey::kWatchdog))
        << mine.join(u'|').toStdString();
}

TEST_F(SettingsJourney, ReplyRulesPageAddsARule)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("rules"));
    journey::click(QStringLiteral("replyRulesAdd"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("replyRuleDialog")), nullptr);
    journey::type(QStringLiteral("replyRuleName"), QStringLiteral("Polite"));
    journey::type(QStringLiteral("replyRuleContent"), QStringLiteral("Always answer politely."));
    journey::click(QStringLiteral("replyRuleConfirm"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    // A new rule's row is named by a prefix and an id the test does not know, so a row with the
    // prefix is taken as proof.
    EXPECT_TRUE(waitUntil([&] { return !journey::visibleWithPrefix(QStringLiteral("replyRuleRow-")).isEmpty(); },
                          journey::kWatchdog));
    screenshot(QStringLiteral("reply_rule_added"));
}

TEST_F(SettingsJourney, SkillsPageAddsASkill)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("skills"));
    // Takes one add button of that name; which skill it belongs to does not matter to the test.
    auto *add = journey::waitFor<QAbstractButton>(QStringLiteral("skillAddButton"));
    ASSERT_NE(add, nullptr);
    journey::click(add);
    EXPECT_TRUE(waitUntil(
        [&] {
            // Looks through the cards for the mark, because the test does not know the id of the
            // skill it added.
            for (QWidget *card : journey::visibleWithPrefix(QStringLiteral("desktopSkillCard-"))) {
                if (journey::showsText(card, QStringLiteral("Added")))
                    return true;
            }
            return false;
        },
        journey::kWatchdog));
    screenshot(QStringLiteral("skill_added"));
}

// Leaves a filled-in dialog in two ways and then asks the cloud whether a draft was made. The
// fields are filled both times, so that there is something that could be sent by mistake.
TEST_F(SettingsJourney, SkillUploadDialogClosesByItsButtonOrAClickOutsideItAndUploadsNothing)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("skills"));
    journey::click(QStringLiteral("marketplaceUpload"));
    QDialog *dialog = journey::waitForDialog(QStringLiteral("skillUploadDialog"));
    ASSERT_NE(dialog, nullptr);
    journey::type(QStringLiteral("uploadName"), QStringLiteral("Slides"));
    journey::type(QStringLiteral("uploadContent"), QStringLiteral("Make slides."));
    screenshot(QStringLiteral("skill_upload_dialog"), dialog);

    // The close button in its title row.
    auto *close = journey::waitFor<QAbstractButton>(QStringLiteral("uploadClose"));
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), QStringLiteral("Close"));
    journey::click(close);
    EXPECT_TRUE(journey::waitGone(QStringLiteral("skillUploadDialog")));

    // A click on the settings page beside the dialog.
    journey::click(QStringLiteral("marketplaceUpload"));
    // The dialog opened this time; the earlier pointer belongs to the one that was closed.
    dialog = journey::waitForDialog(QStringLiteral("skillUploadDialog"));
    ASSERT_NE(dialog, nullptr);
    journey::type(QStringLiteral("uploadName"), QStringLiteral("Slides"));
    journey::type(QStringLiteral("uploadContent"), QStringLiteral("Make slides."));
    QWidget *window = journey::visible(QStringLiteral("desktopSettingsScreen"))->window();
    // The dialog's frame moved from screen coordinates to those of the settings window, so it can
    // be compared with the point below. With the window at (100, 100) and the frame at (300, 200),
    // its corner becomes (200, 100).
    const QRect dialogFrame(window->mapFromGlobal(dialog->frameGeometry().topLeft()), dialog->frameGeometry().size());
    // A point 8 pixels in from the window's lower left corner: (8, 692) in a window 700 high.
    const QPoint beside(8, window->height() - 8);
    // Without this, a larger dialog could cover the point, and the click would land inside it and
    // test something else.
    ASSERT_FALSE(dialogFrame.contains(beside));
    journey::clickWindowAt(window, beside);
    EXPECT_TRUE(journey::waitGone(QStringLiteral("skillUploadDialog")));
    screenshot(QStringLiteral("skill_upload_dialog_closed"));

    // Nothing was saved as a draft.
    const Json other = cloud->signIn(QStringLiteral("device-elsewhere"));
    // Asks the cloud directly under a second device's sign-in, so the answer does not depend on
    // what the program shows. A missing "skills" entry counts as no drafts.
    const Json drafts = cloud->sendAs(json::text(other, "token"), "GET", QStringLiteral("/api/creator/skills")).json();
    EXPECT_EQ(drafts.value("skills", Json::array()), Json::array()) << drafts.dump();
}

TEST_F(SettingsJourney, SkillUploadDialogSavesADraftWithItsCloseButtonAndCategoryOffMeanwhile)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("skills"));
    journey::click(QStringLiteral("marketplaceUpload"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("skillUploadDialog")), nullptr);
    journey::type(QStringLiteral("uploadName"), QStringLiteral("Slides"));
    journey::type(QStringLiteral("uploadContent"), QStringLiteral("Make slides."));
    // Both controls are fetched before the save, so that nothing has to be waited for between the
    // click and the checks on them.
    auto *close = journey::waitFor<QAbstractButton>(QStringLiteral("uploadClose"));
    ASSERT_NE(close, nullptr);
    QWidget *category = journey::waitFor(QStringLiteral("uploadCategory"));
    ASSERT_NE(category, nullptr);

    // The cloud's answer comes through the event loop, after these checks.
    journey::click(QStringLiteral("uploadSave"));
    // Read straight after the click: a wait here would run the event loop, the answer could
    // arrive, and the dialog with these controls could already be closed.
    EXPECT_FALSE(close->isEnabled());
    EXPECT_FALSE(category->isEnabled());
    EXPECT_TRUE(journey::waitGone(QStringLiteral("skillUploadDialog")));

    const Json other = cloud->signIn(QStringLiteral("device-elsewhere"));
    const Json drafts = cloud->sendAs(json::text(other, "token"), "GET", QStringLiteral("/api/creator/skills")).json();
    // Exactly one: a save sent twice would leave two drafts and fail here.
    ASSERT_EQ(drafts.value("skills", Json::array()).size(), 1u) << drafts.dump();
    EXPECT_EQ(json::text(drafts["skills"][0], "name"), QStringLiteral("Slides")) << drafts.dump();
}

TEST_F(SettingsJourney, DevicesPageListsThisDesktop)
{
    startSignedIn();
    openSettingsPage(QStringLiteral("devices"));
    EXPECT_TRUE(waitUntil(
        [&] {
            // The row's name ends in a device id the test does not know, so this desktop is found
            // by the mark in its text.
            for (QWidget *row : journey::visibleWithPrefix(QStringLiteral("deviceRow-"))) {
                if (journey::showsText(row, QStringLiteral("(this device)")))
                    return true;
            }
            return false;
        },
        journey::kWatchdog));
    screenshot(QStringLiteral("devices_page"));
}

// The device check runs every 45 s: the journey's clock moves instead of
// the test waiting.
TEST_F(SettingsJourney, ADeviceRevokedWhileASettingsPromptIsOpenSignsOutCleanly)
{
    // Set up before the sign-in, so that the clock is in place when the signed-in program begins
    // its checks. The reference is used further down to move the time.
    VirtualClock &clock = useVirtualClock();
    startSignedIn();
    openSettingsPage(QStringLiteral("account"));
    journey::click(QStringLiteral("deleteAccountRow"));
    // The prompt is left open and never confirmed: the account stays, and the sign-out has to deal
    // with a dialog nobody answered.
    ASSERT_NE(journey::waitForDialog(QStringLiteral("settingsDialog")), nullptr);

    // Another device of the account revokes this one.
    const Json other = cloud->signIn(QStringLiteral("device-elsewhere"));
    const QString token = json::text(other, "token");
    const Json devices = cloud->sendAs(token, "GET", QStringLiteral("/api/devices")).json();
    QString thisDevice;
    // The account has two devices here, and the test knows the id of the one it signed in itself;
    // the other is this desktop.
    for (const Json &device : devices.value("devices", Json::array())) {
        if (json::text(device, "id") != QLatin1String("device-elsewhere"))
            thisDevice = json::text(device, "id");
    }
    ASSERT_FALSE(thisDevice.isEmpty()) << devices.dump();
    // The revocation must have gone through before the clock moves; otherwise the check would find
    // the device still valid and no sign-out would follow.
    ASSERT_EQ(cloud->sendAs(token, "DELETE", QStringLiteral("/api/devices/") + thisDevice).status, 200);

    // One second past the interval, so that a check falls due without a second one following.
    clock.advance(std::chrono::seconds(46));
    ASSERT_TRUE(waitForScreen(QStringLiteral("requiredLoginScreen")));
    // The login screen alone is not enough: the open prompt and the settings behind it must go
    // too, or they would act for an account no longer signed in.
    EXPECT_TRUE(journey::waitGone(QStringLiteral("settingsDialog")));
    EXPECT_FALSE(journey::visible(QStringLiteral("desktopSettingsScreen")));
    screenshot(QStringLiteral("signed_out_after_revocation"));
}
