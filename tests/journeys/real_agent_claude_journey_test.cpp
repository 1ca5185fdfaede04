// Claude Code as scripts/run-app gives it to the program: the ACP adapter
// that scripts/install-real-agents installed, a home of its own, and the
// development cloud's model server as its Anthropic API, signed in with a
// key of no value. Its settings panel finds the adapter and counts it as
// signed in, and a message on a Claude Code model is answered by it.

#include "journey_fixture.h"

#include "real_agents/real_agent_install.h"
#include "real_agents/real_codex_fixture.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLineEdit>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

class RealAgentClaudeJourney : public JourneyTest {
protected:
    void SetUp() override
    {
        const RealClaudeAcp acp = realClaudeAcp();
        if (!acp.entry.isAvailable())
            GTEST_SKIP() << acp.entry.unavailableReason.toStdString();
        m_entry = acp.entry.path;
        JourneyTest::SetUp();
    }

    // What run-app exports when the adapter is installed; Node.js is the
    // one on the search path.
    EnvironmentMap machineEnvironment() const override
    {
        EnvironmentMap environment = machineIndependentEnvironment();
        environment.insert({
            {QStringLiteral("TOVIRA_CLAUDE_ACP_PATH"), m_entry},
            {QStringLiteral("CLAUDE_CONFIG_DIR"), home() + QStringLiteral("/claude-home")},
            {QStringLiteral("ANTHROPIC_BASE_URL"), cloud->url()},
            {QStringLiteral("ANTHROPIC_API_KEY"), QStringLiteral("devcloud")},
            {QStringLiteral("ANTHROPIC_AUTH_TOKEN"), QString()},
            {QStringLiteral("DISABLE_AUTOUPDATER"), QStringLiteral("1")},
            {QStringLiteral("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), QStringLiteral("1")},
            // As root, Claude Code refuses any other value.
            {QStringLiteral("IS_SANDBOX"), QString()},
        });
        return environment;
    }

    // The subtitle of a settings row: its texts other than the title.
    static QStringList rowTexts(const QString &row)
    {
        QWidget *holder = journey::visible(row);
        return holder ? journey::visibleTexts(holder) : QStringList();
    }

    QString m_entry;
};

} // namespace

TEST_F(RealAgentClaudeJourney, ThePanelFindsTheInstalledAdapterAndClaudeCodeAnswers)
{
    startSignedIn();

    // The Claude panel of the model settings: signed in, nothing missing.
    journey::click(QStringLiteral("openSettingsButton"));
    ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
    journey::click(QStringLiteral("settingsNav-ai"));
    journey::click(journey::waitFor(QStringLiteral("aiSettingsTab-claude")));
    QStringList shown;
    ASSERT_TRUE(waitUntil(
        [&] {
            shown = rowTexts(QStringLiteral("claudeAccountRow"));
            return shown.contains(QStringLiteral("Signed in (tap to sign out)"));
        },
        kRealWatchdog))
        << shown.join(QStringLiteral(" | ")).toStdString();
    // Signed in with the key run-app gives it.
    EXPECT_TRUE(shown.contains(QStringLiteral("ANTHROPIC_API_KEY"))) << shown.join(QStringLiteral(" | ")).toStdString();
    screenshot(QStringLiteral("claude_panel_signed_in"));
    journey::click(QStringLiteral("settingsBackButton"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));

    // A Claude Code model answers through the cloud's model server.
    QString model;
    journey::chooseModel(QStringLiteral("Claude"), {}, &model, kRealWatchdog);
    ASSERT_FALSE(model.isEmpty());
    journey::sendFromComposer(QStringLiteral("Say hello"));
    EXPECT_TRUE(waitUntil(
        [] {
            const QStringList texts = journey::threadTexts();
            return std::any_of(texts.begin(), texts.end(), [](const QString &text) {
                return text.contains(QStringLiteral("Hello from the fake model."));
            });
        },
        kRealWatchdog))
        << journey::threadTexts().join(QStringLiteral(" | ")).toStdString();
    std::vector<Json> turns;
    ASSERT_TRUE(waitUntil(
        [&] {
            turns = cloudState().value("turns", Json::array()).get<std::vector<Json>>();
            return turns.size() == 1 && json::text(turns[0], "state") == QLatin1String("completed");
        },
        kRealWatchdog))
        << cloudState().dump();
    EXPECT_EQ(json::text(turns[0], "kernel_type"), QStringLiteral("claude_code"));
    screenshot(QStringLiteral("claude_answered"));
}

TEST_F(RealAgentClaudeJourney, ThePanelsPickersFetchAndOwnConnectionAreKept)
{
    startSignedIn();
    const auto openClaudePanel = [] {
        journey::click(QStringLiteral("openSettingsButton"));
        ASSERT_NE(journey::waitFor(QStringLiteral("desktopSettingsScreen")), nullptr);
        journey::click(QStringLiteral("settingsNav-ai"));
        journey::click(journey::waitFor(QStringLiteral("aiSettingsTab-claude")));
    };
    const auto combo = [](const QString &row) -> QComboBox * {
        QWidget *holder = journey::visible(row);
        return holder ? holder->findChild<QComboBox *>() : nullptr;
    };
    const auto status = [] {
        QWidget *box = journey::visible(QStringLiteral("aiSettingsStatusBox"));
        return box ? journey::visibleTexts(box).join(u' ') : QString();
    };
    // The panel is idle once "Fetch available models" reads so again.
    const auto idle = [] { return rowTexts(QStringLiteral("claudeFetchRow")).contains(QStringLiteral("Fetch available models")); };

    openClaudePanel();
    QComboBox *models = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            models = combo(QStringLiteral("claudeModelPicker"));
            return idle() && models && models->count() > 1;
        },
        kRealWatchdog))
        << (models ? models->count() : -1);

    // Another model chosen with the arrow key, and an effort for it when
    // the model offers any.
    const QString before = models->currentText();
    journey::key(models, models->currentIndex() + 1 < models->count() ? Qt::Key_Down : Qt::Key_Up);
    QString chosen;
    ASSERT_TRUE(waitUntil(
        [&] {
            QComboBox *shown = combo(QStringLiteral("claudeModelPicker"));
            chosen = shown ? shown->currentText() : QString();
            return !chosen.isEmpty() && chosen != before;
        },
        journey::kWatchdog));
    QString effort;
    if (QComboBox *efforts = combo(QStringLiteral("claudeEffortPicker")); efforts && efforts->count() > 1) {
        const QString first = efforts->currentText();
        journey::key(efforts, efforts->currentIndex() + 1 < efforts->count() ? Qt::Key_Down : Qt::Key_Up);
        ASSERT_TRUE(waitUntil(
            [&] {
                QComboBox *shown = combo(QStringLiteral("claudeEffortPicker"));
                effort = shown ? shown->currentText() : QString();
                return !effort.isEmpty() && effort != first;
            },
            journey::kWatchdog));
    }

    // "Fetch available models" asks the adapter again and keeps the choice.
    // The rows act only while the panel is idle, so each step waits for
    // the user to see it idle again.
    journey::click(QStringLiteral("claudeFetchRow"));
    ASSERT_TRUE(waitUntil([] { return rowTexts(QStringLiteral("claudeFetchRow")).contains(QStringLiteral("Fetching...")); },
                          kRealWatchdog));
    ASSERT_TRUE(waitUntil(
        [&] {
            QComboBox *shown = combo(QStringLiteral("claudeModelPicker"));
            return idle() && shown && shown->count() > 1 && shown->currentText() == chosen;
        },
        kRealWatchdog));
    screenshot(QStringLiteral("claude_panel_models"));

    // The user's own connection: saved, the key field emptied, and the key
    // can be cleared again.
    const auto typeIntoRow = [](const QString &row, const QString &text) {
        QWidget *holder = journey::waitFor(row);
        ASSERT_NE(holder, nullptr) << row.toStdString();
        auto *field = holder->findChild<QLineEdit *>();
        ASSERT_NE(field, nullptr) << row.toStdString();
        journey::type(field, text);
    };
    EXPECT_TRUE(rowTexts(QStringLiteral("claudeSaveRow")).contains(QStringLiteral("Save Claude connection")));
    EXPECT_EQ(journey::visible(QStringLiteral("claudeClearKeyRow")), nullptr);
    typeIntoRow(QStringLiteral("claudeBaseUrlField"), cloud->url() + QStringLiteral("/v1/"));
    typeIntoRow(QStringLiteral("claudeKeyField"), QStringLiteral("sk-ant-journey"));
    journey::click(QStringLiteral("claudeSaveRow"));
    ASSERT_NE(journey::waitFor(QStringLiteral("claudeClearKeyRow"), kRealWatchdog), nullptr)
        << status().toStdString() << " / " << rowTexts(QStringLiteral("claudeSaveRow")).join(u'|').toStdString() << " / "
        << rowTexts(QStringLiteral("claudeFetchRow")).join(u'|').toStdString() << " / "
        << rowTexts(QStringLiteral("claudeAccountRow")).join(u'|').toStdString();
    EXPECT_TRUE(status().contains(QStringLiteral("Claude connection saved"))) << status().toStdString();
    EXPECT_TRUE(rowTexts(QStringLiteral("claudeSaveRow")).contains(QStringLiteral("Update Claude connection")));
    EXPECT_TRUE(rowTexts(QStringLiteral("claudeKeyField")).contains(QStringLiteral("Your API key is saved (not shown)")));
    EXPECT_TRUE(journey::visible(QStringLiteral("claudeKeyField"))->findChild<QLineEdit *>()->text().isEmpty());
    ASSERT_TRUE(waitUntil(idle, kRealWatchdog));
    screenshot(QStringLiteral("claude_panel_connection_saved"));

    // Back on the page later: the address as stored, without "/v1", and
    // the chosen model and effort.
    journey::click(QStringLiteral("settingsBackButton"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("desktopSettingsScreen")));
    openClaudePanel();
    ASSERT_TRUE(waitUntil(
        [&] {
            QWidget *holder = journey::visible(QStringLiteral("claudeBaseUrlField"));
            auto *field = holder ? holder->findChild<QLineEdit *>() : nullptr;
            return idle() && field && field->text() == cloud->url() && journey::visible(QStringLiteral("claudeClearKeyRow"));
        },
        kRealWatchdog));
    EXPECT_EQ(combo(QStringLiteral("claudeModelPicker"))->currentText(), chosen);
    if (!effort.isEmpty()) {
        EXPECT_EQ(combo(QStringLiteral("claudeEffortPicker"))->currentText(), effort);
    }

    journey::click(QStringLiteral("claudeClearKeyRow"));
    ASSERT_TRUE(journey::waitGone(QStringLiteral("claudeClearKeyRow"), kRealWatchdog)) << status().toStdString();
    EXPECT_TRUE(status().contains(QStringLiteral("API key cleared"))) << status().toStdString();
    EXPECT_TRUE(rowTexts(QStringLiteral("claudeSaveRow")).contains(QStringLiteral("Save Claude connection")));
    screenshot(QStringLiteral("claude_panel_key_cleared"));

    // Quitting while the account check that clearing starts still runs: the
    // program ends, and the check finds nothing of it left.
    EXPECT_FALSE(idle());
    quitFromTray();
}
