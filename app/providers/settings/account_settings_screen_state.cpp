/*
 * Holds the state behind the account page and runs its three actions: loading the billing figures,
 * signing out and asking for account deletion. Each goes through the page services and reports
 * back by signals, changed() for new values and closeToFirstRoute() once the account is left. The
 * page may be destroyed while an action waits, so each one tests a QPointer before it touches a
 * member again.
 */
#include "providers/settings/account_settings_screen_state.h"

#include "providers/settings/settings_page_services.h"
#include "providers/settings/settings_prompts.h"
#include "providers/settings/settings_values.h"

#include <nlohmann/json.hpp>

#include <QtCore/QPointer>

AccountSettingsScreenState::AccountSettingsScreenState(SettingsPageServices &services, SettingsPrompts &prompts,
                                                       QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_prompts(prompts)
{
    connect(&m_services, &SettingsPageServices::signInChanged, this, &AccountSettingsScreenState::changed);
}

AccountSettingsScreenState::~AccountSettingsScreenState() = default;

bool AccountSettingsScreenState::isLoggedIn() const
{
    return m_services.isLoggedIn();
}

QString AccountSettingsScreenState::accountText() const
{
    return m_services.isLoggedIn() ? m_services.accountEmail() : QStringLiteral("未登录");
}

QCoro::Task<void> AccountSettingsScreenState::loadBilling()
{
    QPointer self(this);
    // Both requests start before either is awaited.
    QCoro::Task<Json> balanceTask = m_services.billingBalance();
    QCoro::Task<QList<JsonObject>> transactionsTask = m_services.billingTransactions();
    std::optional<Json> balance;
    std::optional<QList<JsonObject>> transactions;
    // Keeps the first failure only. The second task is awaited even after the first has failed, so
    // neither request is left running unobserved.
    std::exception_ptr failure;
    try {
        balance = co_await std::move(balanceTask);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    try {
        transactions = co_await std::move(transactionsTask);
    } catch (const std::exception &) {
        if (!failure)
            failure = std::current_exception();
    }
    if (!self)
        co_return;
    // All or nothing: one failed request leaves both old values in place. Without a failure both
    // optionals are filled, which the dereferences below rely on.
    if (failure) {
        m_billingError = settingsFailureText(failure);
    } else {
        m_balance = asSettingsInt(json::member(*balance, "balance_micro"));
        m_transactions = transactions->mid(0, kShownTransactions);
        m_billingError.clear();
    }
    Q_EMIT changed();
}

QCoro::Task<void> AccountSettingsScreenState::logout()
{
    if (!m_services.isLoggedIn())
        co_return;
    QPointer self(this);
    // An exception from the sign-out passes to the caller, and the page then stays open.
    co_await m_services.logout();
    if (self)
        Q_EMIT closeToFirstRoute();
}

QCoro::Task<void> AccountSettingsScreenState::requestAccountDeletion()
{
    if (m_deleting || !m_services.isLoggedIn())
        co_return;
    QPointer self(this);
    const std::optional<QString> password = co_await m_prompts.askAccountDeletionPassword();
    // No password or an empty one counts as cancelling and leaves the state untouched.
    if (!self || !password || password->isEmpty())
        co_return;
    m_deleting = true;
    Q_EMIT changed();
    std::optional<QString> refusal;
    try {
        refusal = co_await m_services.requestAccountDeletion(*password);
    } catch (const std::exception &) {
        // A thrown error becomes a refusal text, so one path below handles both; an empty optional
        // means the request was accepted.
        refusal = settingsFailureText(std::current_exception());
    }
    if (!self)
        co_return;
    // Dropped before the message is awaited, so the page does not look busy while the user reads
    // it.
    m_deleting = false;
    Q_EMIT changed();
    if (!refusal) {
        Q_EMIT closeToFirstRoute();
        co_return;
    }
    co_await m_prompts.showMessage(QStringLiteral("无法删除账号"), *refusal);
}
