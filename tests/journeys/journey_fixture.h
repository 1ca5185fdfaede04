#pragma once

#include "core/environment.h"
#include "core/virtual_clock.h"
#include "core/json.h"
#include "main/app_window_run.h"

#include "desktop_link_recorder.h"
#include "journey_user.h"
#include "language_guard.h"

#include "support/dev_cloud_process.h"
#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/map_keychain.h"
#include "support/temp_dir.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

// The program as its user runs it on one machine: the development cloud as
// a real server on 127.0.0.1 with its state in a file, a home and data
// folders of the test's own, a keychain that outlives each run of the
// program (as the system's does), and no agent program of the machine's:
// every agent's path names nothing, unless a suite installs one. The
// program is made as its entry point makes it (AppWindowRun over this user's
// options; only the cloud's address, fixed when a real build is made, and
// the keychain are the test's), and the journey drives it with
// journey::... input only.
class JourneyTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The variables of the test's machine, on top of the folders; a suite
    // that runs a real agent adds its paths.
    virtual EnvironmentMap machineEnvironment() const;

    // Time for the program's timers from now on: a virtual clock the
    // journey moves (for what happens after a long wait), instead of the
    // system's. Before startProgram.
    VirtualClock &useVirtualClock();

    // Starts the program; the run before must have ended.
    void startProgram(const QStringList &arguments = {});
    bool isRunning() const { return m_run != nullptr; }
    ToviraFrame &frame() const { return m_run->frame(); }
    QWidget *window() const;
    // Waits for the run to end and drops it; its exit code, or none when it
    // did not end in time.
    std::optional<int> waitForExit(std::chrono::milliseconds watchdog = journey::kWatchdog);
    // Quits through the tray menu's quit entry and waits for the end.
    void quitFromTray();

    // The object name of the screen the window shows.
    QString screen() const;
    bool waitForScreen(const QString &name, std::chrono::milliseconds watchdog = journey::kWatchdog) const;
    // Types the account and the password into the gate and presses its
    // button.
    void signInThroughGate(const QString &account, const QString &password);
    // From the start: the gate, signed in with the development account, the
    // main screen shown.
    void startSignedIn();
    // Signed in, then a new project of the cloud machine named `name` made
    // through the sidebar: its first session (whose turns the cloud
    // machine runs) is shown. Gives the session's id, empty on failure.
    QString startInANewCloudProject(const QString &name);
    // The same for a project bound to a folder of this computer, chosen in
    // the dialog's folder picker.
    QString startInANewLocalProject(const QString &name, const QString &folder);
    // Makes a project through the sidebar's new-project dialog: its name,
    // its kind ("none", "local_project", "cloud_project") and, for a folder
    // project, the folder chosen in the picker; returns once the dialog is
    // gone.
    void makeProjectInDialog(const QString &name, const QString &kind, const QString &folder = {});

    // The development account's state as the cloud keeps it.
    Json cloudState() const { return cloud->state(); }
    // The cloud's sessions that are not deleted, by their stored document.
    std::vector<Json> cloudSessions() const;
    // The session's messages the cloud keeps (not those an edit replaced).
    std::vector<Json> cloudMessagesOf(const QString &sessionId) const;
    std::vector<Json> cloudTurnsOf(const QString &sessionId) const;

    // What the language guard found so far: the program's texts of the other
    // language that a window showed. The journey fails on any left at its
    // end.
    journey::LanguageGuard &languageGuard() { return *m_languageGuard; }
    // The language the program's interface shows; none while it does not run.
    std::optional<journey::Language> interfaceLanguage() const;
    // Chooses the language in the open settings' general page.
    void chooseLanguageInSettings(journey::Language language);
    // From the main screen through the settings' language picker and back.
    void switchInterfaceLanguage(journey::Language language);

    // Writes the window (or the widget) as a screenshot of this journey.
    void screenshot(const QString &name, QWidget *widget = nullptr) const;
    // The agent's proposal of a folder shows above the composer under its
    // name (a screenshot of it as `shot`) and the user binds it.
    void acceptFolderProposal(const QString &folderName, const QString &shot,
                              std::chrono::milliseconds watchdog = journey::kWatchdog);

    QString home() const { return folder.filePath(QStringLiteral("home")); }
    // What the desktop's opener (xdg-open, first on the PATH of the test's
    // machine) was asked to open, one call's arguments a line, and the links
    // the desktop's browser was given, oldest first.
    QStringList openedByDesktop() const;
    // Waits until the desktop was asked to open more than `count` things;
    // the newest line, or an empty text when nothing more came in time.
    QString waitForOpenedByDesktop(qsizetype count) const;
    // A folder of this computer a user would bind a project to.
    QString projectFolder() const;

    TempDir folder;
    std::unique_ptr<DevCloudProcess> cloud;
    std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();

private:
    void applyEnvironment(const EnvironmentMap &environment);
    QString startInANewProject(const QString &name, const QString &kind, const QString &folder);

    quint16 m_port = 0;
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<AppWindowRun> m_run;
    std::unique_ptr<journey::LanguageGuard> m_languageGuard;
    std::unique_ptr<DesktopLinkRecorder> m_links;
    std::optional<int> m_exit;
    std::list<QByteArray> m_names;
    std::vector<std::unique_ptr<EnvironmentOverride>> m_environment;
};
