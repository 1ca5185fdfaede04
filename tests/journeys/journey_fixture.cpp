/*
 * Builds a machine of the test's own around the program, starts the program on it, steers it
 * through its windows and reads the outcome from widgets and from the cloud's state. SetUp
 * prepares the cloud process, the folders and the environment before a run exists; startProgram
 * then makes the one run held in m_run. The run's finished signal stores its code in m_exit, and
 * waitForExit reads it there and drops the run, after which the program can be started again on
 * the same folders, cloud and keychain. TearDown takes things down in a fixed order, the program
 * first and the environment last.
 */
#include "journey_fixture.h"

#include "l10n/tovira_localizations_context.h"
#include "screens/frame/tovira_app_root_view.h"
#include "screens/frame/tovira_main_window.h"

#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/widget_test_environment.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtNetwork/QTcpServer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>

#include <nlohmann/json.hpp>

namespace {

// Listening on port 0 makes the system pick a free port. The probe closes when it goes out of
// scope, which leaves the number free for the program to bind.
quint16 unusedLoopbackPort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress(QHostAddress::LocalHost), 0));
    return probe.serverPort();
}

} // namespace

void JourneyTest::SetUp()
{
    cloud = std::make_unique<DevCloudProcess>(QStringList{QStringLiteral("--data"), folder.filePath(QStringLiteral("cloud.db"))});
    ASSERT_TRUE(cloud->start()) << cloud->error().toStdString();
    // A port picked for this test reaches the program as text through the environment below, so
    // that runs side by side do not share one number.
    m_port = unusedLoopbackPort();
    QDir().mkpath(home());
    QDir().mkpath(projectFolder());
    // A runtime folder of the run's own, the user's alone: the program's
    // one-instance lock lives there, apart from every other run's.
    const QString runtime = folder.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    // mkpath gives the folder the process's default rights, so they are narrowed afterwards: the
    // XDG rules want a runtime folder that its owner alone can enter.
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // An empty value in this map means no value: applyEnvironment hands it on as nullopt, not as
    // an empty text.
    EnvironmentMap environment{
        {QStringLiteral("HOME"), home()},
        {QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/.local/share")},
        {QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/.config")},
        {QStringLiteral("XDG_CACHE_HOME"), home() + QStringLiteral("/.cache")},
        {QStringLiteral("XDG_DOCUMENTS_DIR"), home() + QStringLiteral("/Documents")},
        {QStringLiteral("TOVIRA_SINGLE_INSTANCE_PORT"), QString::number(m_port)},
        {QStringLiteral("XDG_RUNTIME_DIR"), runtime},
        // Nothing of the machine's desktop session: no notifications or
        // keyrings of the person running the tests.
        {QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString()},
    };
    // No agent program of the machine's: each one's path names nothing.
    const QString nowhere = folder.filePath(QStringLiteral("no-such-program"));
    // The variables are set rather than left out, so that a path inherited from the shell that
    // runs the tests is replaced.
    for (const char *name : {"KELVRA_CODEX_PATH", "KELVRA_OPENCODE_PATH", "KELVRA_DEVIN_PATH", "TOVIRA_CLAUDE_PATH",
                             "TOVIRA_CLAUDE_ACP_PATH", "TOVIRA_AGY_ACP_PATH", "KELVRA_CODEX_EXEC_PATH"})
        environment.insert(QString::fromLatin1(name), nowhere);
    environment.insert(QStringLiteral("KELVRA_CODEX_HOME"), home() + QStringLiteral("/codex-home"));
    environment.insert(QStringLiteral("KELVRA_CODEX_LEGACY_HOME"), home() + QStringLiteral("/codex-home"));
    environment.insert(QStringLiteral("CODEX_HOME"), QString());
    // The desktop's opener, which hands a folder or a file to the file
    // manager or the application the desktop chose: here it only notes what
    // it was asked to open.
    const QString desktopPrograms = folder.filePath(QStringLiteral("desktop-bin"));
    QDir().mkpath(desktopPrograms);
    QFile opener(desktopPrograms + QStringLiteral("/xdg-open"));
    ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
    // Each call appends one line with its arguments joined by spaces: a call with /tmp/a adds the
    // line "/tmp/a". The target path is quoted because the folder's name may hold spaces. The file
    // does not exist before the first call.
    opener.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + folder.filePath(QStringLiteral("opened.txt")).toUtf8()
                 + "\"\n");
    opener.close();
    // Without the execute right a search of the PATH would pass this file over and go on to the
    // machine's own xdg-open.
    opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The first match on the PATH wins, so the folder stands in front; the rest stays, so that the
    // shell's ordinary tools are still found.
    environment.insert(QStringLiteral("PATH"), desktopPrograms + u':' + qEnvironmentVariable("PATH"));
    // Links go to the desktop's browser through the toolkit, not the opener.
    m_links = std::make_unique<DesktopLinkRecorder>(folder.filePath(QStringLiteral("opened.txt")));
    // The suite's variables go in last because insert replaces a value already there: a suite can
    // swap one of the paths above that name nothing for a real agent.
    const EnvironmentMap machine = machineEnvironment();
    for (auto it = machine.cbegin(); it != machine.cend(); ++it)
        environment.insert(it.key(), it.value());
    // The program runs inside the test's own process, so the process's environment is what it
    // reads. This has to be done before startProgram.
    applyEnvironment(environment);
    journey::forgetUserTexts();
    // The guard gets a function, not a value, because the language can change in the middle of a
    // journey and there is none between runs.
    m_languageGuard = std::make_unique<journey::LanguageGuard>([this] { return interfaceLanguage(); });
}

// Gives nothing without a run or while its frame has no localizations. There are two languages
// here, so what is not English counts as Chinese.
std::optional<journey::Language> JourneyTest::interfaceLanguage() const
{
    const ToviraLocalizationsContext *l10n = m_run ? m_run->frame().localizations() : nullptr;
    if (!l10n)
        return std::nullopt;
    return l10n->isEnglish() ? journey::Language::english : journey::Language::chinese;
}

void JourneyTest::chooseLanguageInSettings(journey::Language language)
{
    journey::click(QStringLiteral("settingsNav-general"));
    journey::click(journey::waitFor(QStringLiteral("languageRow")));
    QDialog *dialog = journey::waitForDialog(QStringLiteral("settingsDialog"));
    ASSERT_NE(dialog, nullptr);
    auto *choices = dialog->findChild<QListWidget *>(QStringLiteral("languageChoices"));
    ASSERT_NE(choices, nullptr);
    // After the system's own choice: 简体中文, then English.
    QListWidgetItem *item = choices->item(language == journey::Language::chinese ? 1 : 2);
    ASSERT_NE(item, nullptr);
    // visualItemRect speaks in the viewport's coordinates, so the click goes to the viewport and
    // not to the list widget around it.
    journey::click(choices->viewport(), choices->visualItemRect(item).center());
    // Choosing a line closes the dialog by itself; no confirming button is pressed.
    ASSERT_TRUE(journey::waitGone(QStringLiteral("settingsDialog")));
}

void JourneyTest::switchInterfaceLanguage(journey::Language language)
{
    journey::click(QStringLiteral("openSettingsButton"));
    ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
    chooseLanguageInSettings(language);
    journey::click(QStringLiteral("settingsBackButton"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
}

EnvironmentMap JourneyTest::machineEnvironment() const
{
    return {};
}

// The names live in a std::list, whose elements stay in place as it grows, so the pointer given to
// each override stays good. m_names is also declared before m_environment and is therefore
// destroyed after it.
void JourneyTest::applyEnvironment(const EnvironmentMap &environment)
{
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        const QByteArray &name = m_names.emplace_back(it.key().toUtf8());
        m_environment.push_back(std::make_unique<EnvironmentOverride>(
            name.constData(), it.value().isEmpty() ? std::nullopt : std::optional(it.value().toUtf8())));
    }
}

// Runs after a failed journey too, so it cannot assume that the test ended its program.
void JourneyTest::TearDown()
{
    if (m_run) {
        // A journey that failed half-way still ends the program it started.
        m_run->frame().requestQuit();
        EXPECT_TRUE(waitForExit().has_value()) << "the program did not end";
    }
    // waitForExit has dropped the run if it ended; this drops one that did not end in time.
    m_run.reset();
    // Read after the program has ended, so that texts shown while it closed count as well.
    EXPECT_TRUE(m_languageGuard->findings().isEmpty())
        << "the program showed texts of the language the user did not choose:\n"
        << m_languageGuard->findings().join(u'\n').toStdString();
    m_languageGuard.reset();
    m_links.reset();
    journey::forgetUserTexts();
    cloud.reset();
    // Every agent the program started ended with it.
    EXPECT_TRUE(waitUntilChildrenReaped(journey::kWatchdog));
    // The overrides go last, so that the program, the cloud and the agents end in the surroundings
    // they were started in.
    m_environment.clear();
}

void JourneyTest::startProgram(const QStringList &arguments)
{
    ASSERT_EQ(m_run, nullptr) << "the program runs already";
    AppFrameOptions options = AppFrameOptions::forCurrentUser(arguments);
    // What a real build fixes when it is made, and the system's keychain.
    options.context.cloudBaseUrl = cloud->url();
    // Every run gets the same keychain object, so what one run stores there the next one finds.
    options.context.keychain = keychain;
    // The program gets a plain pointer while the fixture keeps the clock. m_clock is declared
    // before m_run, so it outlives the run.
    if (m_clock)
        options.context.clock = m_clock.get();
    // A code left from the run before would make waitForExit return at once while the new run is
    // still going.
    m_exit.reset();
    m_run = std::make_unique<AppWindowRun>(std::move(options));
    // The handler only notes the code. The run is destroyed later, in waitForExit or TearDown, and
    // not from within its own signal. With the run as context the connection ends with it.
    QObject::connect(m_run.get(), &AppWindowRun::finished, m_run.get(), [this](int code) { m_exit = code; });
}

// Further calls give the same clock. startProgram passes it on while it makes the options, so a
// clock first made after that does not reach the running program.
VirtualClock &JourneyTest::useVirtualClock()
{
    if (!m_clock)
        m_clock = std::make_unique<VirtualClock>();
    return *m_clock;
}

QWidget *JourneyTest::window() const
{
    return m_run ? m_run->frame().window() : nullptr;
}

// Without a run it gives the last known code at once, for example after quitFromTray has already
// waited. On a timeout it gives none and keeps the run, so that a later call or TearDown can wait
// again.
std::optional<int> JourneyTest::waitForExit(std::chrono::milliseconds watchdog)
{
    if (!m_run)
        return m_exit;
    if (!waitUntil([&] { return m_exit.has_value(); }, watchdog))
        return std::nullopt;
    m_run.reset();
    return m_exit;
}

void JourneyTest::quitFromTray()
{
    ASSERT_NE(m_run, nullptr);
    // The tray icon's menu, as the desktop's tray opens it on a right click.
    QMenu *menu = nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("trayMenu"))
            menu = qobject_cast<QMenu *>(widget);
    }
    ASSERT_NE(menu, nullptr) << "no tray menu";
    // popup returns at once, unlike exec, so the test can go on to click in the open menu. The
    // entry is named by its object name, which does not change with the language.
    menu->popup(QPoint(10, 10));
    journey::chooseMenuEntry(QStringLiteral("quit"));
    ASSERT_TRUE(waitForExit().has_value()) << "the program did not end";
}

QString JourneyTest::screen() const
{
    if (!m_run || !m_run->frame().rootView())
        return {};
    const QWidget *shown = m_run->frame().rootView()->currentScreen();
    return shown ? shown->objectName() : QString();
}

// Both conditions count: the root view has made this screen the current one, and a widget of that
// name is visible.
bool JourneyTest::waitForScreen(const QString &name, std::chrono::milliseconds watchdog) const
{
    const bool shown = waitUntil([&] { return screen() == name && journey::visible(name); }, watchdog);
    EXPECT_TRUE(shown) << "the window shows " << screen().toStdString() << ", not " << name.toStdString();
    return shown;
}

// Clears what the fields hold before typing, and returns right after the click without waiting for
// the cloud's answer.
void JourneyTest::signInThroughGate(const QString &account, const QString &password)
{
    ASSERT_TRUE(waitForScreen(QStringLiteral("requiredLoginScreen")));
    journey::retype(QStringLiteral("accountInput"), account);
    journey::retype(QStringLiteral("passwordInput"), password);
    journey::click(QStringLiteral("signInButton"));
}

void JourneyTest::startSignedIn()
{
    startProgram();
    signInThroughGate(cloud->account(), cloud->password());
    ASSERT_TRUE(waitForScreen(QStringLiteral("mainScreen")));
}

QString JourneyTest::startInANewCloudProject(const QString &name)
{
    return startInANewProject(name, QStringLiteral("cloud_project"), {});
}

QString JourneyTest::startInANewLocalProject(const QString &name, const QString &folder)
{
    return startInANewProject(name, QStringLiteral("local_project"), folder);
}

// The kind is part of the button's object name: "cloud_project" clicks
// new_project_type_cloud_project. With an empty folder the picker is not opened.
void JourneyTest::makeProjectInDialog(const QString &name, const QString &kind, const QString &folder)
{
    journey::click(QStringLiteral("desktop_sidebar_new_project"));
    ASSERT_NE(journey::waitForDialog(QStringLiteral("newProjectDialog")), nullptr);
    journey::type(QStringLiteral("new_project_name"), name);
    journey::click(QStringLiteral("new_project_type_") + kind);
    if (!folder.isEmpty()) {
        journey::click(QStringLiteral("new_project_pick_folder"));
        journey::answerFilePicker(folder);
    }
    journey::click(QStringLiteral("confirm_new_project"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("newProjectDialog")));
}

QString JourneyTest::startInANewProject(const QString &name, const QString &kind, const QString &folder)
{
    startSignedIn();
    makeProjectInDialog(name, kind, folder);
    QString sessionId;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const Json &session : cloudSessions()) {
                // The search runs on after a match, so of several sessions in a project of this
                // name the last listed one is taken.
                if (json::text(session, "conversation_project_name") == name)
                    sessionId = json::text(session, "id");
            }
            return !sessionId.isEmpty();
        },
        journey::kWatchdog))
        << cloudState().dump();
    // The cloud can know the session before the window shows it; waiting for its sidebar line lets
    // the journey click it next.
    if (!sessionId.isEmpty()) {
        EXPECT_TRUE(journey::waitForSidebarLine(QStringLiteral("desktop_session_row_") + sessionId));
    }
    return sessionId;
}

// Deleted sessions stay in the cloud's list with a flag, and the document itself lies one level
// down, under "session". Without a list the result is empty.
std::vector<Json> JourneyTest::cloudSessions() const
{
    std::vector<Json> sessions;
    const Json state = cloud->state();
    for (const Json &entry : state.value("sessions", Json::array())) {
        if (!entry.value("deleted", false))
            sessions.push_back(entry.value("session", Json::object()));
    }
    return sessions;
}

std::vector<Json> JourneyTest::cloudMessagesOf(const QString &sessionId) const
{
    std::vector<Json> messages;
    const Json state = cloud->state();
    for (const Json &message : state.value("messages", Json::array())) {
        if (json::text(message, "session_id") == sessionId && !message.value("deleted", false))
            messages.push_back(message);
    }
    return messages;
}

std::vector<Json> JourneyTest::cloudTurnsOf(const QString &sessionId) const
{
    std::vector<Json> turns;
    const Json state = cloud->state();
    for (const Json &turn : state.value("turns", Json::array())) {
        if (json::text(turn, "session_id") == sessionId)
            turns.push_back(turn);
    }
    return turns;
}

void JourneyTest::acceptFolderProposal(const QString &folderName, const QString &shot,
                                       std::chrono::milliseconds watchdog)
{
    // The cast of a null widget is null too, so the one check below covers both a missing title
    // and one that is no label.
    auto *title = qobject_cast<QLabel *>(journey::waitFor(QStringLiteral("binding_proposal_title"), watchdog));
    ASSERT_NE(title, nullptr) << cloudState().dump();
    EXPECT_TRUE(title->text().contains(folderName)) << title->text().toStdString();
    screenshot(shot);
    journey::click(QStringLiteral("binding_proposal_accept"));
    EXPECT_TRUE(journey::waitGone(QStringLiteral("binding_proposal_panel")));
}

void JourneyTest::screenshot(const QString &name, QWidget *widget) const
{
    QWidget *shot = widget ? widget : window();
    if (shot)
        saveScreenshot(shot, name);
}

QStringList JourneyTest::openedByDesktop() const
{
    QFile opened(folder.filePath(QStringLiteral("opened.txt")));
    if (!opened.open(QIODevice::ReadOnly))
        return {};
    // Each line ends in a newline, so a plain split would add an empty last entry: "a\nb\n" gives
    // two entries here, not three.
    return QString::fromUtf8(opened.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// Pass the number of lines seen before the action: with 2 it waits for a third and returns it. If
// several came in at once, it returns the newest.
QString JourneyTest::waitForOpenedByDesktop(qsizetype count) const
{
    QStringList opened;
    if (!waitUntil([&] { return (opened = openedByDesktop()).size() > count; }, journey::kWatchdog))
        return {};
    return opened.constLast();
}

QString JourneyTest::projectFolder() const
{
    return home() + QStringLiteral("/projects/molvek");
}
