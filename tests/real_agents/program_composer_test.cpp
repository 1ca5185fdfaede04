// The whole program's frame on real windows offscreen, driven through its
// composer as a user drives it, against the development cloud and the real
// Codex program answering from the cloud's fake model: a typed message sent
// with Ctrl+Return shows at once and the Codex reply follows in the thread;
// then a turn that the model holds open ends from the composer's stop.

#include "main/shell_composer_host.h"
#include "main/shell_screen_state_host.h"
#include "main/tovira_frame.h"

#include "main/program_roots.h"
#include "models/model_ref.h"
#include "providers/chat/message_provider.h"
#include "providers/composer/composer_models.h"
#include "providers/composer/tovira_composer_state.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/composer/composer_send_button.h"
#include "screens/composer/composer_text_field.h"
#include "screens/composer/tovira_composer_view.h"
#include "screens/frame/tovira_app_root_view.h"
#include "screens/shell/shell_centre_column.h"
#include "screens/sign_in/account_sign_in_form.h"
#include "screens/sign_in/required_login_screen.h"
#include "services/execution_host/opencode_execution_host_service.h"

#include "real_program_fixture.h"

#include "support/widget_test_environment.h"

#include <QtGui/QKeyEvent>
#include <QtNetwork/QTcpServer>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

#include <algorithm>

// The toolkit's own entry for a key's trip through the shortcut map.
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject *o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString &text, bool autorep, ushort count);

namespace {

class ProgramComposerTest : public RealProgramFixture {
protected:
    AppFrameOptions frameOptions()
    {
        AppFrameOptions made;
        made.context = contextOptions();
        // Never the single-instance endpoint of a program of the machine.
        QTcpServer probe;
        EXPECT_TRUE(probe.listen(QHostAddress(QHostAddress::LocalHost), 0));
        made.singleInstancePort = probe.serverPort();
        made.brandDataRoot = folder.filePath(QStringLiteral("appdata"));
        return made;
    }

    static QString screenName(ToviraFrame &frame)
    {
        const QWidget *screen = frame.rootView() ? frame.rootView()->currentScreen() : nullptr;
        return screen ? screen->objectName() : QString();
    }

    // Types the text into the composer key by key, then Ctrl+Return, the
    // screen's shortcut, through the shortcut map as a key of the window
    // system goes.
    static void typeAndSend(ComposerTextField *field, const QString &text)
    {
        field->setFocus();
        for (const QChar c : text) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(field, &press);
        }
        ASSERT_TRUE(qt_sendShortcutOverrideEvent(field, 0, Qt::Key_Return, Qt::ControlModifier, QString(), false, 1));
    }

    static bool shows(const MessageProvider &chat, const QString &content, const QString &sender)
    {
        const QList<PushMessage> shown = chat.timelineMessages();
        return std::any_of(shown.begin(), shown.end(), [&](const PushMessage &message) {
            return message.content == content && message.sender == sender;
        });
    }
};

} // namespace

TEST_F(ProgramComposerTest, TheComposerSendsToTheRealCodexAndItsStopEndsTheNextTurn)
{
    auto frame = std::make_unique<ToviraFrame>(frameOptions());
    ASSERT_EQ(waitForTask(frame->start(), kRealWatchdog), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return screenName(*frame) == "requiredLoginScreen"; }, kRealWatchdog));
    auto *gate = static_cast<RequiredLoginScreen *>(frame->rootView()->currentScreen());
    gate->form()->state().setAccount(cloud->account());
    gate->form()->state().setPassword(cloud->password());
    gate->form()->mainButton()->click();
    ASSERT_TRUE(waitUntil([&] { return screenName(*frame) == "mainScreen"; }, kRealWatchdog));
    ASSERT_TRUE(waitUntil([&] { return !cloud->state()["workers"].empty(); }, kRealWatchdog));
    ShellScreenStateHost *host = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        host = frame->rootView()->currentScreen()->findChild<ShellScreenStateHost *>(QStringLiteral("mainScreenState"));
        return host && host->state() && host->composer();
    }));
    ToviraShellScreenState &shell = *host->state();
    const std::optional<PushSession> session = waitForTask(shell.ensureSession(), kRealWatchdog);
    ASSERT_TRUE(session.has_value());
    auto *column = frame->window()->findChild<ShellCentreColumn *>(QStringLiteral("agent_center"));
    ASSERT_NE(column, nullptr);
    ASSERT_TRUE(waitUntil([&] { return column->thread() != nullptr; }, kRealWatchdog));
    auto *field = frame->window()->findChild<ComposerTextField *>(QStringLiteral("desktop-composer-input"));
    ASSERT_NE(field, nullptr);
    ComposerSendButton *button = column->composer()->sendButton();

    // The model chosen in the selector: Codex's, which the cloud's model
    // gateway serves.
    ToviraComposerModels &models = *host->composer()->state().models();
    waitForTask(models.setSelectedModel(ModelRef{ModelSource::codex, QStringLiteral("fake-model")}), kRealWatchdog);
    ASSERT_EQ(models.selection().selectedKernel, AiKernel::codex);

    MessageProvider &chat = shell.providerFor(session->id);
    const QString reply = QStringLiteral("Hello from the fake model.");
    frame->window()->activateWindow();
    typeAndSend(field, QStringLiteral("Say hello"));
    // Shown before any answer can have come back: the optimistic message.
    ASSERT_TRUE(waitUntil([&] { return shows(chat, QStringLiteral("Say hello"), QStringLiteral("mobile")); },
                          kRealWatchdog))
        << "error: " << shell.kernels().inlineError().toStdString();
    EXPECT_FALSE(shows(chat, reply, QStringLiteral("ai")));
    EXPECT_EQ(field->toPlainText(), QString());
    ASSERT_TRUE(waitUntil([&] { return shows(chat, reply, QStringLiteral("ai")); }, kRealWatchdog))
        << cloud->state().dump();
    ASSERT_TRUE(waitUntil([&] { return !chat.pcTyping(); }, kRealWatchdog));
    saveScreenshot(frame->window(), QStringLiteral("real_codex_composer_reply"));
    std::vector<Json> turns = cloudTurnsOf(session->id);
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(json::text(turns[0], "kernel_type"), QStringLiteral("codex"));
    EXPECT_EQ(json::text(turns[0], "state"), QStringLiteral("completed"));

    // The next turn streams until it is cut.
    const DevCloudAnswer scripted = scriptEndlessReply();
    ASSERT_EQ(scripted.status, 200) << scripted.body.toStdString();
    QString streamed;
    const BroadcastSubscription deltas =
        frame->roots()->context().executionHost().localAgentMessages().listen([&](const PushMessage &message) {
            if (message.msgType == u"stream" && message.eventType == u"agent_delta")
                streamed += message.content;
        });
    typeAndSend(field, QStringLiteral("Count for ever"));
    ASSERT_TRUE(waitUntil([&] { return streamed.contains(u"tick"); }, kRealWatchdog)) << cloud->state().dump();
    // The composer is empty and the session works: its button stops.
    ASSERT_TRUE(waitUntil([&] { return button->actionState() == ComposerActionState::working; }, kRealWatchdog));
    button->click();

    ASSERT_TRUE(waitUntil(
        [&] {
            turns = cloudTurnsOf(session->id);
            return turns.size() == 2 && json::text(turns[1], "state") == QLatin1String("interrupted");
        },
        kRealWatchdog))
        << cloud->state().dump();
    EXPECT_TRUE(waitUntil([&] { return button->actionState() != ComposerActionState::working; }, kRealWatchdog))
        << "pcTyping: " << chat.pcTyping();
    EXPECT_EQ(shell.kernels().inlineError(), QString());
    saveScreenshot(frame->window(), QStringLiteral("real_codex_composer_stopped"));

    bool quit = false;
    QObject::connect(frame.get(), &ToviraFrame::exitRequested, [&](int) { quit = true; });
    frame->requestQuit();
    EXPECT_TRUE(waitUntil([&] { return quit; }, kRealWatchdog));
    frame.reset();
}
