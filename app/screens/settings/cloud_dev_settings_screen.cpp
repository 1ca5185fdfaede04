/*
 * Draws the cloud development page from the texts and flags of a CloudDevSettingsScreenState. A
 * changed signal from the state schedules a rebuild, and build() then lays out the sections again:
 * an error box if there is one, fixed status and safety rows, the recovery actions and the storage
 * figures. Opening the page and tapping a recovery row start tasks on the state, and build() reads
 * their results from there.
 */
#include "screens/settings/cloud_dev_settings_screen.h"

#include "providers/settings/cloud_dev_settings_screen_state.h"
#include "screens/settings/settings_rows.h"

#include <QtWidgets/QVBoxLayout>

CloudDevSettingsScreen::CloudDevSettingsScreen(SettingsPageServices &services, SettingsPrompts &prompts,
                                               ToviraLocalizationsContext &l10n, QWidget *parent)
    : SettingsPageView(l10n, parent)
    , m_state(new CloudDevSettingsScreenState(services, prompts, this))
{
    // Connected before loadStorage() starts, so that a change signalled early in the load is not
    // missed.
    connect(m_state, &CloudDevSettingsScreenState::changed, this, &CloudDevSettingsScreen::scheduleRebuild);
    // Fills the page from the state's starting values, so there is something to see while the
    // storage figures load.
    rebuildNow();
    runSettingsAction(m_state->loadStorage());
}

CloudDevSettingsScreen::~CloudDevSettingsScreen() = default;

void CloudDevSettingsScreen::build(QVBoxLayout *list)
{
    const CloudDevSettingsScreenState &state = *m_state;
    if (!state.errorText().isEmpty()) {
        auto *status = new StatusBox(state.errorText(), false);
        status->setObjectName(QStringLiteral("cloudStatusBox"));
        list->addWidget(status);
        // A rebuild makes the box anew even when the error is the same. Comparing with the
        // remembered text keeps the page from scrolling back to an error already revealed.
        if (isNewResult(state.errorText(), m_revealedError))
            revealAfterBuild(status);
    } else {
        // Called for its effect on m_revealedError, not for its result: with no error showing, the
        // remembered text is reset, so the same error counts as new if it comes back.
        isNewResult({}, m_revealedError);
    }
    auto *status = new SettingsSection(text(QStringLiteral("状态")), {});
    auto *available = new InfoRow(text(QStringLiteral("云开发可用")), text(QStringLiteral("当前账号已开通云开发")));
    available->setObjectName(QStringLiteral("cloudAvailableRow"));
    status->addRow(available);
    list->addWidget(status);

    auto *safety = new SettingsSection(text(QStringLiteral("安全")),
                                       text(QStringLiteral("云开发环境由后端自动分配并锁定，用户端不显示具体机器。")));
    safety->addRow(new InfoRow(text(QStringLiteral("独立环境")), text(QStringLiteral("云开发运行在隔离环境中"))));
    safety->addRow(new InfoRow(text(QStringLiteral("回收保护")), text(QStringLiteral("删除文件进入 Tovira 回收区"))));
    safety->addRow(new InfoRow(text(QStringLiteral("密钥保护")), text(QStringLiteral("用户 API Key 不保存到云端"))));
    list->addWidget(safety);

    auto *recovery = new SettingsSection(text(QStringLiteral("恢复")), text(QStringLiteral("恢复操作不会删除项目文件。")));
    for (const CloudRecoveryAction &action : CloudDevSettingsScreenState::recoveryActions()) {
        // A recovery that went through says so on its own row.
        const bool done = state.doneAction() == action.action;
        // The subtitle doubles as the success message: the row whose action equals doneAction()
        // shows its done text, and a row with another action keeps its subtitle.
        auto *row = new SettingsNavRow(text(action.title), text(done ? action.done : action.subtitle), true);
        row->setObjectName(QStringLiteral("recoveryRow-") + action.action);
        // Decided afresh in each build, so the busy mark is gone after the first rebuild in which
        // runningAction() no longer matches.
        if (state.runningAction() == action.action)
            row->setTrailing(new SettingsBusyIndicator);
        // The action is captured by value, because the loop's reference is gone by the time the
        // row is tapped.
        connect(row, &SettingsNavRow::tapped, this, [this, action] {
            runSettingsAction(m_state->confirmRecoveryAction(action.action, action.confirmation, action.title));
        });
        recovery->addRow(row);
    }
    list->addWidget(recovery);

    auto *storage = new SettingsSection(text(QStringLiteral("容量详情")), text(state.storageDescription()));
    // Only the label goes through text() for translation; the figures come from the state ready to
    // show.
    auto *used = new InfoRow(text(QStringLiteral("已用容量")), state.usedText());
    used->setObjectName(QStringLiteral("usedBytesRow"));
    storage->addRow(used);
    auto *quota = new InfoRow(text(QStringLiteral("总容量")), state.quotaText());
    quota->setObjectName(QStringLiteral("quotaBytesRow"));
    storage->addRow(quota);
    auto *recycle = new InfoRow(text(QStringLiteral("回收区")), state.recycleText());
    recycle->setObjectName(QStringLiteral("recycleBytesRow"));
    storage->addRow(recycle);
    list->addWidget(storage);
}
