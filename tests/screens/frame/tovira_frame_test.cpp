// The program's frame as main runs it, on real windows offscreen, against
// the development cloud as a real server on 127.0.0.1: the sign-in gate,
// signing in through the form to the main screen, a second start of the
// built program showing this window and exiting, and the quit.

#include "main/shell_composer_host.h"
#include "main/shell_screen_state_host.h"
#include "main/tovira_frame.h"
#include "markdown/math_typesetter.h"

#include "main/program_roots.h"
#include "providers/app/tovira_app_state.h"
#include "providers/chat/message_provider.h"
#include "providers/composer/tovira_composer_state.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/centre/start_canvas.h"
#include "screens/centre/tovira_centre_column.h"
#include "screens/composer/composer_send_button.h"
#include "screens/composer/composer_text_field.h"
#include "screens/composer/tovira_composer_view.h"
#include "screens/shell/shell_centre_column.h"
#include "screens/thread/thread_view.h"
#include "screens/frame/tovira_app_root_view.h"
#include "screens/frame/tovira_tray.h"
#include "screens/sign_in/account_sign_in_form.h"
#include "screens/sign_in/required_login_screen.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/desktop/single_instance_lock.h"
#include "services/desktop/single_instance_service.h"
#include "services/execution_host/execution_host_config.h"
#include "services/settings/general_settings_service.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/overlay/computer_control_overlay_window.h"
#include "screens/shell/desktop_title_bar.h"
#include "screens/shell/tovira_shell_screen.h"
#include "support/dev_cloud_process.h"

#include <QtCore/QThread>
#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/map_keychain.h"
#include "support/temp_dir.h"
#include "support/widget_test_environment.h"
#include "support/zip_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QPushButton>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

// The toolkit's own entry for a key's trip through the shortcut map.
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject *o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString &text, bool autorep, ushort count);

namespace {

using namespace std::chrono_literals;

quint16 unusedLoopbackPort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress(QHostAddress::LocalHost), 0));
    return probe.serverPort();
}

class ToviraFrameTest : public ::testing::Test {
protected:
    AppFrameOptions options(bool cloudMachine = false)
    {
        AppFrameOptions made;
        made.context.applicationSupportRoot = folder.filePath(QStringLiteral("support"));
        made.context.preferencesFile = folder.filePath(QStringLiteral("data/preferences.json"));
        made.context.diagnosticLogFolder = folder.filePath(QStringLiteral("logs"));
        made.context.documentsFolder = folder.filePath(QStringLiteral("documents"));
        made.context.cloudBaseUrl = cloud.url();
        made.context.keychain = keychain;
        ExecutionHostConfig host;
        if (cloudMachine)
            host.kind = QString::fromLatin1(ExecutionHostConfig::kCloudVm);
        made.context.executionHost = host;
        made.singleInstancePort = port;
        made.instanceLockFolder = lockFolder();
        made.brandDataRoot = folder.filePath(QStringLiteral("appdata"));
        return made;
    }

    // The runtime folder of this test's runs, where their instance lock and
    // endpoint are: the user's alone, as a session's runtime folder is.
    QString lockFolder() const
    {
        const QString path = folder.filePath(QStringLiteral("run"));
        QDir().mkpath(path);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    void SetUp() override { ASSERT_TRUE(cloud.start()) << cloud.error().toStdString(); }

    QString screenName(ToviraFrame &frame) const
    {
        const QWidget *screen = frame.rootView() ? frame.rootView()->currentScreen() : nullptr;
        return screen ? screen->objectName() : QString();
    }

    TempDir folder;
    DevCloudProcess cloud;
    std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
    quint16 port = unusedLoopbackPort();
};

TEST_F(ToviraFrameTest, ShowsTheGateSignsInToTheMainScreenAndASecondStartShowsThisWindow)
{
    ToviraFrame frame(options());
    QList<int> exits;
    QObject::connect(&frame, &ToviraFrame::exitRequested, [&](int code) { exits << code; });
    EXPECT_EQ(waitForTask(frame.start(), 30s), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return screenName(frame) == "requiredLoginScreen"; }, 30s)) << screenName(frame).toStdString();
    EXPECT_TRUE(frame.window()->isVisible());
    EXPECT_TRUE(frame.singleInstance()->isServing());
    ASSERT_TRUE(waitUntil([&] { return frame.deferredServicesDone(); }, 30s));
    saveScreenshot(frame.window(), QStringLiteral("frame_sign_in_gate"));

    auto *gate = static_cast<RequiredLoginScreen *>(frame.rootView()->currentScreen());
    gate->form()->state().setAccount(cloud.account());
    gate->form()->state().setPassword(cloud.password());
    gate->form()->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return screenName(frame) == "mainScreen"; }, 30s)) << screenName(frame).toStdString();
    // The main screen carries its state, made over the signed-in account.
    EXPECT_TRUE(waitUntil([&] {
        const QWidget *screen = frame.rootView()->currentScreen();
        const auto *host = screen ? screen->findChild<ShellScreenStateHost *>(QStringLiteral("mainScreenState")) : nullptr;
        return host && host->state();
    }));
    EXPECT_EQ(frame.state()->rootKey(), QStringLiteral("signed-in:") + frame.roots()->context().auth().email());
    EXPECT_TRUE(frame.state()->isDeviceCheckRunning());

    // The settings from the main screen: the devices page lists this desktop
    // as the development cloud knows it; back returns to the main screen.
    frame.rootView()->currentScreen()->findChild<QPushButton *>(QStringLiteral("openSettingsButton"))->click();
    ASSERT_NE(frame.rootView()->settingsScreen(), nullptr);
    QWidget *settings = frame.rootView()->settingsScreen();
    settings->findChild<QPushButton *>(QStringLiteral("settingsNav-devices"))->click();
    const QString thisDevice = QStringLiteral("deviceRow-") + frame.roots()->context().devices().deviceId();
    ASSERT_TRUE(waitUntil([&] { return settings->findChild<QWidget *>(thisDevice) != nullptr; }, 30s));
    saveScreenshot(frame.window(), QStringLiteral("frame_settings_devices"));
    // The AI page is wired to the process's kernels and cloud client.
    settings->findChild<QPushButton *>(QStringLiteral("settingsNav-ai"))->click();
    ASSERT_TRUE(waitUntil([&] { return settings->findChild<QWidget *>(QStringLiteral("aiModelSettingsTabs")) != nullptr; }));
    saveScreenshot(frame.window(), QStringLiteral("frame_settings_ai"));
    settings->findChild<QPushButton *>(QStringLiteral("settingsBackButton"))->click();
    ASSERT_TRUE(waitUntil([&] { return frame.rootView()->settingsScreen() == nullptr; }));
    EXPECT_TRUE(frame.rootView()->currentScreen()->isVisible());

    // A second start of the built program, hidden window here: it asks this
    // one to show its window and ends with 0.
    frame.window()->hide();
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOVIRA_SINGLE_INSTANCE_PORT"), QString::number(port));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), lockFolder());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        environment.insert(QString::fromLatin1(name), folder.filePath(QString::fromLatin1(name).toLower()));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    second.setProcessEnvironment(environment);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(TOVIRA_PROGRAM), {});
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 30s));
    const QByteArray output = second.readAll();
    EXPECT_EQ(second.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[main] Tovira instance already running, focusing existing window"))
        << output.toStdString();
    EXPECT_TRUE(waitUntil([&] { return frame.window()->isVisible(); }));

    // The tray's quit: everything stops, the window goes, the exit code is 0.
    frame.requestQuit();
    ASSERT_TRUE(waitUntil([&] { return !exits.isEmpty(); }, 30s));
    EXPECT_EQ(exits, QList<int>{0});
    EXPECT_FALSE(frame.window()->isVisible());
    EXPECT_FALSE(frame.singleInstance()->isServing());
}

TEST_F(ToviraFrameTest, ASecondFrameOnTheSameEndpointEndsAtOnceWithZero)
{
    const std::unique_ptr<SingleInstanceLock> lock = SingleInstanceLock::acquire(lockFolder(), port);
    ASSERT_EQ(lock->outcome(), SingleInstanceLock::Outcome::acquired);
    SingleInstanceService first(SingleInstanceService::endpointPath(lockFolder(), port));
    ASSERT_TRUE(first.start());
    int shown = 0;
    const BroadcastSubscription subscription = first.showWindowRequests().listen([&](const std::monostate &) { ++shown; });
    ToviraFrame second(options());
    EXPECT_EQ(waitForTask(second.start(), 30s), std::optional<int>(0));
    EXPECT_EQ(second.roots(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return shown == 1; }));
}

// Another program (another user's, say) on the loopback port the endpoint
// once used: the running instance is still reached, and its minimised
// window comes back.
TEST_F(ToviraFrameTest, WhateverHoldsTheOldPortASecondStartBringsBackTheMinimisedWindow)
{
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress(QHostAddress::LocalHost), port));
    QObject::connect(&holder, &QTcpServer::newConnection, [&] {
        QTcpSocket *socket = holder.nextPendingConnection();
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        socket->disconnectFromHost();
    });
    ToviraFrame first(options());
    EXPECT_EQ(waitForTask(first.start(), 30s), std::nullopt);
    ASSERT_NE(first.roots(), nullptr);
    EXPECT_TRUE(first.singleInstance()->isServing());
    ASSERT_TRUE(waitUntil([&] { return first.window()->isVisible(); }));
    first.window()->showMinimized();
    ASSERT_TRUE(waitUntil([&] { return first.window()->isMinimized(); }));

    ToviraFrame later(options());
    EXPECT_EQ(waitForTask(later.start(), 30s), std::optional<int>(0));
    EXPECT_EQ(later.roots(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return first.window()->isVisible() && !first.window()->isMinimized(); }));
}

// The lock is held but its holder does not answer (hung, or its endpoint
// gone): a second start does not claim it showed a window, and does not run.
TEST_F(ToviraFrameTest, AnInstanceThatDoesNotAnswerIsToldApartFromOneThatShowedItsWindow)
{
    const std::unique_ptr<SingleInstanceLock> lock = SingleInstanceLock::acquire(lockFolder(), port);
    ASSERT_EQ(lock->outcome(), SingleInstanceLock::Outcome::acquired);
    ToviraFrame later(options());
    EXPECT_EQ(waitForTask(later.start(), 30s), std::optional<int>(1));
    EXPECT_EQ(later.roots(), nullptr);
}

// No folder of the user's own for the lock: the runtime folder is open to
// others and the temporary one was taken first. The program says so and
// does not start, rather than risk a second instance on the account.
TEST_F(ToviraFrameTest, WithoutAFolderOfTheUsersOwnTheProgramSaysSoAndDoesNotStart)
{
    const QString shared = folder.filePath(QStringLiteral("shared-run"));
    ASSERT_TRUE(QDir().mkpath(shared));
    QFile::setPermissions(shared, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                      | QFile::ExeOther);
    const QString temp = folder.filePath(QStringLiteral("tmp"));
    ASSERT_TRUE(QDir().mkpath(temp));
    // What another user made first under the name of this user's folder.
    folder.write(QStringLiteral("tmp/tovira-runtime-") + QString::number(::geteuid()), "taken");
    const EnvironmentOverride tempRoot("TMPDIR", QFile::encodeName(temp));
    AppFrameOptions made = options();
    made.instanceLockFolder.reset();
    made.environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), shared);
    ToviraFrame frame(std::move(made));
    auto started = startTask(frame.start());
    QWidget *box = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (window->objectName() == QLatin1String("singleInstanceRefusal") && window->isVisible())
                box = window;
        }
        return box != nullptr;
    }));
    EXPECT_FALSE(started->done);
    auto *message = qobject_cast<QMessageBox *>(box);
    ASSERT_NE(message, nullptr);
    ASSERT_NE(message->button(QMessageBox::Ok), nullptr);
    message->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(waitUntil([&] { return started->done; }));
    EXPECT_EQ(started->value, std::optional<std::optional<int>>(std::optional<int>(1)));
    EXPECT_EQ(frame.roots(), nullptr);
}

// Hiding to the tray is the app state's (its close table); here the desktop
// shows no tray icon, so the close button quits although minimize-to-tray is
// on: a hidden window could not be brought back.
TEST_F(ToviraFrameTest, WithoutATrayIconTheCloseButtonQuitsWithZero)
{
    ToviraFrame frame(options());
    QList<int> exits;
    QObject::connect(&frame, &ToviraFrame::exitRequested, [&](int code) { exits << code; });
    EXPECT_EQ(waitForTask(frame.start(), 30s), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return frame.window()->isVisible(); }));
    ASSERT_TRUE(frame.roots()->context().generalSettings().minimizeToTrayEnabled());
    ASSERT_FALSE(frame.tray() && frame.tray()->isIconVisible());

    frame.window()->close();
    ASSERT_TRUE(waitUntil([&] { return !exits.isEmpty(); }, 30s));
    EXPECT_EQ(exits, QList<int>{0});
    EXPECT_FALSE(frame.window()->isVisible());
    EXPECT_EQ(frame.tray(), nullptr);
    EXPECT_FALSE(frame.singleInstance()->isServing());
}

// The formula engine takes a good part of a second to start: the frame has
// it started on the typesetter's own thread once its first frame is on the
// screen, not before, so that neither the first paint nor the first formula
// waits for it.
TEST_F(ToviraFrameTest, TheFormulaEngineStartsOnItsOwnThreadOnceTheFirstFrameIsPainted)
{
    if (!MathTypesetter::isBuiltIn())
        GTEST_SKIP() << "MathJax is not part of this build";
    ToviraFrame frame(options());
    EXPECT_EQ(waitForTask(frame.start(), 30s), std::nullopt);
    MathTypesetter *typesetter = frame.typesetter();
    ASSERT_NE(typesetter, nullptr);
    // At every turn of the loop until the first frame, nothing was asked of
    // the engine; from that frame on, its start was.
    ASSERT_TRUE(waitUntil(
        [&] {
            EXPECT_EQ(typesetter->warmUpRequested(), frame.window()->isFirstFramePainted());
            return frame.window()->isFirstFramePainted();
        },
        30s));
    EXPECT_TRUE(typesetter->warmUpRequested());
    ASSERT_TRUE(waitUntil([&] { return typesetter->engineStarted(); }, 30s));
    EXPECT_NE(typesetter->engineThread(), nullptr);
    EXPECT_NE(typesetter->engineThread(), QThread::currentThread());

    // A formula asked for later is typeset by the engine already there.
    const ChatMath formula{QStringLiteral("x^2"), false};
    EXPECT_EQ(typesetter->lookup(formula).status, MathTypesetting::Status::pending);
    ASSERT_TRUE(waitUntil([&] { return typesetter->pendingCount() == 0; }, 30s));
    EXPECT_EQ(typesetter->lookup(formula).status, MathTypesetting::Status::typeset);
}

struct MinimizedCase {
    const char *argument;
    bool shown;
};

class StartMinimized : public ToviraFrameTest, public ::testing::WithParamInterface<MinimizedCase> {};

TEST_P(StartMinimized, OnlyTheExactArgumentKeepsTheWindowHiddenAndTheDeferredServicesRunEitherWay)
{
    AppFrameOptions made = options();
    made.arguments = {QString::fromUtf8(GetParam().argument)};
    ToviraFrame frame(std::move(made));
    EXPECT_EQ(waitForTask(frame.start(), 30s), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return frame.deferredServicesDone(); }, 30s));
    EXPECT_EQ(frame.window()->isVisible(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartMinimized,
                         ::testing::Values(MinimizedCase{"--minimized", false}, MinimizedCase{"--Minimized", true},
                                           MinimizedCase{" --minimized", true}));

TEST_F(ToviraFrameTest, ACloudMachineDrawsNothingAndHasNoTray)
{
    ToviraFrame frame(options(true));
    EXPECT_EQ(waitForTask(frame.start(), 30s), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return frame.deferredServicesDone(); }, 30s));
    EXPECT_EQ(frame.rootView(), nullptr);
    EXPECT_EQ(frame.tray(), nullptr);
    EXPECT_FALSE(frame.window()->isVisible());
    EXPECT_EQ(frame.window()->size(), QSize(1, 1));
    EXPECT_EQ(frame.state()->firstScreen(), ToviraFirstScreen::none);
}

// The composer in the running program: signed in against the development
// cloud, a typed message and Ctrl+Return show the optimistic message in the
// selected session's thread at once.
TEST_F(ToviraFrameTest, TheComposerSendsIntoTheSelectedSessionsThread)
{
    ToviraFrame frame(options());
    EXPECT_EQ(waitForTask(frame.start(), 30s), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return screenName(frame) == "requiredLoginScreen"; }, 30s));
    auto *gate = static_cast<RequiredLoginScreen *>(frame.rootView()->currentScreen());
    gate->form()->state().setAccount(cloud.account());
    gate->form()->state().setPassword(cloud.password());
    gate->form()->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return screenName(frame) == "mainScreen"; }, 30s));
    ShellScreenStateHost *host = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        host = frame.rootView()->currentScreen()->findChild<ShellScreenStateHost *>(QStringLiteral("mainScreenState"));
        return host && host->state() && host->composer();
    }));
    ToviraShellScreenState &shell = *host->state();
    const std::optional<PushSession> session = waitForTask(shell.ensureSession(), 30s);
    ASSERT_TRUE(session.has_value());
    auto *column = frame.window()->findChild<ShellCentreColumn *>(QStringLiteral("agent_center"));
    ASSERT_NE(column, nullptr);
    ASSERT_TRUE(waitUntil([&] { return column->thread() != nullptr; }, 30s));
    // Nothing said yet: the start canvas stands where the thread goes.
    ToviraCentreColumn *centre = column->centre();
    ASSERT_NE(centre, nullptr);
    // The thread's pane: the thread over the session's error line.
    EXPECT_EQ(centre->threadPane(), column->thread()->parentWidget());
    EXPECT_FALSE(centre->startCanvas()->isHidden());
    EXPECT_TRUE(centre->threadPane()->isHidden());
    saveScreenshot(frame.window(), QStringLiteral("frame_composer_idle"));

    auto *field = frame.window()->findChild<ComposerTextField *>(QStringLiteral("desktop-composer-input"));
    ASSERT_NE(field, nullptr);
    frame.window()->activateWindow();
    field->setFocus();
    for (const QChar c : QStringLiteral("Hello from the composer")) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(field, &press);
    }
    EXPECT_EQ(column->composer()->sendButton()->actionState(), ComposerActionState::send);
    // Ctrl+Return is the screen's shortcut: the key goes through the
    // shortcut map first, as a key of the window system does.
    ASSERT_TRUE(qt_sendShortcutOverrideEvent(field, 0, Qt::Key_Return, Qt::ControlModifier, QString(), false, 1));
    MessageProvider &chat = shell.providerFor(session->id);
    const auto showsTyped = [&] {
        const QList<PushMessage> shown = chat.timelineMessages();
        return std::any_of(shown.begin(), shown.end(), [](const PushMessage &message) {
            return message.content == QLatin1String("Hello from the composer");
        });
    };
    ASSERT_TRUE(waitUntil(showsTyped, 10s))
        << "error: " << shell.kernels().inlineError().toStdString() << " field: " << field->toPlainText().toStdString()
        << " sending: " << host->composer()->state().sender().sending()
        << " shown: " << chat.timelineMessages().size();
    EXPECT_EQ(field->toPlainText(), QString());
    // Once something is said the thread takes the canvas's place.
    EXPECT_TRUE(waitUntil([&] { return centre->startCanvas()->isHidden() && !centre->threadPane()->isHidden(); }, 10s));
    saveScreenshot(frame.window(), QStringLiteral("frame_composer_sent"));
}

} // namespace

TEST_F(ToviraFrameTest, AComputerControlCommandFromTheCloudShowsTheOverlayAndTheChipAndTheOverlaysStopEndsTheRun)
{
    // The platform kernel's server holds the turn open until it is ended; it
    // runs in the working folder of an unbound session, this home.
    const QByteArray home = folder.filePath(QStringLiteral("home")).toUtf8();
    QDir().mkpath(QString::fromUtf8(home));
    EnvironmentOverride homeFolder("HOME", home);
    EnvironmentOverride server("KELVRA_OPENCODE_PATH", QByteArray(TOVIRA_FAKE_OPENCODE_SERVE));
    QFile holding(QString::fromUtf8(home) + QStringLiteral("/fake-opencode-hold-turns"));
    ASSERT_TRUE(holding.open(QIODevice::WriteOnly));
    holding.close();
    const QByteArray archive =
        zipArchive({ZipEntry::file(QStringLiteral("bin/control.sh"), "#!/bin/sh\nexit 0\n", 0755)});
    const DevCloudAnswer published = cloud.admin(
        "POST", QStringLiteral("/devcloud/skill-components"),
        Json{{"skill_id", "skill_kelvra_computer-control"}, {"component_id", "computer-control"}, {"version", "1.0.0"},
             {"platform", "linux-x64"}, {"entrypoint", "bin/control.sh"},
             {"archive_base64", archive.toBase64().toStdString()}});
    ASSERT_EQ(published.status, 200) << published.body.toStdString();

    ToviraFrame frame(options());
    EXPECT_EQ(waitForTask(frame.start(), 30s), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return screenName(frame) == "requiredLoginScreen"; }, 30s));
    auto *gate = static_cast<RequiredLoginScreen *>(frame.rootView()->currentScreen());
    gate->form()->state().setAccount(cloud.account());
    gate->form()->state().setPassword(cloud.password());
    gate->form()->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return screenName(frame) == "mainScreen"; }, 30s));
    ASSERT_TRUE(waitUntil([&] { return !cloud.state()["workers"].empty(); }, 30s));
    auto *shell = qobject_cast<ToviraShellScreen *>(frame.rootView()->currentScreen());
    ASSERT_NE(shell, nullptr);
    const auto *host = shell->findChild<ShellScreenStateHost *>(QStringLiteral("mainScreenState"));
    ASSERT_TRUE(waitUntil([&] { return host && host->state(); }));
    PushSession session;
    session.id = QStringLiteral("s-control");
    host->state()->selectSession(session);

    const QString token = frame.roots()->context().auth().token();
    const Json params{{"text", "Open the settings"},
                      {"kernel_type", "kelvra"},
                      {"model_source", "kelvra"},
                      {"model_id", "fake-model"},
                      {"skill_ids", Json::array({"skill_kelvra_computer-control"})}};
    const DevCloudAnswer posted = cloud.sendAs(
        token, "POST", QStringLiteral("/api/commands"),
        Json{{"session_id", "s-control"}, {"command", "reply"}, {"client_message_id", "m-control"}, {"params", params}});
    ASSERT_EQ(posted.status, 200) << posted.body.toStdString();
    const auto cloudRun = [&] {
        return cloud.sendAs(token, "GET", QStringLiteral("/api/computer-control")).json()["run"];
    };

    // The run is controlling: at the cloud, on the overlay bar and on the
    // title bar's chip.
    ComputerControlOverlayWindow *overlay = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (QWidget *widget : QApplication::topLevelWidgets()) {
                if (widget->objectName() == u"computerControlOverlay")
                    overlay = static_cast<ComputerControlOverlayWindow *>(widget);
            }
            return overlay && overlay->isVisible() && overlay->status() == u"controlling";
        },
        30s))
        << cloud.state().dump();
    EXPECT_EQ(json::text(cloudRun(), "status"), QStringLiteral("controlling"));
    QWidget *chip = shell->titleBar()->findChild<QWidget *>(QStringLiteral("desktop_computer_control_chip"));
    ASSERT_NE(chip, nullptr);
    EXPECT_TRUE(waitUntil([&] { return chip->isVisible(); }, 30s));
    saveScreenshot(frame.window(), QStringLiteral("frame_computer_control_run"));
    saveScreenshot(overlay, QStringLiteral("frame_computer_control_overlay"));

    // Take over on the title bar's chip: the broker and the cloud's run hand
    // control to the user, and the chip offers to hand it back.
    auto *takeOver = chip->findChild<QPushButton *>(QStringLiteral("computer_control_takeover"));
    ASSERT_NE(takeOver, nullptr);
    takeOver->click();
    EXPECT_TRUE(waitUntil([&] { return overlay->status() == u"user_takeover"; }, 30s)) << overlay->status().toStdString();
    QPushButton *resume = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        resume = chip->findChild<QPushButton *>(QStringLiteral("computer_control_resume"));
        return resume && resume->isVisible();
    }, 30s)) << cloudRun().dump();
    // Handed back while the cloud refuses the action: this desktop's broker
    // takes it all the same, through the program's own join, and the
    // refusal is not reported, since the run is held here.
    cloud.addFault(QStringLiteral("POST /api/computer-control/*/action=fail:503"));
    resume->click();
    EXPECT_TRUE(waitUntil([&] { return overlay->status() == u"controlling"; }, 30s)) << overlay->status().toStdString();

    // Stop on the overlay: the turn ends on this desktop and the run ends at
    // the cloud; the bar and the chip go.
    overlay->sendAction(QStringLiteral("stop"));
    ASSERT_TRUE(waitUntil([&] { return cloudRun().is_null(); }, 30s)) << cloud.state().dump();
    EXPECT_TRUE(waitUntil([&] { return !overlay->isVisible() && !chip->isVisible(); }, 30s));
    EXPECT_EQ(host->state()->kernels().inlineError(), QString());

    QList<int> exits;
    QObject::connect(&frame, &ToviraFrame::exitRequested, [&](int code) { exits << code; });
    frame.requestQuit();
    EXPECT_TRUE(waitUntil([&] { return !exits.isEmpty(); }, 30s));
}
