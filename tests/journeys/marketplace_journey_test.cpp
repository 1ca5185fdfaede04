// The skill marketplace as a user browses it: a search and a category
// narrow the list; a skill is added from its details and another from the
// rankings; on the "Added" tab a skill is switched off and removed. The
// cloud keeps each change.

#include "journey_fixture.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLineEdit>

namespace {

constexpr const char *kSheet = "skill_devcloud_sheet";
constexpr const char *kPdf = "skill_devcloud_pdf";
constexpr const char *kReview = "skill_devcloud_review";
constexpr const char *kMail = "skill_devcloud_mail";

class MarketplaceJourney : public JourneyTest {
protected:
    void openMarketplace()
    {
        journey::click(QStringLiteral("openSettingsButton"));
        ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
        journey::click(QStringLiteral("settingsNav-skills"));
        ASSERT_TRUE(waitUntil([] { return !cards().isEmpty(); }, journey::kWatchdog));
    }

    // The skills whose cards the discover tab shows, in order.
    static QStringList cards()
    {
        QStringList ids;
        for (QWidget *card : journey::visibleWithPrefix(QStringLiteral("desktopSkillCard-")))
            ids << card->objectName().mid(QStringLiteral("desktopSkillCard-").size());
        return ids;
    }

    // The account's added skills as the cloud keeps them: id and enabled.
    QMap<QString, bool> cloudInstalled()
    {
        const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
        const Json listed = cloud->sendAs(token, "GET", QStringLiteral("/api/skills/installed")).json();
        QMap<QString, bool> installed;
        for (const Json &skill : listed.value("skills", Json::array()))
            installed.insert(json::text(skill, "id"), skill.value("enabled", false));
        return installed;
    }

    void search(const QString &text)
    {
        auto *field = journey::waitFor<QLineEdit>(QStringLiteral("marketplaceSearch"));
        ASSERT_NE(field, nullptr);
        journey::key(field, Qt::Key_A, Qt::ControlModifier);
        journey::key(field, Qt::Key_Delete);
        if (!text.isEmpty())
            journey::type(field, text);
        journey::key(field, Qt::Key_Return);
    }
};

} // namespace

TEST_F(MarketplaceJourney, SearchAndCategoryNarrowTheListAndSkillsAreAddedFromDetailsAndRankings)
{
    startSignedIn();
    openMarketplace();

    // A search, then back to all.
    search(QStringLiteral("表格"));
    EXPECT_TRUE(waitUntil([] { return cards() == QStringList{QString::fromLatin1(kSheet)}; }, journey::kWatchdog))
        << cards().join(u'|').toStdString();
    screenshot(QStringLiteral("marketplace_search"));
    search(QString());
    EXPECT_TRUE(waitUntil([] { return cards().size() > 1; }, journey::kWatchdog));

    // A category.
    journey::click(journey::waitFor(QStringLiteral("categoryChip-文档处理")));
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
    journey::click(journey::waitFor(QStringLiteral("skillDetailsDone")));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("skillDetailsScreen")));
    EXPECT_TRUE(waitUntil([&] { return cloudInstalled().contains(QString::fromLatin1(kReview)); }, journey::kWatchdog));

    // The rankings: one added from its row, then back.
    // "View all": the ranking panel's in a wide window, the section's in
    // a narrower one.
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
    QWidget *row = journey::waitFor(QStringLiteral("skillListRow-") + QString::fromLatin1(kMail));
    ASSERT_NE(row, nullptr);
    screenshot(QStringLiteral("skill_rankings"));
    auto *add = row->findChild<QAbstractButton *>(QStringLiteral("skillListRowAdd"));
    ASSERT_NE(add, nullptr);
    journey::click(add);
    EXPECT_TRUE(waitUntil([&] { return cloudInstalled().contains(QString::fromLatin1(kMail)); }, journey::kWatchdog));
    journey::click(QStringLiteral("settingsAppBarBack"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("skillRankingScreen")));
    // The discover tab shows both as added.
    EXPECT_TRUE(waitUntil(
        [] {
            QWidget *review = journey::visible(QStringLiteral("desktopSkillCard-") + QString::fromLatin1(kReview));
            QWidget *mail = journey::visible(QStringLiteral("desktopSkillCard-") + QString::fromLatin1(kMail));
            return review && mail && journey::showsText(review, QStringLiteral("Added"))
                   && journey::showsText(mail, QStringLiteral("Added"));
        },
        journey::kWatchdog));
}

TEST_F(MarketplaceJourney, TheAddedTabSwitchesASkillOffAndRemovesIt)
{
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    for (const char *id : {kReview, kPdf}) {
        ASSERT_EQ(cloud->sendAs(token, "POST", QStringLiteral("/api/skills/%1/install").arg(QString::fromLatin1(id)),
                                Json{{"max_price_micro", 0}})
                      .status,
                  200);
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
    ASSERT_NE(journey::waitFor(review), nullptr);
    ASSERT_NE(journey::waitFor(pdf), nullptr);
    screenshot(QStringLiteral("added_skills"));

    // Switched off.
    journey::click(journey::visible(review)->findChild<QWidget *>(QStringLiteral("installedSkillSwitch")));
    EXPECT_TRUE(waitUntil([&] { return !cloudInstalled().value(QString::fromLatin1(kReview), true); }, journey::kWatchdog));
    EXPECT_TRUE(waitUntil(
        [&] { return journey::visible(review) && journey::showsText(journey::visible(review), QStringLiteral("Disabled")); },
        journey::kWatchdog));

    // Removed.
    journey::click(journey::visible(pdf)->findChild<QWidget *>(QStringLiteral("installedSkillRemove")));
    EXPECT_TRUE(journey::waitGone(pdf));
    EXPECT_TRUE(waitUntil([&] { return !cloudInstalled().contains(QString::fromLatin1(kPdf)); }, journey::kWatchdog));
    EXPECT_NE(journey::visible(review), nullptr);
}

TEST_F(MarketplaceJourney, TheCreatorCenterSubmitsADraftAndAsksForAPayout)
{
    startSignedIn();
    openMarketplace();
    journey::click(QStringLiteral("marketplaceTab-2"));
    ASSERT_NE(journey::waitFor(QStringLiteral("creatorGuide")), nullptr);

    // A draft uploaded from the creator center, then submitted for review.
    journey::click(QStringLiteral("creatorUpload"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("skillUploadDialog")), nullptr);
    journey::type(QStringLiteral("uploadName"), QStringLiteral("Slides"));
    journey::type(QStringLiteral("uploadContent"), QStringLiteral("Make slides."));
    journey::click(QStringLiteral("uploadSave"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("skillUploadDialog")));
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    const auto creatorSkills = [&] {
        return cloud->sendAs(token, "GET", QStringLiteral("/api/creator/skills")).json().value("skills", Json::array());
    };
    Json skills;
    ASSERT_TRUE(waitUntil([&] { return (skills = creatorSkills()).size() == 1; }, journey::kWatchdog));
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
            QWidget *shown = journey::visible(card);
            return shown && !shown->findChild<QWidget *>(QStringLiteral("ownedSkillSubmit"));
        },
        journey::kWatchdog));

    // The payout details: all three are needed.
    journey::click(QStringLiteral("creatorPayoutAccount"));
    QDialog *account = journey::waitForDialog(QStringLiteral("payoutAccountDialog"));
    ASSERT_NE(account, nullptr);
    const QList<QLineEdit *> fields = account->findChildren<QLineEdit *>();
    ASSERT_EQ(fields.size(), 3);
    journey::type(fields[0], QStringLiteral("Bank"));
    journey::type(fields[1], QStringLiteral("A. Maker"));
    journey::click(QStringLiteral("payoutSubmit"));
    EXPECT_NE(journey::visible(QStringLiteral("payoutAccountDialog")), nullptr);
    journey::type(fields[2], QStringLiteral("0000 1111"));
    screenshot(QStringLiteral("payout_account"), account);
    journey::click(QStringLiteral("payoutSubmit"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("payoutAccountDialog")));
    const auto finance = [&] { return cloud->sendAs(token, "GET", QStringLiteral("/api/creator/finance")).json(); };
    EXPECT_TRUE(waitUntil([&] { return finance().dump().find("verified") != std::string::npos; }, journey::kWatchdog))
        << finance().dump();

    // A payout asked for once confirmed; cancelled first.
    journey::click(journey::waitFor(QStringLiteral("creatorRequestPayout")));
    ASSERT_NE(journey::waitFor(QStringLiteral("payoutNo")), nullptr);
    journey::click(QStringLiteral("payoutNo"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("payoutNo")));
    journey::click(journey::waitFor(QStringLiteral("creatorRequestPayout")));
    journey::click(journey::waitFor(QStringLiteral("payoutYes")));
    EXPECT_TRUE(waitUntil([&] { return finance().dump().find("\"requested\"") != std::string::npos; }, journey::kWatchdog))
        << finance().dump();
    screenshot(QStringLiteral("payout_requested"));
}
