#include "screens/settings/ai_settings_rows.h"
#include "screens/settings/ai_settings_screen.h"
#include "screens/settings/desktop_settings_screen.h"

#include "l10n/tovira_localizations_context.h"
#include "support/event_loop.h"
#include "support/fake_ai_settings_services.h"
#include "support/fake_settings_page_services.h"
#include "support/text_fixture.h"
#include "support/widget_test_environment.h"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <gtest/gtest.h>

namespace ai_settings_screen_tests {

struct AiScreen {
    FakeAiSettingsServices services;
    ToviraLocalizationsContext l10n;
    std::unique_ptr<AISettingsScreen> screen;

    AiScreen()
    {
        services.codex.status = aiSettingsSignedIn("ada@example.com");
        services.codex.catalog = {aiSettingsOption("gpt-5.2-codex", {q("low"), q("medium"), q("high"), q("xhigh")}, true),
                                  aiSettingsOption("gpt-5.2", {q("medium"), q("high")})};
        services.devin.status = aiSettingsSignedOut();
        services.devin.storedKey = q("cog_stored");
        services.claude.status = aiSettingsSignedIn("ada@example.com");
        services.claude.catalog = {aiSettingsOption("claude-sonnet-4-5", {q("high"), q("max-fast")}, true),
                                   aiSettingsOption("claude-opus-4-1")};
        services.antigravity.status = KernelAccountStatus{KernelAccountState::error, {}, {}, {}, q("agy_acp_server 未安装")};
        services.updater = std::make_unique<Broadcast<CodexRuntimeUpdateSnapshot>>();
        services.snapshot.currentVersion = q("0.172.0");
        services.snapshot.phase = CodexRuntimeUpdatePhase::downloading;
        services.snapshot.targetVersion = q("0.173.0");
        services.snapshot.receivedBytes = 50;
        services.snapshot.totalBytes = 100;
        screen = std::make_unique<AISettingsScreen>(services, l10n);
        screen->resize(860, 1100);
        screen->show();
        settle();
    }

    void settle()
    {
        ASSERT_TRUE(waitUntil([&] {
            QCoreApplication::processEvents();
            const AISettingsScreenState &state = screen->state();
            return !state.codexBusy() && !state.devinBusy() && !state.claudeBusy() && !state.antigravityBusy()
                && state.pendingDefaultSyncs() == 0;
        }));
        QCoreApplication::processEvents();
        screen->rebuildNow();
    }

    void open(AiSettingsSource source)
    {
        screen->findChild<QPushButton *>(q("aiSettingsTab-") + tabName(source))->click();
        settle();
    }

    static QString tabName(AiSettingsSource source)
    {
        static const char *const names[] = {"kelvra", "userApi", "codex", "devin", "claude", "antigravity"};
        return q(names[int(source)]);
    }

    template<typename T = QWidget>
    T *find(const QString &name) const
    {
        return screen->findChild<T *>(name);
    }
};

QString navTitle(QWidget *row)
{
    return static_cast<SettingsNavRow *>(row)->titleLabel()->toolTip();
}

TEST(AISettingsScreenTest, EveryTabShowsItsPanel)
{
    AiScreen page;
    for (AiSettingsSource source : kAiSettingsSources) {
        page.open(source);
        EXPECT_EQ(page.screen->state().source(), source);
        saveScreenshot(page.screen.get(), q("settings_ai_") + AiScreen::tabName(source));
    }
}

TEST(AISettingsScreenTest, CodexPanelShowsAccountRuntimeAndModelChoices)
{
    AiScreen page;
    page.open(AiSettingsSource::codex);
    EXPECT_EQ(navTitle(page.find(q("codexAccountRow"))), q("已登录"));
    EXPECT_EQ(navTitle(page.find(q("codexRuntimeUpdateRow"))), q("正在下载 50%"));
    auto *picker = page.find<ModelPickerRow>(q("codexModelPicker"));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->comboBox()->currentText(), q("gpt-5.2-codex"));
    auto *effort = page.find<ModelPickerRow>(q("codexEffortPicker"));
    ASSERT_NE(effort, nullptr);
    EXPECT_EQ(effort->comboBox()->itemText(0), q("轻度"));
    ASSERT_NE(page.find(q("kernelVisibilitySection")), nullptr);

    // Unticking a model in the visibility list reaches the state.
    auto *row = page.find<SettingsCheckboxRow>(q("kernelVisible-gpt-5.2"));
    ASSERT_NE(row, nullptr);
    const bool ticked = row->checkBox()->isChecked();
    EXPECT_EQ(ticked, page.screen->state().visibleModelsOf(ModelSource::codex).contains(q("gpt-5.2")));
    row->tap();
    page.settle();
    EXPECT_EQ(page.screen->state().visibleModelsOf(ModelSource::codex).contains(q("gpt-5.2")), !ticked);
    EXPECT_EQ(page.find<SettingsCheckboxRow>(q("kernelVisible-gpt-5.2"))->checkBox()->isChecked(), !ticked);
}

TEST(AISettingsScreenTest, KeysStayHiddenUntilShown)
{
    AiScreen page;
    page.screen->state().apiKeyField = q("sk-secret");
    page.open(AiSettingsSource::userApi);
    auto *field = page.find<SettingsTextFieldRow>(q("userApiKeyField"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->field()->echoMode(), QLineEdit::Password);
    field->eyeButton()->click();
    page.settle();
    EXPECT_EQ(page.find<SettingsTextFieldRow>(q("userApiKeyField"))->field()->echoMode(), QLineEdit::Normal);

    // Devin, signed out with a stored key: the key rows offer update and clear.
    page.open(AiSettingsSource::devin);
    EXPECT_EQ(navTitle(page.find(q("devinSaveKeyRow"))), q("更新 API Key"));
    EXPECT_NE(page.find(q("devinClearKeyRow")), nullptr);
    EXPECT_TRUE(page.find<SettingsTextFieldRow>(q("devinKeyField"))->field()->text().isEmpty())
        << "a stored key is never put back into a field";
}

TEST(AISettingsScreenTest, ARebuildWhileTypingKeepsTheFieldFocusedAndItsText)
{
    AiScreen page;
    page.open(AiSettingsSource::userApi);
    page.screen->activateWindow();
    QLineEdit *field = page.find<SettingsTextFieldRow>(q("userApiBaseUrlField"))->field();
    field->setFocus();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == field; }));
    for (const QChar c : q("https://gw")) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(field, &press);
    }

    // Updater progress arrives while the user types.
    CodexRuntimeUpdateSnapshot progress = page.services.snapshot;
    progress.receivedBytes = 75;
    page.services.updater->publish(progress);
    ASSERT_TRUE(waitUntil([&] {
        QLineEdit *now = page.find<SettingsTextFieldRow>(q("userApiBaseUrlField"))->field();
        return now != field && QApplication::focusWidget() == now;
    }));
    QLineEdit *rebuilt = page.find<SettingsTextFieldRow>(q("userApiBaseUrlField"))->field();
    EXPECT_EQ(rebuilt->text(), q("https://gw"));
    EXPECT_EQ(rebuilt->cursorPosition(), 10);
    EXPECT_EQ(page.screen->state().baseUrlField, q("https://gw"));
}

TEST(AISettingsScreenTest, AccountRowsFollowTheAccount)
{
    AiScreen page;
    // Antigravity in error: a re-check and no sign-in; a good re-check
    // brings the sign-in back.
    page.open(AiSettingsSource::antigravity);
    EXPECT_NE(page.find(q("antigravityRetryRow")), nullptr);
    EXPECT_EQ(page.find(q("antigravityLoginRow")), nullptr);
    page.services.antigravity.status = aiSettingsSignedOut();
    static_cast<DesktopSettingsRow *>(page.find(q("antigravityRetryRow")))->tap();
    page.settle();
    EXPECT_EQ(page.find(q("antigravityRetryRow")), nullptr);
    EXPECT_NE(page.find(q("antigravityLoginRow")), nullptr);

    // Claude with a stored key: signing out deletes it, so the rows return
    // to saving a new connection.
    page.services.claude.storedKey = q("sk-ant-stored");
    page.open(AiSettingsSource::claude);
    page.screen->state().claudeKeyField = q("sk-ant-new");
    static_cast<DesktopSettingsRow *>(page.find(q("claudeSaveRow")))->tap();
    page.settle();
    EXPECT_EQ(navTitle(page.find(q("claudeSaveRow"))), q("更新 Claude 连接"));
    ASSERT_NE(page.find(q("claudeClearKeyRow")), nullptr);
    static_cast<DesktopSettingsRow *>(page.find(q("claudeAccountRow")))->tap();
    page.settle();
    EXPECT_EQ(navTitle(page.find(q("claudeSaveRow"))), q("保存 Claude 连接"));
    EXPECT_EQ(page.find(q("claudeClearKeyRow")), nullptr);
    EXPECT_EQ(navTitle(page.find(q("claudeAccountRow"))), q("Claude 状态"));
}

TEST(AISettingsScreenTest, TheSettingsWindowShowsTheAiPageWhenTheProcessHasOne)
{
    FakeAiSettingsServices ai;
    FakeSettingsPageServices services;
    services.aiSettings = &ai;
    FakeDesktopUpdateChecker updates;
    FakeSettingsPrompts prompts;
    ToviraLocalizationsContext l10n;
    DesktopSettingsScreen window(services, &updates, prompts, l10n, q("ai"));
    window.resize(1000, 700);
    window.show();
    QCoreApplication::processEvents();
    EXPECT_NE(window.findChild<AISettingsScreen *>(), nullptr);
    EXPECT_TRUE(waitUntil([&] { return ai.log.count(q("getAccountAgentDefault")) == 1; }));
}

// The settings window at 1000 px, in each language: the Antigravity panel's
// status, a long text when the server is missing, shows whole on as many
// lines as it takes, and its row grows to hold them.
TEST(AISettingsScreenTest, TheAntigravityStatusWrapsWholeAtAThousandPixels)
{
    const QString missing = q("未找到 Antigravity ACP 服务。请先安装 Antigravity CLI，并把官方 ACP 服务 agy_acp_server 放到 "
                              "~/.local/bin 或 PATH 中的文件夹");
    for (const bool english : {false, true}) {
        SCOPED_TRACE(english ? "English" : "Chinese");
        FakeAiSettingsServices ai;
        ai.antigravity.status = KernelAccountStatus{KernelAccountState::error, {}, {}, {}, missing};
        FakeSettingsPageServices services;
        services.aiSettings = &ai;
        FakeDesktopUpdateChecker updates;
        FakeSettingsPrompts prompts;
        ToviraLocalizationsContext l10n;
        if (english)
            l10n.setLocalizations(ToviraLocalizations::english());
        DesktopSettingsScreen window(services, &updates, prompts, l10n, q("ai"));
        window.resize(1000, 700);
        window.show();
        auto *screen = window.findChild<AISettingsScreen *>();
        ASSERT_NE(screen, nullptr);
        screen->findChild<QPushButton *>(q("aiSettingsTab-antigravity"))->click();
        const QString whole = l10n.tr(missing);
        QWidget *row = nullptr;
        QLabel *status = nullptr;
        // Shown once the account's status is read (an elided text keeps the
        // whole one in its tooltip).
        ASSERT_TRUE(waitUntil([&] {
            QCoreApplication::processEvents();
            row = screen->findChild<QWidget *>(q("antigravityAccountRow"));
            status = row ? row->findChild<QLabel *>(q("settingsRowSubtitle")) : nullptr;
            return status && status->isVisible() && (status->text() == whole || status->toolTip() == whole);
        }));
        QCoreApplication::processEvents();
        EXPECT_EQ(status->text().toStdString(), whole.toStdString());
        // Taller than one line, and given all the height its lines need.
        const int line = status->fontMetrics().height();
        EXPECT_GT(status->height(), line + line / 2);
        EXPECT_GE(status->height(), status->heightForWidth(status->width()));
        EXPECT_GE(row->height(), status->geometry().bottom());
        saveScreenshot(&window, english ? q("settings_ai_antigravity_status_english") : q("settings_ai_antigravity_status"));
    }
}

} // namespace ai_settings_screen_tests
