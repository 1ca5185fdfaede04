// The language setting as a user changes it: both ways through the general
// page's language picker, then the main screen, every settings page and a
// dialog they open show the chosen language only.

#include "journey_fixture.h"

#include "l10n/tovira_localizations.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QScrollBar>

#include <algorithm>

namespace {

enum class Language { chinese, english };

const QStringList kSettingsPages{QStringLiteral("general"), QStringLiteral("account"), QStringLiteral("cloud"),
                                 QStringLiteral("ai"),      QStringLiteral("rules"),   QStringLiteral("skills"),
                                 QStringLiteral("devices")};

// The texts shown that belong to the other language: in English any text
// with Chinese in it; in Chinese any text that is only the English of a
// table entry ("English" names its own language in every language).
QStringList textsOfTheOtherLanguage(QWidget *within, Language language)
{
    static const QRegularExpression han(QStringLiteral("[\\x{3400}-\\x{9FFF}]"));
    static const QSet<QString> englishOnly = [] {
        QSet<QString> texts;
        const QHash<QString, QString> &table = ToviraLocalizations::englishTable();
        for (auto it = table.cbegin(); it != table.cend(); ++it)
            texts.insert(it.value());
        for (auto it = table.cbegin(); it != table.cend(); ++it)
            texts.remove(it.key());
        texts.remove(QStringLiteral("English"));
        return texts;
    }();
    // The skills the cloud lists are its data, named as their makers wrote
    // them; every other text is the interface's.
    static const QStringList dataPrefixes{QStringLiteral("desktopSkillCard-"), QStringLiteral("desktopRankingRow-"),
                                          QStringLiteral("desktopCompactSkill-")};
    QStringList wrong;
    for (QWidget *widget : within->findChildren<QWidget *>()) {
        bool data = false;
        for (QWidget *up = widget; up && !data; up = up->parentWidget()) {
            data = std::any_of(dataPrefixes.cbegin(), dataPrefixes.cend(),
                               [&](const QString &prefix) { return up->objectName().startsWith(prefix); });
        }
        if (data || !widget->isVisible())
            continue;
        QString text;
        if (auto *label = qobject_cast<QLabel *>(widget))
            text = label->text();
        else if (auto *button = qobject_cast<QAbstractButton *>(widget))
            text = button->text();
        else
            continue;
        if (language == Language::english ? text.contains(han) : englishOnly.contains(text))
            wrong << text;
    }
    return wrong;
}

// The scroll areas that show a sideways scroll bar: a page wider than its
// window.
QStringList sidewaysScrollBars(QWidget *within)
{
    QStringList found;
    for (QAbstractScrollArea *area : within->findChildren<QAbstractScrollArea *>()) {
        QScrollBar *bar = area->horizontalScrollBar();
        if (area->isVisible() && bar->isVisible() && bar->maximum() > 0)
            found << area->objectName() + QLatin1Char('/') + area->metaObject()->className();
    }
    return found;
}

// Whether a settings page's title starts where its rows start: true for a
// page without the two (the rules and skills pages lay out their own).
bool titleInLineWithRows(QWidget *window)
{
    QWidget *title = journey::visible(QStringLiteral("desktopSettingsPageTitle"));
    QWidget *content = journey::visible(QStringLiteral("settingsPageContent"));
    if (!title || !content)
        return true;
    for (QWidget *row : content->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (row->isVisible())
            return row->mapTo(window, QPoint(0, 0)).x() == title->mapTo(window, QPoint(0, 0)).x();
    }
    return true;
}

class LanguageJourney : public JourneyTest {
protected:
    void chooseLanguage(int entry)
    {
        journey::click(QStringLiteral("settingsNav-general"));
        journey::click(journey::waitFor(QStringLiteral("languageRow")));
        QDialog *dialog = journey::waitForDialog(QStringLiteral("settingsDialog"));
        ASSERT_NE(dialog, nullptr);
        auto *choices = dialog->findChild<QListWidget *>(QStringLiteral("languageChoices"));
        ASSERT_NE(choices, nullptr);
        QListWidgetItem *item = choices->item(entry);
        ASSERT_NE(item, nullptr);
        journey::click(choices->viewport(), choices->visualItemRect(item).center());
        ASSERT_TRUE(journey::waitGone(QStringLiteral("settingsDialog")));
    }

    // Every settings page in turn, each checked once its content is built;
    // screenshots at three widths, none with a sideways scroll bar.
    void checkSettingsPages(Language language, const QString &suffix)
    {
        for (const QString &page : kSettingsPages) {
            journey::click(QStringLiteral("settingsNav-") + page);
            ASSERT_TRUE(waitUntil(
                [&] {
                    QWidget *shown = journey::visible(QStringLiteral("desktop-settings-page-") + page);
                    return shown && !journey::visibleTexts(shown).isEmpty();
                },
                journey::kWatchdog))
                << page.toStdString();
            // The skills page lists the cloud's skills once they load.
            if (page == QStringLiteral("skills")) {
                EXPECT_TRUE(waitUntil(
                    [] { return !journey::visibleWithPrefix(QStringLiteral("desktopSkillCard-")).isEmpty(); },
                    journey::kWatchdog));
            }
            EXPECT_TRUE(waitUntil([&] { return textsOfTheOtherLanguage(window(), language).isEmpty(); },
                                  journey::kWatchdog))
                << page.toStdString() << ": " << textsOfTheOtherLanguage(window(), language).join(u'|').toStdString();
            for (int width : {600, 1000, 1400}) {
                window()->resize(width, 700);
                EXPECT_TRUE(waitUntil([&] { return sidewaysScrollBars(window()).isEmpty(); }, journey::kWatchdog))
                    << page.toStdString() << " at " << width << ": "
                    << sidewaysScrollBars(window()).join(u'|').toStdString();
                EXPECT_TRUE(waitUntil([&] { return titleInLineWithRows(window()); }, journey::kWatchdog))
                    << page.toStdString() << " at " << width;
                screenshot(QStringLiteral("language_%1_%2_%3").arg(page, suffix).arg(width));
            }
            window()->resize(1000, 700);
        }
    }

    void checkMainScreen(Language language, const QString &suffix)
    {
        journey::click(QStringLiteral("settingsBackButton"));
        ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
        ASSERT_NE(journey::waitFor(QStringLiteral("openSettingsButton")), nullptr);
        EXPECT_TRUE(waitUntil([&] { return textsOfTheOtherLanguage(window(), language).isEmpty(); },
                              journey::kWatchdog))
            << textsOfTheOtherLanguage(window(), language).join(u'|').toStdString();
        for (int width : {600, 1000, 1400}) {
            window()->resize(width, 700);
            screenshot(QStringLiteral("language_main_%1_%2").arg(suffix).arg(width));
        }
        window()->resize(1000, 700);
    }

    void openSettings()
    {
        journey::click(QStringLiteral("openSettingsButton"));
        ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
    }
};

} // namespace

TEST_F(LanguageJourney, SwitchingBothWaysLeavesNoTextOfTheOtherLanguage)
{
    startSignedIn();
    openSettings();
    chooseLanguage(1); // 简体中文
    checkSettingsPages(Language::chinese, QStringLiteral("zh"));
    // A dialog a page opens speaks the language too.
    journey::click(QStringLiteral("settingsNav-rules"));
    journey::click(journey::waitFor(QStringLiteral("replyRulesAdd")));
    QDialog *rule = journey::waitForDialog(QStringLiteral("replyRuleDialog"));
    ASSERT_NE(rule, nullptr);
    EXPECT_TRUE(textsOfTheOtherLanguage(rule, Language::chinese).isEmpty())
        << textsOfTheOtherLanguage(rule, Language::chinese).join(u'|').toStdString();
    screenshot(QStringLiteral("language_rule_dialog_zh"), rule);
    journey::key(rule, Qt::Key_Escape);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    checkMainScreen(Language::chinese, QStringLiteral("zh"));

    openSettings();
    chooseLanguage(2); // English
    checkSettingsPages(Language::english, QStringLiteral("en"));
    journey::click(QStringLiteral("settingsNav-rules"));
    journey::click(journey::waitFor(QStringLiteral("replyRulesAdd")));
    rule = journey::waitForDialog(QStringLiteral("replyRuleDialog"));
    ASSERT_NE(rule, nullptr);
    EXPECT_TRUE(textsOfTheOtherLanguage(rule, Language::english).isEmpty())
        << textsOfTheOtherLanguage(rule, Language::english).join(u'|').toStdString();
    screenshot(QStringLiteral("language_rule_dialog_en"), rule);
    journey::key(rule, Qt::Key_Escape);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    checkMainScreen(Language::english, QStringLiteral("en"));
}

// A session of the cloud machine not named yet: its title and its binding
// are the program's texts, shown in English in the English interface.
TEST_F(LanguageJourney, ANewCloudSessionShowsTheProgramsTextsInTheInterfacesLanguage)
{
    ASSERT_FALSE(startInANewCloudProject(QStringLiteral("Cloud work")).isEmpty());
    QWidget *bar = journey::waitFor(QStringLiteral("desktop_title_bar"));
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(waitUntil([&] { return journey::showsText(bar, QStringLiteral("Cloud development")); }, journey::kWatchdog))
        << journey::visibleTexts(bar).join(u'|').toStdString();
    EXPECT_TRUE(textsOfTheOtherLanguage(window(), Language::english).isEmpty())
        << textsOfTheOtherLanguage(window(), Language::english).join(u'|').toStdString();
    screenshot(QStringLiteral("language_cloud_session_en"));
}

// A session not named yet reads as the program's "new session" in the
// interface's language wherever its name shows (never its id), and a
// switch of the language keeps each project's group under its own name.
TEST_F(LanguageJourney, AnUnnamedSessionReadsAsNewAndProjectsKeepTheirNamesAcrossASwitch)
{
    startSignedIn();
    journey::click(QStringLiteral("desktop_sidebar_new_project"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("newProjectDialog")), nullptr);
    journey::type(QStringLiteral("new_project_name"), QStringLiteral("Grouped"));
    journey::click(QStringLiteral("confirm_new_project"));
    // The project comes with its first session.
    QString sessionId;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const journey::SidebarLine &line : journey::sidebarLines()) {
                if (line.key.startsWith(QLatin1String("project_header_")) && line.text == QLatin1String("Grouped")) {
                    const QString group = line.key.mid(QStringLiteral("project_header_").size());
                    for (const Json &session : cloudSessions()) {
                        if (json::text(session, "conversation_project_id") == group)
                            sessionId = json::text(session, "id");
                    }
                }
            }
            return !sessionId.isEmpty();
        },
        journey::kWatchdog))
        << cloudState().dump();
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + sessionId));
    // And a session outside every project, shown at once.
    journey::click(QStringLiteral("desktop_sidebar_new_session"));
    QString looseId;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const Json &session : cloudSessions()) {
                if (json::text(session, "id") != sessionId)
                    looseId = json::text(session, "id");
            }
            return !looseId.isEmpty();
        },
        journey::kWatchdog))
        << cloudState().dump();
    const QString rowKey = QStringLiteral("desktop_session_row_") + looseId;
    ASSERT_TRUE(journey::waitForSidebarLine(rowKey));

    const auto lineText = [](const QString &key) {
        for (const journey::SidebarLine &line : journey::sidebarLines()) {
            if (line.key == key)
                return line.text;
        }
        return QString();
    };
    const auto projectHeaders = [] {
        QStringList headers;
        for (const journey::SidebarLine &line : journey::sidebarLines()) {
            if (line.key.startsWith(QLatin1String("project_header_")))
                headers << line.text;
        }
        return headers;
    };
    const auto readsAsNew = [&](const QString &text, bool inItsSettings) {
        // The row holds the program's own title, which it paints in the
        // interface's language; never the session's id.
        EXPECT_TRUE(waitUntil([&] { return lineText(rowKey) == QStringLiteral("新会话"); }, journey::kWatchdog))
            << lineText(rowKey).toStdString();
        QWidget *bar = journey::waitFor(QStringLiteral("desktop_title_bar"));
        ASSERT_NE(bar, nullptr);
        EXPECT_TRUE(waitUntil([&] { return journey::showsText(bar, text); }, journey::kWatchdog))
            << journey::visibleTexts(bar).join(u'|').toStdString();
        if (!inItsSettings)
            return;
        journey::clickSidebar(QStringLiteral("desktop_session_settings_") + looseId);
        QDialog *settings = journey::waitForDialog(QStringLiteral("sessionSettingsDialog"));
        ASSERT_NE(settings, nullptr);
        auto *name = qobject_cast<QLineEdit *>(journey::visible(QStringLiteral("session_name_field_") + looseId));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(name->text(), text);
        journey::key(settings, Qt::Key_Escape);
        ASSERT_TRUE(journey::waitGone(QStringLiteral("sessionSettingsDialog")));
    };
    readsAsNew(QStringLiteral("New session"), true);
    EXPECT_TRUE(waitUntil([&] { return projectHeaders().contains(QStringLiteral("Grouped")); }, journey::kWatchdog))
        << projectHeaders().join(u'|').toStdString();

    openSettings();
    chooseLanguage(1); // 简体中文
    journey::click(QStringLiteral("settingsBackButton"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
    // The project's group under its own name, not a session's title.
    EXPECT_TRUE(waitUntil(
        [&] {
            const QStringList headers = projectHeaders();
            return headers.contains(QStringLiteral("Grouped")) && !headers.contains(QStringLiteral("新会话"));
        },
        journey::kWatchdog))
        << projectHeaders().join(u'|').toStdString();
    readsAsNew(QStringLiteral("新会话"), false);
    screenshot(QStringLiteral("language_unnamed_session_zh"));
    // Nothing of it was stored: the cloud keeps the program's own title.
    for (const Json &session : cloudSessions()) {
        if (json::text(session, "id") == looseId)
            EXPECT_NE(json::text(session, "display_name"), QStringLiteral("New session")) << session.dump();
    }
}
