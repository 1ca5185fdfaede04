// The skill marketplace as a user browses it: a search and a category
// narrow the list; a skill is added from its details and another from the
// rankings; on the "Added" tab a skill is switched off and removed. The
// cloud keeps each change.

#include "journey_fixture.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QToolButton>

namespace {

// The ids serve both sides of the tests: appended to a widget prefix they name a card or row on
// the screen, and on their own they are the keys looked up in the cloud's list of added skills.
constexpr const char *kSheet = "skill_devcloud_sheet";
constexpr const char *kPdf = "skill_devcloud_pdf";
constexpr const char *kReview = "skill_devcloud_review";
constexpr const char *kMail = "skill_devcloud_mail";

// The helpers look at the same account from two sides: cards() reads what the window shows,
// cloudInstalled() asks the cloud. The tests poll both, since a click returns before the page or
// the cloud has to show its effect.
class MarketplaceJourney : public JourneyTest {
protected:
    // Needs a signed-in window, so startSignedIn() comes first. The ASSERT macros return from the
    // function they stand in, which is why this helper is void; a failure here ends the helper,
    // and the calling test goes on to its next line.
    void openMarketplace()
    {
        journey::click(QStringLiteral("openSettingsButton"));
        ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
        journey::click(QStringLiteral("settingsNav-skills"));
        // The page can be up before its skills have arrived. Waiting for one card keeps the steps
        // that follow from reading a list that is still empty.
        ASSERT_TRUE(waitUntil([] { return !cards().isEmpty(); }, journey::kWatchdog));
    }

    // The skills whose cards the discover tab shows, in order.
    static QStringList cards()
    {
        // Built from the widgets on the screen at each call and holding only their ids, so the
        // result stays usable after the page is drawn again. "desktopSkillCard-skill_devcloud_pdf"
        // gives "skill_devcloud_pdf".
        QStringList ids;
        for (QWidget *card : journey::visibleWithPrefix(QStringLiteral("desktopSkillCard-")))
            ids << card->objectName().mid(QStringLiteral("desktopSkillCard-").size());
        return ids;
    }

    // The account's added skills as the cloud keeps them: id and enabled.
    QMap<QString, bool> cloudInstalled()
    {
        // Asked as a second device, so the answer comes from the account and not from what the app
        // under test believes. Inside waitUntil this signs in again at each poll.
        const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
        const Json listed = cloud->sendAs(token, "GET", QStringLiteral("/api/skills/installed")).json();
        QMap<QString, bool> installed;
        for (const Json &skill : listed.value("skills", Json::array()))
            installed.insert(json::text(skill, "id"), skill.value("enabled", false));
        // A skill listed without an "enabled" value counts as switched off. A skill that is not in
        // the map is not added at all, which callers tell apart with contains().
        return installed;
    }

    // Replaces whatever the field holds and submits it with Return. The keys go through the widget
    // as a user's would, so the field needs the click for focus before Ctrl+A and Delete can empty
    // it.
    void search(const QString &text)
    {
        auto *field = journey::waitFor<QLineEdit>(QStringLiteral("marketplaceSearch"));
        ASSERT_NE(field, nullptr);
        journey::click(field);
        journey::key(field, Qt::Key_A, Qt::ControlModifier);
        journey::key(field, Qt::Key_Delete);
        // With an empty text nothing is typed, and Return submits the emptied field.
        if (!text.isEmpty())
            journey::type(field, text);
        journey::key(field, Qt::Key_Return);
    }
};

} // namespace

// One walk through a single session: each narrowing is undone before the next, so that a later
// step never starts from a list that hides the skill it needs.
TEST_F(MarketplaceJourney, SearchAndCategoryNarrowTheListAndSkillsAreAddedFromDetailsAndRankings)
{
    startSignedIn();
    openMarketplace();

    // A search, then back to all.
    search(QStringLiteral("表格"));
    // The whole list is compared, not just searched for the skill: one other card left on the page
    // keeps the wait going. The old cards may still show at the first polls.
    EXPECT_TRUE(waitUntil([] { return cards() == QStringList{QString::fromLatin1(kSheet)}; }, journey::kWatchdog))
        << cards().join(u'|').toStdString();
    // The page is drawn again with the results; the keyboard stays in the
    // field, where the user goes on typing.
    EXPECT_TRUE(waitUntil(
        [] {
            // Looked up at each poll, because drawing the page again can replace the field and
            // leave an earlier pointer dangling.
            QWidget *shown = journey::visible(QStringLiteral("marketplaceSearch"));
            return shown && shown->hasFocus();
        },
        journey::kWatchdog))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "no focus");
    screenshot(QStringLiteral("marketplace_search"));
    // The field's own clear button ends the search.
    auto *field = journey::waitFor<QLineEdit>(QStringLiteral("marketplaceSearch"));
    ASSERT_NE(field, nullptr);
    // Qt makes the clear button of a QLineEdit a QToolButton child of the field. It is found by
    // type alone, so a second tool button inside the field could be picked up instead.
    auto *clear = field->findChild<QToolButton *>();
    ASSERT_NE(clear, nullptr) << "the search field shows no clear button";
    EXPECT_EQ(clear->toolTip(), QStringLiteral("Clear"));
    journey::click(clear);
    // The search left exactly one card, so more than one means that the narrowing has ended.
    EXPECT_TRUE(waitUntil([] { return cards().size() > 1; }, journey::kWatchdog)) << cards().join(u'|').toStdString();
    EXPECT_TRUE(waitUntil(
        [] {
            // Checked apart from the cards: the full list could be back while the redrawn field
            // still showed the old search.
            auto *shown = qobject_cast<QLineEdit *>(journey::visible(QStringLiteral("marketplaceSearch")));
            return shown && shown->text().isEmpty();
        },
        journey::kWatchdog));

    // A category.
    journey::click(journey::waitFor(QStringLiteral("categoryChip-文档处理")));
    // Exactly one skill is expected in this category, and it is not the one the search found, so
    // cards left over from the search cannot satisfy the check.
    EXPECT_TRUE(waitUntil([] { return cards() == QStringList{QString::fromLatin1(kPdf)}; }, journey::kWatchdog))
        << cards().join(u'|').toStdString();
    journey::click(QStringLiteral("categoryChip-全部"));
    EXPECT_TRUE(waitUntil([] { return cards().size() > 1; }, journey::kWatchdog));

    // A newest skill's details: added there, then "Done".
    QWidget *newest = journey::waitFor(QStringLiteral("desktopCompactSkill-") + QString::fromLatin1(kReview));
    ASSERT_NE(newest, nullptr);
    journey::click(newest);
    ASSERT_NE(journey::waitFor(QStringLiteral("skillDetailsScreen")), nullptr);
    screenshot(QStringLiteral("skill_details"));
    journey::click(QStringLiteral("skillDetailsAdd"));
    // "Done" is waited for, since it takes the adding to bring it up; the click on it then closes
    // the details.
    journey::click(journey::waitFor(QStringLiteral("skillDetailsDone")));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("skillDetailsScreen")));
    EXPECT_TRUE(waitUntil([&] { return cloudInstalled().contains(QString::fromLatin1(kReview)); }, journey::kWatchdog));

    // The rankings: one added from its row, then back.
    // "View all": the ranking panel's in a wide window, the section's in
    // a narrower one.
    QWidget *viewAll = nullptr;
    // Both names are tried at each poll, so the test does not depend on the window's width. The
    // lambda leaves the button it found in viewAll for the click below.
    ASSERT_TRUE(waitUntil(
        [&] {
            viewAll = journey::visible(QStringLiteral("rankingPanelViewAll"));
            if (!viewAll)
                viewAll = journey::visible(QStringLiteral("sectionHeaderAction"));
            return viewAll != nullptr;
        },
        journey::kWatchdog));
    journey::click(viewAll);
    QWidget *row = journey::waitFor(QStringLiteral("skillListRow-") + QString::fromLatin1(kMail));
    ASSERT_NE(row, nullptr);
    screenshot(QStringLiteral("skill_rankings"));
    // The button's name carries no skill id, so the search starts at the row; from the window it
    // could find another skill's button.
    auto *add = row->findChild<QAbstractButton *>(QStringLiteral("skillListRowAdd"));
    ASSERT_NE(add, nullptr);
    journey::click(add);
    EXPECT_TRUE(waitUntil([&] { return cloudInstalled().contains(QString::fromLatin1(kMail)); }, journey::kWatchdog));
    journey::click(QStringLiteral("settingsAppBarBack"));
    // The ranking screen must be gone before the cards are looked for, as they belong to the tab
    // behind it.
    ASSERT_TRUE(journey::waitGone(QStringLiteral("skillRankingScreen")));
    // The discover tab shows both as added.
    EXPECT_TRUE(waitUntil(
        [] {
            // Either card may be missing for a moment while the tab is drawn again; the null
            // checks turn that into another poll instead of a crash.
            QWidget *review = journey::visible(QStringLiteral("desktopSkillCard-") + QString::fromLatin1(kReview));
            QWidget *mail = journey::visible(QStringLiteral("desktopSkillCard-") + QString::fromLatin1(kMail));
            return review && mail && journey::showsText(review, QStringLiteral("Added"))
                   && journey::showsText(mail, QStringLiteral("Added"));
        },
        journey::kWatchdog));
}

// Only looks and never adds: the account starts without skills, and the last check proves that it
// still has none.
TEST_F(MarketplaceJourney, TheRankingsFollowThePeriodAndTheCategoryAndARankedSkillShowsItsDetails)
{
    startSignedIn();
    openMarketplace();

    // A ranked skill of the discover tab: its details, then back without
    // adding it.
    QWidget *ranked = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Where the skill is ranked depends on the layout: a row of the ranking panel, or else
            // a compact entry of the list.
            ranked = journey::visible(QStringLiteral("desktopRankingRow-") + QString::fromLatin1(kPdf));
            if (!ranked)
                ranked = journey::visible(QStringLiteral("desktopCompactSkill-") + QString::fromLatin1(kPdf));
            return ranked != nullptr;
        },
        journey::kWatchdog));
    journey::click(ranked);
    QWidget *details = journey::waitFor(QStringLiteral("skillDetailsScreen"));
    ASSERT_NE(details, nullptr);
    // The screen can appear before its content, so the title is waited for; it also shows that the
    // details are those of the skill that was clicked.
    EXPECT_TRUE(waitUntil([&] { return journey::showsText(journey::visible(QStringLiteral("skillDetailsScreen")),
                                                          QStringLiteral("PDF 摘要")); },
                          journey::kWatchdog));
    screenshot(QStringLiteral("ranked_skill_details"));
    journey::click(QStringLiteral("settingsAppBarBack"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("skillDetailsScreen")));
    EXPECT_NE(journey::waitFor(QStringLiteral("desktopSkillCard-") + QString::fromLatin1(kPdf)), nullptr);
    // Opening the details and going back must leave the account as it was.
    EXPECT_FALSE(cloudInstalled().contains(QString::fromLatin1(kPdf)));

    // The rankings: this week by users, this month by runs, then one
    // category of them.
    QWidget *viewAll = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            viewAll = journey::visible(QStringLiteral("rankingPanelViewAll"));
            if (!viewAll)
                viewAll = journey::visible(QStringLiteral("sectionHeaderAction"));
            return viewAll != nullptr;
        },
        journey::kWatchdog));
    journey::click(viewAll);
    ASSERT_NE(journey::waitFor(QStringLiteral("skillRankingScreen")), nullptr);
    const auto ranking = [] {
        QStringList ids;
        for (QWidget *row : journey::visibleWithPrefix(QStringLiteral("skillListRow-")))
            ids << row->objectName().mid(QStringLiteral("skillListRow-").size());
        return ids;
    };
    // Compares the first two rows only, so the rest of the ranking may change freely. The size
    // check comes first and guards the indexing: a list with just kPdf gives false without reading
    // ids[1].
    const auto leads = [&](const char *first, const char *second) {
        const QStringList ids = ranking();
        return ids.size() >= 2 && ids[0] == QLatin1String(first) && ids[1] == QLatin1String(second);
    };
    journey::click(journey::waitFor(QStringLiteral("rankingPeriod-week")));
    // The two periods have different leaders, kPdf then kReview for the week and kReview then
    // kSheet for the month, so rows left from one period cannot pass for the other.
    EXPECT_TRUE(waitUntil([&] { return leads(kPdf, kReview); }, journey::kWatchdog)) << ranking().join(u'|').toStdString();
    journey::click(journey::waitFor(QStringLiteral("rankingPeriod-month")));
    EXPECT_TRUE(waitUntil([&] { return leads(kReview, kSheet); }, journey::kWatchdog)) << ranking().join(u'|').toStdString();
    journey::click(journey::waitFor(QStringLiteral("rankingCategory-文档处理")));
    // The category drops the other rows, the month's leader kReview among them, so here the whole
    // list is compared and not only its head.
    EXPECT_TRUE(waitUntil([&] { return ranking() == QStringList{QString::fromLatin1(kPdf)}; }, journey::kWatchdog))
        << ranking().join(u'|').toStdString();
    screenshot(QStringLiteral("rankings_month_category"));

    // A ranked skill's details from the list, and back to the same list.
    journey::click(journey::waitFor(QStringLiteral("skillListRow-") + QString::fromLatin1(kPdf)));
    ASSERT_NE(journey::waitFor(QStringLiteral("skillDetailsScreen")), nullptr);
    journey::click(QStringLiteral("settingsAppBarBack"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("skillDetailsScreen")));
    // One row again means that the category outlived the visit to the details; had it been reset,
    // the other ranked skills would be back.
    EXPECT_TRUE(waitUntil([&] { return ranking() == QStringList{QString::fromLatin1(kPdf)}; }, journey::kWatchdog))
        << ranking().join(u'|').toStdString();
    EXPECT_TRUE(cloudInstalled().isEmpty());
}

// Both skills are added through the cloud before the app starts, so the app finds them when it
// first loads the account and needs no refresh.
TEST_F(MarketplaceJourney, TheAddedTabSwitchesASkillOffAndRemovesIt)
{
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    for (const char *id : {kReview, kPdf}) {
        ASSERT_EQ(cloud->sendAs(token, "POST", QStringLiteral("/api/skills/%1/install").arg(QString::fromLatin1(id)),
                                Json{{"max_price_micro", 0}})
                      .status,
                  200);
        // Set explicitly because the switch toggles: from a skill that was already off, the click
        // below would turn it on.
        ASSERT_EQ(cloud->sendAs(token, "PATCH", QStringLiteral("/api/skills/%1/installation").arg(QString::fromLatin1(id)),
                                Json{{"enabled", true}})
                      .status,
                  200);
    }
    startSignedIn();
    openMarketplace();
    journey::click(QStringLiteral("marketplaceTab-1"));
    const QString review = QStringLiteral("desktopInstalledSkillCard-") + QString::fromLatin1(kReview);
    const QString pdf = QStringLiteral("desktopInstalledSkillCard-") + QString::fromLatin1(kPdf);
    // Both cards must be there before going on, since the clicks below use the result of visible()
    // without a null check.
    ASSERT_NE(journey::waitFor(review), nullptr);
    ASSERT_NE(journey::waitFor(pdf), nullptr);
    screenshot(QStringLiteral("added_skills"));

    // Switched off.
    journey::click(journey::visible(review)->findChild<QWidget *>(QStringLiteral("installedSkillSwitch")));
    // The default is true so that a skill missing from the map does not pass for one switched off:
    // only an entry that is present and false ends the wait.
    EXPECT_TRUE(waitUntil([&] { return !cloudInstalled().value(QString::fromLatin1(kReview), true); }, journey::kWatchdog));
    // Switching off keeps the card on the tab, now marked "Disabled"; only removal takes a card
    // away.
    EXPECT_TRUE(waitUntil(
        [&] { return journey::visible(review) && journey::showsText(journey::visible(review), QStringLiteral("Disabled")); },
        journey::kWatchdog));

    // Removed.
    journey::click(journey::visible(pdf)->findChild<QWidget *>(QStringLiteral("installedSkillRemove")));
    EXPECT_TRUE(journey::waitGone(pdf));
    EXPECT_TRUE(waitUntil([&] { return !cloudInstalled().contains(QString::fromLatin1(kPdf)); }, journey::kWatchdog));
    // Removing one skill must leave the other's card in place, even though that skill is switched
    // off.
    EXPECT_NE(journey::visible(review), nullptr);
}

// The steps build on each other: the upload makes the account's only creator skill, and the payout
// is asked for after the payout details have been stored.
TEST_F(MarketplaceJourney, TheCreatorCenterSubmitsADraftAndAsksForAPayout)
{
    startSignedIn();
    openMarketplace();
    journey::click(QStringLiteral("marketplaceTab-2"));
    ASSERT_NE(journey::waitFor(QStringLiteral("creatorGuide")), nullptr);

    // A draft uploaded from the creator center, then submitted for review.
    // Its content imported from a Markdown file through the file picker.
    const QByteArray markdown = "# Slides\n\nMake slides from an outline.\n";
    const QString file = folder.write(QStringLiteral("home/slides.md"), markdown);
    journey::click(QStringLiteral("creatorUpload"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("skillUploadDialog")), nullptr);
    journey::type(QStringLiteral("uploadName"), QStringLiteral("Slides"));
    journey::click(QStringLiteral("uploadImportMarkdown"));
    journey::answerFilePicker(file);
    EXPECT_TRUE(waitUntil(
        [&] {
            auto *content = qobject_cast<QPlainTextEdit *>(journey::visible(QStringLiteral("uploadContent")));
            // The editor holds the file's text unchanged, closing line break included; the trimmed
            // form is expected only in what the cloud stores.
            return content && content->toPlainText() == QString::fromUtf8(markdown);
        },
        journey::kWatchdog));
    screenshot(QStringLiteral("upload_imported_markdown"), journey::waitForDialog(QStringLiteral("skillUploadDialog")));
    journey::click(QStringLiteral("uploadSave"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("skillUploadDialog")));
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    const auto creatorSkills = [&] {
        return cloud->sendAs(token, "GET", QStringLiteral("/api/creator/skills")).json().value("skills", Json::array());
    };
    Json skills;
    // The assignment inside the condition keeps the last answer, so the checks below read the very
    // list that ended the wait. A size of 1 also shows that saving made one draft and not two.
    ASSERT_TRUE(waitUntil([&] { return (skills = creatorSkills()).size() == 1; }, journey::kWatchdog));
    // The file's text, without the blank at its end.
    EXPECT_EQ(json::text(skills[0], "content").toStdString(), markdown.trimmed().toStdString()) << skills.dump();
    // The cloud gives the skill its id, so the card's name can be put together only after the list
    // has been read.
    const QString card = QStringLiteral("desktopOwnedSkillCard-") + json::text(skills[0], "id");
    QWidget *draft = journey::waitFor(card);
    ASSERT_NE(draft, nullptr);
    journey::click(draft->findChild<QWidget *>(QStringLiteral("ownedSkillSubmit")));
    EXPECT_TRUE(waitUntil([&] { return json::text(creatorSkills()[0], "status") == QLatin1String("review"); },
                          journey::kWatchdog))
        << creatorSkills().dump();
    // Under review: no button any more.
    EXPECT_TRUE(waitUntil(
        [&] {
            // The card itself must be showing: without that condition, a card briefly gone during
            // a redraw would pass for one without a button.
            QWidget *shown = journey::visible(card);
            return shown && !shown->findChild<QWidget *>(QStringLiteral("ownedSkillSubmit"));
        },
        journey::kWatchdog));

    // The payout details: cancelled, nothing is kept; then all three are
    // needed.
    const auto finance = [&] { return cloud->sendAs(token, "GET", QStringLiteral("/api/creator/finance")).json(); };
    journey::click(QStringLiteral("creatorPayoutAccount"));
    QDialog *account = journey::waitForDialog(QStringLiteral("payoutAccountDialog"));
    ASSERT_NE(account, nullptr);
    // Each field gets the same word, so one search of the cloud's answer finds it whichever field
    // was kept.
    for (QLineEdit *field : account->findChildren<QLineEdit *>())
        journey::type(field, QStringLiteral("Dropped"));
    journey::click(QStringLiteral("payoutCancel"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("payoutAccountDialog")));
    EXPECT_EQ(finance().dump().find("Dropped"), std::string::npos) << finance().dump();
    // Also the starting point for the later check: "verified" is absent now, so its appearance
    // after the second dialog comes from that submission.
    EXPECT_EQ(finance().dump().find("verified"), std::string::npos) << finance().dump();

    journey::click(journey::waitFor(QStringLiteral("creatorPayoutAccount")));
    // The pointer is fetched anew, since the first dialog was closed and may have been deleted.
    account = journey::waitForDialog(QStringLiteral("payoutAccountDialog"));
    ASSERT_NE(account, nullptr);
    const QList<QLineEdit *> fields = account->findChildren<QLineEdit *>();
    // The fields are addressed by position, in the order findChildren returns them, so the count
    // is checked before any index is used.
    ASSERT_EQ(fields.size(), 3);
    journey::type(fields[0], QStringLiteral("Bank"));
    journey::type(fields[1], QStringLiteral("A. Maker"));
    journey::click(QStringLiteral("payoutSubmit"));
    // The third field is still empty here, so submitting must leave the dialog open with the first
    // two entries in place; only the third is typed before the next attempt.
    EXPECT_NE(journey::visible(QStringLiteral("payoutAccountDialog")), nullptr);
    journey::type(fields[2], QStringLiteral("0000 1111"));
    screenshot(QStringLiteral("payout_account"), account);
    journey::click(QStringLiteral("payoutSubmit"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("payoutAccountDialog")));
    EXPECT_TRUE(waitUntil([&] { return finance().dump().find("verified") != std::string::npos; }, journey::kWatchdog))
        << finance().dump();

    // A payout asked for once confirmed; cancelled first.
    journey::click(journey::waitFor(QStringLiteral("creatorRequestPayout")));
    ASSERT_NE(journey::waitFor(QStringLiteral("payoutNo")), nullptr);
    journey::click(QStringLiteral("payoutNo"));
    // The first confirmation has to be gone before the payout is asked for again, or the next step
    // could find the old one's buttons.
    ASSERT_TRUE(journey::waitGone(QStringLiteral("payoutNo")));
    journey::click(journey::waitFor(QStringLiteral("creatorRequestPayout")));
    journey::click(journey::waitFor(QStringLiteral("payoutYes")));
    // The quotes are part of the search, so only the complete JSON string counts: "requested"
    // matches, while a longer name such as "requested_at" does not.
    EXPECT_TRUE(waitUntil([&] { return finance().dump().find("\"requested\"") != std::string::npos; }, journey::kWatchdog))
        << finance().dump();
    screenshot(QStringLiteral("payout_requested"));
}
