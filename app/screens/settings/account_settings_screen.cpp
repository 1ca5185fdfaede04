#include "screens/settings/account_settings_screen.h"

#include "providers/settings/account_settings_screen_state.h"
#include "providers/settings/settings_values.h"
#include "screens/settings/settings_page_stack.h"
#include "screens/settings/ai_settings_rows.h"
#include "screens/settings/settings_rows.h"

#include <QtWidgets/QVBoxLayout>

AccountSettingsScreen::AccountSettingsScreen(SettingsPageServices &services, SettingsPrompts &prompts,
                                             ToviraLocalizationsContext &l10n, SettingsPageStack &navigator,
                                             QWidget *parent)
    : SettingsPageView(l10n, parent)
    , m_state(new AccountSettingsScreenState(services, prompts, this))
{
    connect(m_state, &AccountSettingsScreenState::changed, this, &AccountSettingsScreen::scheduleRebuild);
    connect(m_state, &AccountSettingsScreenState::closeToFirstRoute, this, [&navigator] { navigator.popToFirst(); });
    rebuildNow();
    runSettingsAction(m_state->loadBilling());
}

AccountSettingsScreen::~AccountSettingsScreen() = default;

void AccountSettingsScreen::build(QVBoxLayout *list)
{
    const AccountSettingsScreenState &state = *m_state;
    auto *account = new SettingsSection({}, {});
    auto *accountRow = new InfoRow(text(QStringLiteral("账号")), text(state.accountText()));
    accountRow->setObjectName(QStringLiteral("accountRow"));
    account->addRow(accountRow);
    list->addWidget(account);

    auto *credits = new SettingsSection(text(QStringLiteral("积分")), {});
    auto *balance = new InfoRow(text(QStringLiteral("当前余额")), text(creditLabel(state.balanceMicro())));
    balance->setObjectName(QStringLiteral("balanceRow"));
    credits->addRow(balance);
    int index = 0;
    for (const JsonObject &transaction : state.transactions()) {
        auto *row = new InfoRow(text(transactionTitle(transaction)), text(transactionValue(transaction)));
        row->setObjectName(QStringLiteral("transactionRow-%1").arg(index++));
        credits->addRow(row);
    }
    if (state.transactions().isEmpty()) {
        // An empty list is a message, not a row one could pick.
        auto *none = new PlainMessageRow(text(QStringLiteral("暂无积分记录")));
        none->setObjectName(QStringLiteral("noTransactionsRow"));
        credits->addRow(none);
    }
    list->addWidget(credits);

    if (!state.billingError().isEmpty()) {
        auto *status = new StatusBox(state.billingError(), false);
        status->setObjectName(QStringLiteral("billingStatusBox"));
        list->addWidget(status);
    }

    auto *actions = new SettingsSection({}, {});
    auto *logout = new SettingsNavRow(text(QStringLiteral("退出登录")),
                                      text(QStringLiteral("退出后需要重新登录才能同步数据")), state.isLoggedIn());
    logout->setObjectName(QStringLiteral("logoutRow"));
    connect(logout, &SettingsNavRow::tapped, this, [this] { runSettingsAction(m_state->logout()); });
    actions->addRow(logout);
    auto *remove = new SettingsNavRow(text(QStringLiteral("删除账号")), text(QStringLiteral("删除账号及关联的云端数据")),
                                      state.isLoggedIn() && !state.isDeleting());
    remove->setObjectName(QStringLiteral("deleteAccountRow"));
    if (state.isDeleting())
        remove->setTrailing(new SettingsBusyIndicator);
    connect(remove, &SettingsNavRow::tapped, this, [this] { runSettingsAction(m_state->requestAccountDeletion()); });
    actions->addRow(remove);
    list->addWidget(actions);
}
