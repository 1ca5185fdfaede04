// The composer's smaller actions as a user takes them: a prompt chip of the
// start canvas, the "#" suggestions chosen by keys (the arrows walk them) or
// by the pointer and a skill's chip that takes it out again, the send
// button, pasting text and a picture, and the close buttons of the editing
// banner and of the error line.

#include "journey_fixture.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QToolButton>

#include <algorithm>

namespace {

constexpr const char *kReviewSkill = "skill_devcloud_review";
constexpr const char *kReviewName = "代码审查清单";
constexpr const char *kSheetSkill = "skill_devcloud_sheet";
constexpr const char *kSheetName = "表格清洗";

class ComposerActionsJourney : public JourneyTest {
protected:
    QPlainTextEdit *field() { return journey::waitFor<QPlainTextEdit>(QStringLiteral("desktop-composer-input")); }

    QString composerText()
    {
        auto *shown = qobject_cast<QPlainTextEdit *>(journey::visible(QStringLiteral("desktop-composer-input")));
        return shown ? shown->toPlainText() : QString();
    }

    // Skills the account added on another device, before the program
    // starts.
    void addSkillsElsewhere(const QStringList &ids)
    {
        const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
        for (const QString &id : ids) {
            const DevCloudAnswer added = cloud->sendAs(token, "POST", QStringLiteral("/api/skills/%1/install").arg(id),
                                                       Json{{"max_price_micro", 10000000}});
            ASSERT_EQ(added.status, 200) << added.body.toStdString();
        }
    }

    std::vector<Json> replyCommands()
    {
        std::vector<Json> made;
        for (const Json &command : cloudState().value("commands", Json::array())) {
            if (json::text(command, "command") == QLatin1String("reply"))
                made.push_back(command);
        }
        return made;
    }

    QStringList skillChips()
    {
        QStringList ids;
        for (QWidget *chip : journey::visibleWithPrefix(QStringLiteral("composer-skill-chip-")))
            ids << chip->objectName().mid(QStringLiteral("composer-skill-chip-").size());
        return ids;
    }
};

} // namespace

TEST_F(ComposerActionsJourney, APromptChipFillsTheComposerAndTheSendButtonSendsIt)
{
    startSignedIn();
    auto *chip = journey::waitFor<QAbstractButton>(QStringLiteral("prompt_chip_0"));
    ASSERT_NE(chip, nullptr);
    auto *send = qobject_cast<QAbstractButton *>(journey::visible(QStringLiteral("composer-send-button")));
    ASSERT_NE(send, nullptr);
    // Nothing to send yet.
    EXPECT_FALSE(send->isEnabled());
    journey::click(chip);
    ASSERT_TRUE(waitUntil([&] { return !composerText().isEmpty(); }, journey::kWatchdog));
    const QString prompt = composerText();
    // Filled, not sent.
    EXPECT_TRUE(journey::visible(QStringLiteral("start_canvas")) != nullptr || cloudSessions().size() <= 1);
    EXPECT_TRUE(replyCommands().empty());
    screenshot(QStringLiteral("prompt_chip_filled"));

    ASSERT_TRUE(waitUntil([&] { return send->isEnabled(); }, journey::kWatchdog));
    EXPECT_EQ(send->toolTip(), QStringLiteral("Send"));
    journey::click(send);
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Json &message : cloudState().value("messages", Json::array())) {
                if (json::text(message, "content") == prompt && json::text(message, "sender") == QLatin1String("user"))
                    return true;
            }
            return false;
        },
        journey::kWatchdog))
        << cloudState().dump();
    EXPECT_TRUE(waitUntil([&] { return composerText().isEmpty(); }, journey::kWatchdog));
}

TEST_F(ComposerActionsJourney, HashOffersTheAddedSkillsByKeysAndPointerAndTheirChipsTakeThemOut)
{
    addSkillsElsewhere({QString::fromLatin1(kReviewSkill), QString::fromLatin1(kSheetSkill)});
    startSignedIn();
    QPlainTextEdit *input = field();
    ASSERT_NE(input, nullptr);

    // "#" offers both once they are loaded (a "#" typed before that is
    // taken up by the next key); Escape closes the offer and keeps the text.
    ASSERT_TRUE(waitUntil(
        [&] {
            journey::retype(QStringLiteral("desktop-composer-input"), QStringLiteral("#"));
            return journey::visible(QStringLiteral("composer-suggestion-popup")) != nullptr;
        },
        journey::kWatchdog));
    EXPECT_TRUE(waitUntil(
        [&] {
            return journey::visible(QStringLiteral("composer-suggestion-") + QString::fromLatin1(kReviewSkill))
                   && journey::visible(QStringLiteral("composer-suggestion-") + QString::fromLatin1(kSheetSkill));
        },
        journey::kWatchdog));
    screenshot(QStringLiteral("skill_suggestions"));
    journey::key(input, Qt::Key_Escape);
    EXPECT_TRUE(journey::waitGone(QStringLiteral("composer-suggestion-popup")));
    EXPECT_EQ(composerText(), QStringLiteral("#"));

    // Narrowed by typing, chosen with Enter: the token and its chip.
    journey::type(input, QStringLiteral("代码"));
    ASSERT_NE(journey::waitFor(QStringLiteral("composer-suggestion-") + QString::fromLatin1(kReviewSkill)), nullptr);
    journey::key(input, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return composerText() == QStringLiteral("#") + QString::fromUtf8(kReviewName) + u' '; },
                          journey::kWatchdog))
        << composerText().toStdString();
    EXPECT_TRUE(waitUntil([&] { return skillChips() == QStringList{QString::fromLatin1(kReviewSkill)}; }, journey::kWatchdog));
    EXPECT_TRUE(replyCommands().empty()) << "Enter in the offer sent the message";

    // The second one chosen by the pointer.
    journey::type(input, QStringLiteral("#"));
    QWidget *sheet = journey::waitFor(QStringLiteral("composer-suggestion-") + QString::fromLatin1(kSheetSkill));
    ASSERT_NE(sheet, nullptr);
    journey::click(sheet);
    EXPECT_TRUE(waitUntil([&] { return skillChips().size() == 2; }, journey::kWatchdog)) << composerText().toStdString();
    EXPECT_TRUE(composerText().contains(QStringLiteral("#") + QString::fromUtf8(kSheetName)));
    screenshot(QStringLiteral("skill_chips"));

    // The sheet's chip takes its token out of the text.
    QWidget *chip = journey::waitFor(QStringLiteral("composer-skill-chip-") + QString::fromLatin1(kSheetSkill));
    ASSERT_NE(chip, nullptr);
    journey::click(chip->findChild<QWidget *>(QStringLiteral("composer-skill-remove")));
    EXPECT_TRUE(waitUntil([&] { return skillChips() == QStringList{QString::fromLatin1(kReviewSkill)}; }, journey::kWatchdog));
    EXPECT_FALSE(composerText().contains(QString::fromUtf8(kSheetName))) << composerText().toStdString();

}

// The offer is a grid of two columns: Left and Right step along a row, Up
// and Down between rows, and Enter takes the one lit.
TEST_F(ComposerActionsJourney, HashSuggestionsAreWalkedWithTheArrowKeys)
{
    addSkillsElsewhere({QString::fromLatin1(kReviewSkill), QString::fromLatin1(kSheetSkill)});
    startSignedIn();
    QPlainTextEdit *input = field();
    ASSERT_NE(input, nullptr);
    QList<QWidget *> cells;
    ASSERT_TRUE(waitUntil(
        [&] {
            journey::retype(QStringLiteral("desktop-composer-input"), QStringLiteral("#"));
            cells = journey::visibleWithPrefix(QStringLiteral("composer-suggestion-skill_"));
            return cells.size() == 2;
        },
        journey::kWatchdog));
    // As the user reads them: the first row left to right.
    std::sort(cells.begin(), cells.end(), [](QWidget *a, QWidget *b) {
        const QPoint at = a->mapToGlobal(QPoint(0, 0));
        const QPoint bt = b->mapToGlobal(QPoint(0, 0));
        return std::pair(at.y(), at.x()) < std::pair(bt.y(), bt.x());
    });
    ASSERT_LT(cells[0]->mapToGlobal(QPoint(0, 0)).x(), cells[1]->mapToGlobal(QPoint(0, 0)).x());
    const QString second = cells[1]->objectName().mid(QStringLiteral("composer-suggestion-").size());
    const QString secondName = cells[1]->accessibleName();

    // Down and Up between rows stop at the ends; Right lights the second,
    // Left the first again, Right the second.
    for (Qt::Key step : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Right, Qt::Key_Left, Qt::Key_Right})
        journey::key(input, step);
    EXPECT_NE(journey::visible(QStringLiteral("composer-suggestion-popup")), nullptr);
    EXPECT_EQ(composerText(), QStringLiteral("#")) << "an arrow key moved the caret";
    screenshot(QStringLiteral("skill_suggestion_lit"));
    journey::key(input, Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return skillChips() == QStringList{second}; }, journey::kWatchdog))
        << skillChips().join(u',').toStdString();
    EXPECT_EQ(composerText(), QStringLiteral("#") + secondName + u' ');
    EXPECT_TRUE(journey::waitGone(QStringLiteral("composer-suggestion-popup")));
    EXPECT_TRUE(replyCommands().empty());
}

TEST_F(ComposerActionsJourney, PastedTextLandsAtTheCaretByEveryPasteKey)
{
    startSignedIn();
    QPlainTextEdit *input = field();
    ASSERT_NE(input, nullptr);
    journey::type(input, QStringLiteral("[]"));
    journey::key(input, Qt::Key_Left);
    QGuiApplication::clipboard()->setText(QStringLiteral("one"));
    journey::key(input, Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(waitUntil([&] { return composerText() == QLatin1String("[one]"); }, journey::kWatchdog))
        << composerText().toStdString();
    QGuiApplication::clipboard()->setText(QStringLiteral(" two"));
    journey::key(input, Qt::Key_Insert, Qt::ShiftModifier);
    EXPECT_TRUE(waitUntil([&] { return composerText() == QLatin1String("[one two]"); }, journey::kWatchdog))
        << composerText().toStdString();

    // Over a selection, from the field's own menu.
    journey::key(input, Qt::Key_A, Qt::ControlModifier);
    QGuiApplication::clipboard()->setText(QStringLiteral("replaced"));
    journey::rightClick(input->viewport(), input->viewport()->rect().center());
    journey::chooseMenuEntry(QStringLiteral("composer-paste"));
    EXPECT_TRUE(waitUntil([&] { return composerText() == QLatin1String("replaced"); }, journey::kWatchdog))
        << composerText().toStdString();
}

TEST_F(ComposerActionsJourney, TheEditingBannerAndTheErrorLineCloseByTheirButtons)
{
    // A session of the cloud machine, whose turns end with a reply.
    ASSERT_FALSE(startInANewCloudProject(QStringLiteral("Cloud work")).isEmpty());
    const QString sent = QStringLiteral("Please reply with exactly NOTED");
    journey::sendFromComposer(sent);
    ASSERT_TRUE(waitUntil([&] { return journey::threadTexts().contains(QStringLiteral("NOTED")); }, journey::kWatchdog));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("working_thinking_indicator")));
    ASSERT_TRUE(waitUntil([&] { return composerText().isEmpty(); }, journey::kWatchdog));

    // Editing begun and cancelled: the composer is empty again and nothing
    // more was sent.
    journey::doubleClickThreadMessage(sent);
    QWidget *banner = journey::waitFor(QStringLiteral("DesktopEditingBanner"));
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(composerText(), sent);
    auto *cancel = banner->findChild<QToolButton *>();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->toolTip(), QStringLiteral("Cancel editing"));
    journey::click(cancel);
    EXPECT_TRUE(journey::waitGone(QStringLiteral("DesktopEditingBanner")));
    EXPECT_TRUE(waitUntil([&] { return composerText().isEmpty(); }, journey::kWatchdog)) << composerText().toStdString();

    // A failure on the error line, closed by its button.
    journey::click(QStringLiteral("composer-attachment-menu"));
    journey::chooseMenuEntry(QStringLiteral("Live voice"));
    QWidget *error = journey::waitFor(QStringLiteral("ComposerInlineError"));
    ASSERT_NE(error, nullptr);
    auto *close = error->findChild<QToolButton *>();
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->toolTip(), QStringLiteral("Close"));
    journey::click(close);
    EXPECT_TRUE(journey::waitGone(QStringLiteral("ComposerInlineError")));
}
