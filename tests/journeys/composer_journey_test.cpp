// The composer as a user works with it: images dropped from a file manager,
// drafts that the sidebar marks and that come back after a restart, the
// highlighted tokens, the model menu with the settings it leads to, the
// model a new session's first messages run on, and the model each session
// keeps, also when chosen on another device.

#include "journey_fixture.h"

#include <QtGui/QImage>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocument>
#include <QtGui/QTextLayout>
#include <QtCore/QMap>
#include <QtCore/QPointer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTabBar>
#include <QtTest/QTest>

namespace {

class ComposerJourney : public JourneyTest {
protected:
    QString composerText()
    {
        auto *field = qobject_cast<QPlainTextEdit *>(journey::visible(QStringLiteral("desktop-composer-input")));
        return field ? field->toPlainText() : QString();
    }

    // The composer's attachment tiles (not its menu or a tile's buttons).
    // A small picture in the user's home folder.
    QString picture(const QString &name)
    {
        const QString path = folder.filePath(QStringLiteral("home/") + name);
        QImage image(24, 16, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        EXPECT_TRUE(image.save(path));
        return path;
    }
};

} // namespace

TEST_F(ComposerJourney, DroppedImagesBecomeAttachmentsWhereverTheyLandOnTheComposer)
{
    startSignedIn();
    QWidget *field = journey::waitFor(QStringLiteral("desktop-composer-input"));
    ASSERT_NE(field, nullptr);
    const QString first = picture(QStringLiteral("first.png"));
    const QString second = picture(QStringLiteral("second.png"));
    const QString notes = folder.write(QStringLiteral("home/notes.txt"), "not a picture\n");

    // Beside the composer, on the sidebar: nothing is attached.
    journey::dropFiles(journey::waitFor(QStringLiteral("desktop_session_sidebar")), {first});
    // On the text field: an attachment, and no path in the text. A file
    // that is not a picture is left out.
    journey::dropFiles(field, {first, notes});
    ASSERT_TRUE(waitUntil([&] { return journey::attachmentTiles() == 1; }, journey::kWatchdog));
    EXPECT_EQ(composerText(), QString());

    // On the composer's frame, beside the text field (the window takes the
    // drop and hands it to the composer whose box it landed in).
    QWidget *box = journey::visible(QStringLiteral("desktop-composer"));
    ASSERT_NE(box, nullptr);
    journey::dropFiles(box, {second}, QPoint(3, box->height() - 3));
    ASSERT_TRUE(waitUntil([&] { return journey::attachmentTiles() == 2; }, journey::kWatchdog));
    // Dropping made the session the pictures belong to.
    EXPECT_EQ(cloudSessions().size(), 1u);
    screenshot(QStringLiteral("dropped_images"));
}

TEST_F(ComposerJourney, DraftsMarkTheirSessionsAndAreListedAgainAfterARestart)
{
    startSignedIn();
    journey::sendFromComposer(QStringLiteral("The first session"));
    std::vector<Json> sessions;
    ASSERT_TRUE(waitUntil([&] { return (sessions = cloudSessions()).size() == 1; }, journey::kWatchdog));
    const QString first = json::text(sessions[0], "id");
    ASSERT_TRUE(waitUntil([&] { return composerText().isEmpty(); }, journey::kWatchdog));
    journey::type(QStringLiteral("desktop-composer-input"), QStringLiteral("Words not sent yet"));
    // The mark follows the title as the words are typed.
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_draft_") + first));

    // A newer session takes the selection; the first keeps its mark.
    journey::click(QStringLiteral("desktop_sidebar_new_session"));
    ASSERT_TRUE(waitUntil([&] { return (sessions = cloudSessions()).size() == 2; }, journey::kWatchdog));
    ASSERT_TRUE(waitUntil([&] { return composerText().isEmpty(); }, journey::kWatchdog));
    journey::sendFromComposer(QStringLiteral("The second session"));
    QString second;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Json &session : cloudSessions()) {
                if (json::text(session, "id") != first && !cloudMessagesOf(json::text(session, "id")).empty())
                    second = json::text(session, "id");
            }
            return !second.isEmpty();
        },
        journey::kWatchdog));
    EXPECT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_draft_") + first));
    screenshot(QStringLiteral("sidebar_draft_mark"));

    // Started again with the newest session selected: the first one's draft
    // is read with the list and marked, and comes back when it is opened.
    quitFromTray();
    startProgram();
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + second));
    EXPECT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_draft_") + first));
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + first);
    EXPECT_TRUE(waitUntil([&] { return composerText() == QLatin1String("Words not sent yet"); }, journey::kWatchdog))
        << composerText().toStdString();
}

TEST_F(ComposerJourney, RuleAndSkillTokensStandOutOnceTyped)
{
    startSignedIn();
    auto *field = qobject_cast<QPlainTextEdit *>(journey::waitFor(QStringLiteral("desktop-composer-input")));
    ASSERT_NE(field, nullptr);
    journey::type(field, QStringLiteral("use #pdf with @polite please"));
    // What the field draws: the two finished tokens in the heavier weight.
    QStringList marked;
    ASSERT_TRUE(waitUntil(
        [&] {
            marked.clear();
            const QTextBlock block = field->document()->firstBlock();
            for (const QTextLayout::FormatRange &range : block.layout()->formats()) {
                if (range.format.fontWeight() == 600)
                    marked << block.text().mid(range.start, range.length);
            }
            return marked.size() == 2;
        },
        journey::kWatchdog))
        << marked.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(marked, (QStringList{QStringLiteral("#pdf"), QStringLiteral("@polite")}));
    EXPECT_EQ(composerText(), QStringLiteral("use #pdf with @polite please"));
    screenshot(QStringLiteral("composer_tokens"), journey::visible(QStringLiteral("desktop-composer")));
}

namespace {

// The entries of the model menu a user sees: each submenu's title with its
// lines, and the entries below them.
QMap<QString, QStringList> modelMenuEntries(QMenu *menu)
{
    QMap<QString, QStringList> entries;
    for (QAction *action : menu->actions()) {
        QStringList lines;
        if (QMenu *submenu = action->menu()) {
            for (QAction *line : submenu->actions())
                lines << line->text();
        }
        if (!action->isSeparator())
            entries.insert(action->text(), lines);
    }
    return entries;
}

QMap<QString, QStringList> openModelMenu()
{
    journey::click(QStringLiteral("composer-model-selector"));
    QMenu *menu = journey::waitForMenu();
    return menu ? modelMenuEntries(menu) : QMap<QString, QStringList>{};
}

void closeMenu()
{
    if (QWidget *popup = QApplication::activePopupWidget())
        popup->close();
}

// Opens a submenu of the open menu as a user does with the pointer on its
// entry and the arrow key, then chooses the entry in it.
void chooseInSubmenu(const QString &title, const QString &entry)
{
    QMenu *menu = journey::waitForMenu();
    ASSERT_NE(menu, nullptr);
    QAction *opener = nullptr;
    for (QAction *action : menu->actions()) {
        if (action->text() == title)
            opener = action;
    }
    ASSERT_NE(opener, nullptr) << title.toStdString();
    QTest::mouseMove(menu, menu->actionGeometry(opener).center());
    // Where the pointer does not highlight it, the arrow keys do.
    for (int step = 0; step < menu->actions().size() && menu->activeAction() != opener; ++step)
        QTest::keyClick(menu, Qt::Key_Down);
    ASSERT_EQ(menu->activeAction(), opener);
    QPointer<QMenu> submenu = opener->menu();
    // The arrow that points into the submenu, which follows the menu's
    // direction.
    QTest::keyClick(menu, menu->isRightToLeft() ? Qt::Key_Left : Qt::Key_Right);
    ASSERT_TRUE(waitUntil([&] { return submenu && QApplication::activePopupWidget() == submenu; }, journey::kWatchdog))
        << "the submenu " << title.toStdString() << " did not open";
    journey::chooseMenuEntry(entry);
}

void leaveSettings()
{
    journey::click(QStringLiteral("settingsBackButton"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
}

} // namespace

TEST_F(ComposerJourney, TheModelMenuLeadsToTheSettingsAndShowsWhatTheyChanged)
{
    startSignedIn();
    // The cloud's platform models are read as the screen starts; the
    // kernels this machine lacks are offered to be set up.
    QMap<QString, QStringList> entries;
    ASSERT_TRUE(waitUntil([&] {
        entries = openModelMenu();
        closeMenu();
        return entries.value(QStringLiteral("Tovira")) == QStringList{QStringLiteral("fake-model")};
    }, journey::kWatchdog)) << QStringList(entries.keys()).join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(entries.value(QStringLiteral("Claude")), QStringList{QStringLiteral("Set up Claude")});
    EXPECT_EQ(entries.value(QStringLiteral("Antigravity")), QStringList{QStringLiteral("Set up Antigravity")});
    EXPECT_TRUE(entries.contains(QStringLiteral("Model settings")));

    // Setting up Claude or Antigravity and the model settings open the
    // settings at the AI page.
    for (const QString &kernel : {QStringLiteral("Claude"), QStringLiteral("Antigravity")}) {
        openModelMenu();
        chooseInSubmenu(kernel, QStringLiteral("Set up ") + kernel);
        ASSERT_NE(journey::waitFor(QStringLiteral("aiSettingsScreen")), nullptr) << kernel.toStdString();
        leaveSettings();
    }
    openModelMenu();
    journey::chooseMenuEntry(QStringLiteral("Model settings"));
    ASSERT_NE(journey::waitFor(QStringLiteral("aiSettingsScreen")), nullptr);

    // Two models of the user's own endpoint added, one of them hidden, once
    // the page has loaded.
    ASSERT_NE(journey::waitFor(QStringLiteral("toviraVisible-fake-model")), nullptr);
    journey::click(QStringLiteral("aiSettingsTab-userApi"));
    for (const QString &model : {QStringLiteral("spare-model"), QStringLiteral("my-model")}) {
        QWidget *add = journey::waitFor(QStringLiteral("userApiAddField"));
        ASSERT_NE(add, nullptr);
        auto *field = add->findChild<QLineEdit *>();
        ASSERT_NE(field, nullptr);
        journey::type(field, model);
        ASSERT_EQ(field->text(), model);
        journey::click(QStringLiteral("userApiAddButton"));
        ASSERT_NE(journey::waitFor(QStringLiteral("userApiVisible-") + model), nullptr);
    }
    QWidget *spare = journey::waitFor(QStringLiteral("userApiVisible-spare-model"));
    ASSERT_NE(spare, nullptr);
    journey::click(spare->findChild<QCheckBox *>());
    ASSERT_TRUE(waitUntil([&] {
        QWidget *row = journey::visible(QStringLiteral("userApiVisible-spare-model"));
        auto *box = row ? row->findChild<QCheckBox *>() : nullptr;
        return box && !box->isChecked();
    }, journey::kWatchdog));
    leaveSettings();

    // Back on the main screen the menu shows the change at once.
    ASSERT_TRUE(waitUntil([&] {
        entries = openModelMenu();
        closeMenu();
        return entries.value(QStringLiteral("My models")) == QStringList{QStringLiteral("my-model")};
    }, journey::kWatchdog)) << entries.value(QStringLiteral("My models")).join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(entries.value(QStringLiteral("Tovira")), QStringList{QStringLiteral("fake-model")});

    // A session on the own model cannot move to cloud development.
    journey::click(QStringLiteral("desktop_sidebar_new_session"));
    std::vector<Json> sessions;
    ASSERT_TRUE(waitUntil([&] { return (sessions = cloudSessions()).size() == 1; }, journey::kWatchdog));
    const QString sessionId = json::text(sessions[0], "id");
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + sessionId));
    openModelMenu();
    chooseInSubmenu(QStringLiteral("My models"), QStringLiteral("my-model"));
    auto *selector = qobject_cast<QAbstractButton *>(journey::waitFor(QStringLiteral("composer-model-selector")));
    ASSERT_NE(selector, nullptr);
    ASSERT_TRUE(waitUntil([&] { return selector->text() == QLatin1String("my-model"); }, journey::kWatchdog))
        << selector->text().toStdString();
    journey::clickSidebar(QStringLiteral("desktop_session_settings_") + sessionId);
    QDialog *dialog = journey::waitForDialog(QStringLiteral("sessionSettingsDialog"));
    ASSERT_NE(dialog, nullptr);
    auto *cloudChoice = dialog->findChild<QAbstractButton *>(QStringLiteral("session_binding_cloud_project_") + sessionId);
    ASSERT_NE(cloudChoice, nullptr);
    EXPECT_FALSE(cloudChoice->isEnabled());
    screenshot(QStringLiteral("own_model_session_settings"), dialog);
    journey::clickButtonText(dialog, QStringLiteral("Cancel"));
}

TEST_F(ComposerJourney, TheErrorLineSpeaksOfTheSelectedSessionOnly)
{
    startSignedIn();
    journey::sendFromComposer(QStringLiteral("Made here"));
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 1; }, journey::kWatchdog));
    const QString first = json::text(cloudSessions()[0], "id");
    journey::click(QStringLiteral("desktop_sidebar_new_session"));
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 2; }, journey::kWatchdog));
    // The new session is the one shown before the user goes on.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const journey::SidebarLine &line : journey::sidebarLines()) {
                if (line.selected)
                    return line.key.startsWith(QLatin1String("desktop_session_row_"))
                        && line.key != QStringLiteral("desktop_session_row_") + first;
            }
            return false;
        },
        journey::kWatchdog));
    // A live call cannot start in this session: the error line says why.
    journey::click(QStringLiteral("composer-attachment-menu"));
    journey::chooseMenuEntry(QStringLiteral("Live voice"));
    QWidget *error = journey::waitFor(QStringLiteral("ComposerInlineError"));
    ASSERT_NE(error, nullptr);
    screenshot(QStringLiteral("inline_error_shown"));
    // Another session selected: the line is gone.
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + first);
    EXPECT_TRUE(journey::waitGone(QStringLiteral("ComposerInlineError")));
}

// The first message of a new session runs on the model the composer showed
// when it was sent, and so does the next one; the face keeps showing it.
TEST_F(ComposerJourney, TheFirstMessagesRunOnTheModelTheComposerShows)
{
    startSignedIn();
    auto *face = qobject_cast<QAbstractButton *>(journey::waitFor(QStringLiteral("composer-model-selector")));
    ASSERT_NE(face, nullptr);
    // A new user's choice is the platform's model the cloud lists.
    ASSERT_TRUE(waitUntil([&] { return face->text() == QLatin1String("fake-model"); }, journey::kWatchdog))
        << face->text().toStdString();

    const auto replies = [&] {
        std::vector<Json> made;
        for (const Json &command : cloudState().value("commands", Json::array())) {
            if (json::text(command, "command") == QLatin1String("reply"))
                made.push_back(command);
        }
        return made;
    };
    std::vector<Json> made;
    journey::sendFromComposer(QStringLiteral("Made on the start canvas"));
    ASSERT_TRUE(waitUntil([&] { return (made = replies()).size() == 1; }, journey::kWatchdog)) << cloudState().dump();
    journey::sendFromComposer(QStringLiteral("And the next one"));
    ASSERT_TRUE(waitUntil([&] { return (made = replies()).size() == 2; }, journey::kWatchdog)) << cloudState().dump();
    for (const Json &command : made) {
        EXPECT_EQ(json::text(command, "kernel_type"), QStringLiteral("kelvra")) << command.dump();
        EXPECT_EQ(json::text(command, "model_id"), QStringLiteral("fake-model")) << command.dump();
    }
    EXPECT_TRUE(waitUntil([&] { return face->text() == QLatin1String("fake-model"); }, journey::kWatchdog))
        << face->text().toStdString();
}

// The last message edited: a double click puts it back in the composer, and
// what is sent replaces it and its reply, here and in what the cloud keeps.
TEST_F(ComposerJourney, AnEditedMessageReplacesItAndItsReply)
{
    const QString sessionId = startInANewCloudProject(QStringLiteral("Edits"));
    ASSERT_FALSE(sessionId.isEmpty());
    const QString first = QStringLiteral("First question, reply with exactly FIRST-ANSWER");
    const QString second = QStringLiteral("Second question, reply with exactly SECOND-ANSWER");
    journey::sendFromComposer(first);
    ASSERT_TRUE(waitUntil([&] { return journey::threadTexts().contains(QStringLiteral("FIRST-ANSWER")); }, journey::kWatchdog));
    journey::sendFromComposer(second);
    ASSERT_TRUE(waitUntil([&] { return journey::threadTexts().contains(QStringLiteral("SECOND-ANSWER")); }, journey::kWatchdog));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("working_thinking_indicator")));

    journey::doubleClickThreadMessage(second);
    ASSERT_NE(journey::waitFor(QStringLiteral("DesktopEditingBanner")), nullptr);
    EXPECT_EQ(composerText(), second);
    const QString edited = QStringLiteral("Edited question, reply with exactly EDITED-ANSWER");
    journey::retype(QStringLiteral("desktop-composer-input"), edited);
    journey::key(journey::visible(QStringLiteral("desktop-composer-input")), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(journey::waitGone(QStringLiteral("DesktopEditingBanner")));

    const QStringList expected{first, QStringLiteral("FIRST-ANSWER"), edited, QStringLiteral("EDITED-ANSWER")};
    EXPECT_TRUE(waitUntil([&] { return journey::threadTexts() == expected; }, journey::kWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    QStringList kept;
    EXPECT_TRUE(waitUntil(
        [&] {
            kept.clear();
            for (const Json &message : cloudMessagesOf(sessionId))
                kept.append(json::text(message, "content"));
            return kept == expected;
        },
        journey::kWatchdog))
        << kept.join(QStringLiteral(" | ")).toStdString();
    screenshot(QStringLiteral("edited_message_replaced"));
}

// A user who signs in and starts typing writes into the composer, without
// clicking it first; so does one whose program starts signed in.
TEST_F(ComposerJourney, WhatASignedInUserTypesLandsInTheComposer)
{
    startSignedIn();
    // The field shows it has the keyboard (its caret, its stronger border)
    // without a click.
    QWidget *field = journey::waitFor(QStringLiteral("desktop-composer-input"));
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }, journey::kWatchdog));
    journey::typeIntoWindow(window(), QStringLiteral("Straight after signing in"));
    EXPECT_TRUE(waitUntil([&] { return composerText() == QLatin1String("Straight after signing in"); },
                          journey::kWatchdog))
        << composerText().toStdString();

    quitFromTray();
    startProgram();
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));
    field = journey::waitFor(QStringLiteral("desktop-composer-input"));
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }, journey::kWatchdog));
    journey::typeIntoWindow(window(), QStringLiteral(" and after a restart"));
    EXPECT_TRUE(waitUntil([&] { return composerText().endsWith(QLatin1String(" and after a restart")); },
                          journey::kWatchdog))
        << composerText().toStdString();
}

// A reply rule for "@" made in the settings is offered in the composer as
// soon as the user is back, in the session that was open all along.
TEST_F(ComposerJourney, AnAtRuleMadeInTheSettingsIsOfferedAtOnce)
{
    startSignedIn();
    journey::sendFromComposer(QStringLiteral("A session to come back to"));
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == 1; }, journey::kWatchdog));
    const QString session = json::text(cloudSessions()[0], "id");
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + session));
    ASSERT_TRUE(waitUntil([&] { return composerText().isEmpty(); }, journey::kWatchdog));

    journey::click(QStringLiteral("openSettingsButton"));
    ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
    journey::click(QStringLiteral("settingsNav-rules"));
    auto *tabs = journey::waitFor<QTabBar>(QStringLiteral("replyRulesTabs"));
    ASSERT_NE(tabs, nullptr);
    // The third tab holds the rules the composer offers after "@".
    journey::click(tabs, tabs->tabRect(2).center());
    journey::click(QStringLiteral("replyRulesAdd"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("replyRuleDialog")), nullptr);
    journey::type(QStringLiteral("replyRuleName"), QStringLiteral("Polite"));
    journey::type(QStringLiteral("replyRuleContent"), QStringLiteral("Always answer politely."));
    journey::click(QStringLiteral("replyRuleConfirm"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    ASSERT_TRUE(waitUntil([&] { return !journey::visibleWithPrefix(QStringLiteral("replyRuleRow-")).isEmpty(); },
                          journey::kWatchdog));
    // Left at once, while the page may still be saving it.
    leaveSettings();

    // Back in the same session: "@" offers the rule, and Return takes it.
    journey::type(QStringLiteral("desktop-composer-input"), QStringLiteral("@Pol"));
    const auto offered = [] {
        QStringList cells;
        for (QWidget *widget : journey::visibleWithPrefix(QStringLiteral("composer-suggestion-"))) {
            const QString name = widget->objectName();
            if (name != QLatin1String("composer-suggestion-popup") && name != QLatin1String("composer-suggestion-grid"))
                cells << name;
        }
        return cells;
    };
    ASSERT_TRUE(waitUntil([&] { return offered().size() == 1; }, journey::kWatchdog))
        << offered().join(QStringLiteral(", ")).toStdString();
    screenshot(QStringLiteral("at_rule_offered"), journey::visible(QStringLiteral("desktop-composer")));
    journey::key(journey::visible(QStringLiteral("desktop-composer-input")), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return composerText() == QLatin1String("@Polite "); }, journey::kWatchdog))
        << composerText().toStdString();
}

namespace {

// When the user asks for another new session while the first message is
// still making its own: at once, while that session is being made (the
// click asks for the same new session), or once it is listed (the click
// makes a second one, which is shown).
enum class NewSessionClick { atOnce, onceListed };

class FirstMessageJourney : public ComposerJourney, public ::testing::WithParamInterface<NewSessionClick> {};

} // namespace

// The first message, sent from the start canvas, is delivered even when the
// user clicks the sidebar's "+" straight after sending it; it is not left
// behind as the first session's draft.
TEST_P(FirstMessageJourney, TheFirstMessageIsSentWhenAnotherSessionIsAskedForAtOnce)
{
    startSignedIn();
    ASSERT_NE(journey::waitFor(QStringLiteral("start_canvas")), nullptr);
    const QString words = QStringLiteral("The first words, never lost");
    journey::sendFromComposer(words);
    if (GetParam() == NewSessionClick::onceListed) {
        ASSERT_TRUE(waitUntil(
            [] {
                for (const journey::SidebarLine &line : journey::sidebarLines()) {
                    if (line.key.startsWith(QLatin1String("desktop_session_row_")))
                        return true;
                }
                return false;
            },
            journey::kWatchdog));
    }
    journey::click(QStringLiteral("desktop_sidebar_new_session"));

    QString sentIn;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const Json &message : cloudState().value("messages", Json::array())) {
                if (json::text(message, "content") == words)
                    sentIn = json::text(message, "session_id");
            }
            return !sentIn.isEmpty();
        },
        journey::kWatchdog))
        << "the first message never reached the cloud";
    const size_t sessions = GetParam() == NewSessionClick::atOnce ? 1 : 2;
    ASSERT_TRUE(waitUntil([&] { return cloudSessions().size() == sessions; }, journey::kWatchdog))
        << cloudSessions().size();
    // The session asked for last is the one shown, its composer empty; no
    // session keeps the sent words as its draft.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const journey::SidebarLine &line : journey::sidebarLines()) {
                if (!line.selected || !line.key.startsWith(QLatin1String("desktop_session_row_")))
                    continue;
                const bool first = line.key == QStringLiteral("desktop_session_row_") + sentIn;
                return sessions == 1 ? first : !first;
            }
            return false;
        },
        journey::kWatchdog));
    EXPECT_TRUE(waitUntil([&] { return composerText().isEmpty(); }, journey::kWatchdog)) << composerText().toStdString();
    for (const journey::SidebarLine &line : journey::sidebarLines())
        EXPECT_FALSE(line.key.startsWith(QLatin1String("desktop_session_draft_"))) << line.key.toStdString();
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + sentIn);
    EXPECT_TRUE(waitUntil([&] { return journey::threadTexts().contains(words); }, journey::kWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(composerText(), QString());
}

INSTANTIATE_TEST_SUITE_P(Moments, FirstMessageJourney,
                         ::testing::Values(NewSessionClick::atOnce, NewSessionClick::onceListed),
                         [](const ::testing::TestParamInfo<NewSessionClick> &info) {
                             return std::string(info.param == NewSessionClick::atOnce ? "AtOnce" : "OnceListed");
                         });

// Each session keeps the model chosen in it: switching sessions brings each
// one's back, the cloud keeps it, and a choice made for a session on
// another device shows here.
TEST_F(ComposerJourney, EachSessionKeepsItsModelAndAChoiceMadeElsewhereShowsHere)
{
    startSignedIn();
    // A model of the user's own endpoint beside the platform's.
    journey::click(QStringLiteral("openSettingsButton"));
    journey::click(QStringLiteral("settingsNav-ai"));
    ASSERT_NE(journey::waitFor(QStringLiteral("toviraVisible-fake-model")), nullptr);
    journey::click(QStringLiteral("aiSettingsTab-userApi"));
    QWidget *add = journey::waitFor(QStringLiteral("userApiAddField"));
    ASSERT_NE(add, nullptr);
    journey::type(add->findChild<QLineEdit *>(), QStringLiteral("my-model"));
    journey::click(QStringLiteral("userApiAddButton"));
    ASSERT_NE(journey::waitFor(QStringLiteral("userApiVisible-my-model")), nullptr);
    leaveSettings();

    auto *selector = qobject_cast<QAbstractButton *>(journey::waitFor(QStringLiteral("composer-model-selector")));
    ASSERT_NE(selector, nullptr);
    const auto shows = [&](const QString &model) {
        return waitUntil([&] { return selector->text() == model; }, journey::kWatchdog);
    };
    const auto storedModel = [&](const QString &sessionId) {
        const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
        const DevCloudAnswer answer =
            cloud->sendAs(token, "GET", QStringLiteral("/api/sessions/%1/agent-profile").arg(sessionId), Json::object());
        const std::optional<Json> body = json::parse(answer.body);
        const Json *profile = body ? json::member(*body, "profile") : nullptr;
        return profile ? *profile : Json::object();
    };
    // Two sessions, each with a model of its own.
    QStringList sessions;
    const QList<std::pair<QString, QString>> choices{{QStringLiteral("My models"), QStringLiteral("my-model")},
                                                     {QStringLiteral("Tovira"), QStringLiteral("fake-model")}};
    for (const auto &[section, model] : choices) {
        journey::click(QStringLiteral("desktop_sidebar_new_session"));
        ASSERT_TRUE(waitUntil([&] { return int(cloudSessions().size()) == sessions.size() + 1; }, journey::kWatchdog));
        QString made;
        for (const Json &session : cloudSessions()) {
            if (!sessions.contains(json::text(session, "id")))
                made = json::text(session, "id");
        }
        sessions << made;
        ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + made));
        openModelMenu();
        chooseInSubmenu(section, model);
        ASSERT_TRUE(shows(model)) << selector->text().toStdString();
        EXPECT_TRUE(waitUntil([&] { return json::text(storedModel(made), "model_id") == model; }, journey::kWatchdog))
            << storedModel(made).dump();
    }

    // Back and forth: each session shows its own.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 2; ++i) {
            journey::clickSidebar(QStringLiteral("desktop_session_row_") + sessions[i]);
            EXPECT_TRUE(shows(choices[i].second)) << "session " << i << " shows " << selector->text().toStdString();
        }
    }

    // On another device the first session is moved to the platform's model:
    // the composer, showing that session, follows.
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + sessions[0]);
    ASSERT_TRUE(shows(QStringLiteral("my-model")));
    const Json first = storedModel(sessions[0]);
    Json moved = storedModel(sessions[1]);
    moved["revision"] = first["revision"];
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    const DevCloudAnswer put =
        cloud->sendAs(token, "PUT", QStringLiteral("/api/sessions/%1/agent-profile").arg(sessions[0]), moved);
    ASSERT_EQ(put.status, 200) << put.body.toStdString();
    EXPECT_TRUE(shows(QStringLiteral("fake-model"))) << selector->text().toStdString();
    screenshot(QStringLiteral("model_from_another_device"));
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + sessions[1]);
    EXPECT_TRUE(shows(QStringLiteral("fake-model")));
    journey::clickSidebar(QStringLiteral("desktop_session_row_") + sessions[0]);
    EXPECT_TRUE(shows(QStringLiteral("fake-model")));
}
