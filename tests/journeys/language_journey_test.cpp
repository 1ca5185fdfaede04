// The language setting as a user changes it: both ways through the general
// page's language picker, then the main screen, every settings page and a
// dialog they open show the chosen language only.

#include "journey_fixture.h"

#include "l10n/tovira_localizations.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QScrollBar>

#include <algorithm>

namespace {

using journey::Language;

// The texts of the other language a widget shows, as one line for a
// failure's message.
std::string otherLanguage(QWidget *within, Language language)
{
    return journey::textsOfTheOtherLanguage(within, language).join(u'|').toStdString();
}

const QStringList kSettingsPages{QStringLiteral("general"), QStringLiteral("account"), QStringLiteral("cloud"),
                                 QStringLiteral("ai"),      QStringLiteral("rules"),   QStringLiteral("skills"),
                                 QStringLiteral("devices")};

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
            EXPECT_TRUE(waitUntil([&] { return journey::textsOfTheOtherLanguage(window(), language).isEmpty(); },
                                  journey::kWatchdog))
                << page.toStdString() << ": " << otherLanguage(window(), language);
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
        EXPECT_TRUE(waitUntil([&] { return journey::textsOfTheOtherLanguage(window(), language).isEmpty(); },
                              journey::kWatchdog))
            << otherLanguage(window(), language);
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

    // Waits until the visible label or button of this name shows the text.
    static bool waitForText(const QString &name, const QString &text)
    {
        QString shown;
        const bool found = waitUntil(
            [&] {
                QWidget *widget = journey::visible(name);
                if (auto *label = qobject_cast<QLabel *>(widget))
                    shown = label->text();
                else if (auto *button = qobject_cast<QAbstractButton *>(widget))
                    shown = button->text();
                return shown == text;
            },
            journey::kWatchdog);
        EXPECT_TRUE(found) << name.toStdString() << " shows " << shown.toStdString() << ", not " << text.toStdString();
        return found;
    }
};

} // namespace

TEST_F(LanguageJourney, SwitchingBothWaysLeavesNoTextOfTheOtherLanguage)
{
    startSignedIn();
    openSettings();
    chooseLanguageInSettings(Language::chinese);
    checkSettingsPages(Language::chinese, QStringLiteral("zh"));
    // A dialog a page opens speaks the language too.
    journey::click(QStringLiteral("settingsNav-rules"));
    waitForText(QStringLiteral("replyRulesEmpty"), QStringLiteral("还没有规则"));
    journey::click(journey::waitFor(QStringLiteral("replyRulesAdd")));
    QDialog *rule = journey::waitForDialog(QStringLiteral("replyRuleDialog"));
    ASSERT_NE(rule, nullptr);
    EXPECT_TRUE(journey::textsOfTheOtherLanguage(rule, Language::chinese).isEmpty()) << otherLanguage(rule, Language::chinese);
    screenshot(QStringLiteral("language_rule_dialog_zh"), rule);
    journey::key(rule, Qt::Key_Escape);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    checkMainScreen(Language::chinese, QStringLiteral("zh"));

    openSettings();
    chooseLanguageInSettings(Language::english);
    checkSettingsPages(Language::english, QStringLiteral("en"));
    journey::click(QStringLiteral("settingsNav-rules"));
    journey::click(journey::waitFor(QStringLiteral("replyRulesAdd")));
    rule = journey::waitForDialog(QStringLiteral("replyRuleDialog"));
    ASSERT_NE(rule, nullptr);
    EXPECT_TRUE(journey::textsOfTheOtherLanguage(rule, Language::english).isEmpty()) << otherLanguage(rule, Language::english);
    screenshot(QStringLiteral("language_rule_dialog_en"), rule);
    journey::key(rule, Qt::Key_Escape);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("replyRuleDialog")));
    checkMainScreen(Language::english, QStringLiteral("en"));
}

// The model button names the reasoning effort in the interface's language;
// the model's id is a name and stays as it is. The menu's effort entries
// come with the Codex catalogue, which a start on a busy machine can miss
// (noted as a fault to mend); their words are checked on the menu's state.
TEST_F(LanguageJourney, TheModelsEffortReadsInTheInterfacesLanguage)
{
    // A session made on another device, set there to the account's Codex
    // at a medium effort.
    const QString token = json::text(cloud->signIn(QStringLiteral("device-elsewhere")), "token");
    const DevCloudAnswer made =
        cloud->sendAs(token, "POST", QStringLiteral("/api/sessions"), Json{{"display_name", "Effort check"}});
    ASSERT_EQ(made.status, 200) << made.body.toStdString();
    const QString session = json::text(made.json().value("session", Json::object()), "id");
    const DevCloudAnswer profile = cloud->sendAs(
        token, "PUT", QStringLiteral("/api/sessions/%1/agent-profile").arg(session),
        Json{{"kernel_type", "codex"}, {"model_id", "devcloud-codex"}, {"reasoning_effort", "medium"}});
    ASSERT_EQ(profile.status, 200) << profile.body.toStdString();
    // The session's name is the user's, typed on the other device.
    journey::rememberUserText(QStringLiteral("Effort check"));
    startSignedIn();
    ASSERT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + session));

    struct Shown {
        Language language;
        const char *face;
    };
    const Shown cases[] = {
        {Language::english, "devcloud-codex · Medium"},
        {Language::chinese, "devcloud-codex · 中等"},
    };
    for (const Shown &shown : cases) {
        if (shown.language != interfaceLanguage())
            switchInterfaceLanguage(shown.language);
        journey::clickSidebar(QStringLiteral("desktop_session_row_") + session);
        waitForText(QStringLiteral("composer-model-selector"), QString::fromUtf8(shown.face));
        EXPECT_TRUE(journey::textsOfTheOtherLanguage(window(), shown.language).isEmpty())
            << otherLanguage(window(), shown.language);
        screenshot(QStringLiteral("language_model_effort_") + (shown.language == Language::english ? u"en" : u"zh"));
    }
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
    EXPECT_TRUE(journey::textsOfTheOtherLanguage(window(), Language::english).isEmpty())
        << otherLanguage(window(), Language::english);
    screenshot(QStringLiteral("language_cloud_session_en"));
}

// The guard of every journey: a text of the program in the other language
// is found wherever a window shows it, while what the user typed is not.
TEST_F(LanguageJourney, TheGuardFindsTheOtherLanguageWhereverAWindowShowsIt)
{
    startSignedIn();
    journey::type(QStringLiteral("desktop-composer-input"), QStringLiteral("我的笔记"));
    const auto plant = [&](const QString &text, const QString &name, int y) {
        auto *label = new QLabel(text, window());
        label->setObjectName(name);
        label->move(40, y);
        label->show();
        label->raise();
        return label;
    };
    const auto found = [&](const QString &name, const QString &text) {
        for (const QString &finding : languageGuard().findings()) {
            if (finding.contains(name) && finding.endsWith(QStringLiteral(": ") + text))
                return finding;
        }
        return QString();
    };
    struct Planted {
        Language language;
        QString text;
        bool finding;
    };
    const Planted cases[] = {
        {Language::english, QStringLiteral("项目根目录"), true},
        {Language::english, QStringLiteral("我的笔记"), false},
        {Language::english, QStringLiteral("Notes · 我的笔记"), false},
        {Language::english, QStringLiteral("项目 · 我的笔记"), true},
        {Language::chinese, QStringLiteral("Cannot open the default microphone."), true},
        {Language::chinese, QStringLiteral("Aborted"), true},
        {Language::chinese, QStringLiteral("执行环境：This computer"), true},
        {Language::chinese, QStringLiteral("Codex 已连接"), false},
        {Language::chinese, QStringLiteral("gpt-5.4-mini"), false},
    };
    for (const Planted &planted : cases) {
        if (planted.language != interfaceLanguage())
            switchInterfaceLanguage(planted.language);
        // Beside it a text the guard surely finds: once that one is found,
        // the planted one, painted with it, has been looked at too.
        const QString sentinel =
            planted.language == Language::english ? QStringLiteral("哨兵") : QStringLiteral("Sentinel here");
        QLabel *label = plant(planted.text, QStringLiteral("planted"), 40);
        QLabel *beside = plant(sentinel, QStringLiteral("sentinel"), 80);
        ASSERT_TRUE(waitUntil([&] { return !found(QStringLiteral("sentinel"), sentinel).isEmpty(); }, journey::kWatchdog))
            << languageGuard().findings().join(u'\n').toStdString();
        const QString finding = found(QStringLiteral("planted"), planted.text);
        EXPECT_EQ(!finding.isEmpty(), planted.finding) << planted.text.toStdString();
        languageGuard().forget(finding);
        languageGuard().forget(found(QStringLiteral("sentinel"), sentinel));
        delete label;
        delete beside;
    }
}

// The file panel in both languages: the root's name, a folder's line, the
// new-folder dialog, and the system's file picker.
TEST_F(LanguageJourney, TheFilePanelAndItsDialogsSpeakTheInterfacesLanguage)
{
    ASSERT_FALSE(startInANewCloudProject(QStringLiteral("Cloud work")).isEmpty());
    journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    waitForText(QStringLiteral("file_panel_path"), QStringLiteral("Project root folder"));
    for (const QString &name : {QStringLiteral("docs")}) {
        journey::click(QStringLiteral("file_panel_new_folder"));
        QDialog *dialog = journey::waitForDialog(QStringLiteral("file_panel_name_dialog"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("New folder"));
        journey::type(QStringLiteral("file_panel_name_field"), name);
        journey::click(QStringLiteral("file_panel_name_create"));
        ASSERT_TRUE(journey::waitGone(QStringLiteral("file_panel_name_dialog")));
    }
    // The folder's line says what it is in English (the guard reads it).
    ASSERT_TRUE(waitUntil([] { return journey::visible(QStringLiteral("file_panel_empty")) == nullptr; }, journey::kWatchdog));
    EXPECT_TRUE(journey::textsOfTheOtherLanguage(window(), Language::english).isEmpty())
        << otherLanguage(window(), Language::english);
    screenshot(QStringLiteral("language_file_panel_en"));

    switchInterfaceLanguage(Language::chinese);
    if (!journey::visible(QStringLiteral("file_panel_path")))
        journey::click(QStringLiteral("title_bar_toggle_file_panel"));
    waitForText(QStringLiteral("file_panel_path"), QStringLiteral("项目根目录"));
    journey::click(QStringLiteral("file_panel_upload"));
    QFileDialog *picker = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (QWidget *shown : QApplication::topLevelWidgets()) {
                if ((picker = qobject_cast<QFileDialog *>(shown)) && picker->isVisible())
                    return true;
            }
            return false;
        },
        journey::kWatchdog));
    // The system's dialog speaks Chinese too.
    EXPECT_TRUE(waitUntil([&] { return journey::textsOfTheOtherLanguage(picker, Language::chinese).isEmpty(); },
                          journey::kWatchdog))
        << otherLanguage(picker, Language::chinese);
    screenshot(QStringLiteral("language_file_picker_zh"), picker);
    journey::key(picker, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return !picker->isVisible(); }, journey::kWatchdog));
}

// A project bound to a folder of this computer names its place in the
// title bar and its menu in the interface's language.
TEST_F(LanguageJourney, AProjectsPlaceIsNamedInTheInterfacesLanguage)
{
    startSignedIn();
    makeProjectInDialog(QStringLiteral("Molvek"), QStringLiteral("local_project"), projectFolder());
    if (HasFatalFailure())
        return;
    ASSERT_NE(journey::waitFor(QStringLiteral("title_bar_session_binding")), nullptr);
    EXPECT_TRUE(waitUntil(
        [] { return journey::showsText(journey::visible(QStringLiteral("desktop_title_bar")), QStringLiteral("Project · ")); },
        journey::kWatchdog))
        << journey::visibleTexts(journey::visible(QStringLiteral("desktop_title_bar"))).join(u'|').toStdString();

    // The group, once the sidebar lists the new project.
    QString group;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const journey::SidebarLine &line : journey::sidebarLines()) {
                if (line.key.startsWith(QLatin1String("project_header_")) && line.text.contains(QLatin1String("Molvek")))
                    group = line.key.mid(QStringLiteral("project_header_").size());
            }
            return !group.isEmpty();
        },
        journey::kWatchdog));
    journey::clickSidebar(QStringLiteral("project_menu_") + group);
    QDialog *menu = journey::waitForDialog(QStringLiteral("projectMenuDialog"));
    ASSERT_NE(menu, nullptr);
    // The place's own name is the folder's.
    waitForText(QStringLiteral("project_menu_environment"), QStringLiteral("Execution environment: This computer · molvek"));
    screenshot(QStringLiteral("language_project_menu_en"), menu);
    journey::key(menu, Qt::Key_Escape);
    ASSERT_TRUE(journey::waitGone(QStringLiteral("projectMenuDialog")));
}

// The rule dialog refuses a bad rule in the interface's language.
TEST_F(LanguageJourney, TheRuleDialogsRefusalsSpeakEnglish)
{
    struct Refused {
        const char *name;
        const char *content;
        const char *refusal;
    };
    const Refused cases[] = {
        {"", "Always answer briefly", "The rule name cannot be empty"},
        {"two words", "Always answer briefly", "The rule name cannot contain spaces"},
        {"brief@home", "Always answer briefly", "The rule name cannot contain @"},
        {"brief", "", "Rule content cannot be empty"},
    };
    startSignedIn();
    openSettings();
    journey::click(QStringLiteral("settingsNav-rules"));
    journey::click(journey::waitFor(QStringLiteral("replyRulesAdd")));
    QDialog *dialog = journey::waitForDialog(QStringLiteral("replyRuleDialog"));
    ASSERT_NE(dialog, nullptr);
    for (const Refused &refused : cases) {
        journey::retype(QStringLiteral("replyRuleName"), QString::fromUtf8(refused.name));
        auto *content = dialog->findChild<QPlainTextEdit *>(QStringLiteral("replyRuleContent"));
        ASSERT_NE(content, nullptr);
        content->clear();
        journey::type(content, QString::fromUtf8(refused.content));
        journey::click(QStringLiteral("replyRuleConfirm"));
        waitForText(QStringLiteral("replyRuleDialogError"), QString::fromUtf8(refused.refusal));
    }
    journey::key(dialog, Qt::Key_Escape);
}

// The devices page names this computer and what its button does, in both
// languages; a sign-in the cloud refuses is told in the gate's language.
TEST_F(LanguageJourney, TheDevicesPageAndTheGateSayWhatHappensInTheInterfacesLanguage)
{
    startProgram();
    signInThroughGate(cloud->account(), QStringLiteral("not the password"));
    waitForText(QStringLiteral("signInError"), QStringLiteral("Incorrect account or password"));
    signInThroughGate(cloud->account(), cloud->password());
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));

    for (const Language language : {Language::english, Language::chinese}) {
        if (language != interfaceLanguage())
            switchInterfaceLanguage(language);
        openSettings();
        journey::click(QStringLiteral("settingsNav-devices"));
        QWidget *thisDevice = nullptr;
        ASSERT_TRUE(waitUntil(
            [&] {
                for (QWidget *button : journey::visibleWithPrefix(QStringLiteral("deviceRevokeButton-"))) {
                    const QString text = qobject_cast<QAbstractButton *>(button)->text();
                    if (text == QStringLiteral("Sign out") || text == QStringLiteral("退出"))
                        thisDevice = button;
                }
                return thisDevice != nullptr;
            },
            journey::kWatchdog));
        EXPECT_EQ(qobject_cast<QAbstractButton *>(thisDevice)->text(),
                  language == Language::english ? QStringLiteral("Sign out") : QStringLiteral("退出"));
        EXPECT_TRUE(journey::showsText(journey::visible(QStringLiteral("desktop-settings-page-devices")),
                                       language == Language::english ? QStringLiteral("Computer") : QStringLiteral("电脑")));
        screenshot(QStringLiteral("language_devices_") + (language == Language::english ? u"en" : u"zh"));
        journey::click(QStringLiteral("settingsBackButton"));
        ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
    }

    openSettings();
    journey::click(QStringLiteral("settingsNav-account"));
    journey::click(journey::waitFor(QStringLiteral("logoutRow")));
    signInThroughGate(cloud->account(), QStringLiteral("not the password"));
    waitForText(QStringLiteral("signInError"), QStringLiteral("账号或密码错误"));
    screenshot(QStringLiteral("language_sign_in_refused_zh"));
}

// A live call asked for in Chinese: the menu that asks for it and what
// answers it (the call page, or the line that says why none starts) speak
// the language chosen after the composer was made.
TEST_F(LanguageJourney, ALiveCallIsAskedForAndAnsweredInChinese)
{
    ASSERT_FALSE(startInANewCloudProject(QStringLiteral("Cloud work")).isEmpty());
    switchInterfaceLanguage(Language::chinese);
    journey::click(QStringLiteral("composer-attachment-menu"));
    journey::chooseMenuEntry(QStringLiteral("实时语音"));
    ASSERT_TRUE(waitUntil(
        [] { return journey::visible(QStringLiteral("voice-call-status")) || journey::visible(QStringLiteral("ComposerInlineError")); },
        journey::kWatchdog));
    EXPECT_TRUE(waitUntil([&] { return journey::textsOfTheOtherLanguage(window(), Language::chinese).isEmpty(); },
                          journey::kWatchdog))
        << otherLanguage(window(), Language::chinese);
    screenshot(QStringLiteral("language_voice_zh"));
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
    journey::click(QStringLiteral("new_project_type_cloud_project"));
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

    // The cloud is slow to list the projects again for the screen built in
    // the new language: until it does, the group already bears its name.
    cloud->addFault(QStringLiteral("GET /api/projects=delay:3000"));
    openSettings();
    chooseLanguageInSettings(Language::chinese);
    journey::click(QStringLiteral("settingsBackButton"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
    // The new screen lists the sessions it keeps on this computer at once,
    // the projects when the cloud answers: in between, no group takes a
    // session's title for its name.
    EXPECT_FALSE(waitUntil([&] { return projectHeaders().contains(QStringLiteral("新会话")); }, std::chrono::milliseconds(2500)))
        << projectHeaders().join(u'|').toStdString();
    EXPECT_TRUE(projectHeaders().contains(QStringLiteral("Grouped"))) << projectHeaders().join(u'|').toStdString();
    screenshot(QStringLiteral("language_switch_while_projects_load_zh"));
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
        if (json::text(session, "id") == looseId) {
            EXPECT_NE(json::text(session, "display_name"), QStringLiteral("New session")) << session.dump();
        }
    }
}
