#pragma once

#include "core/json_object.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

class SettingsPageServices;
class SettingsPrompts;

// The account page: the signed-in account, its credit balance with the
// latest movements, sign-out and the request to delete the account.
class AccountSettingsScreenState : public QObject {
    Q_OBJECT

public:
    static constexpr int kShownTransactions = 5;

    AccountSettingsScreenState(SettingsPageServices &services, SettingsPrompts &prompts, QObject *parent = nullptr);
    ~AccountSettingsScreenState() override;

    std::optional<qint64> balanceMicro() const { return m_balance; }
    const QList<JsonObject> &transactions() const { return m_transactions; }
    const QString &billingError() const { return m_billingError; }
    bool isDeleting() const { return m_deleting; }
    bool isLoggedIn() const;
    // The e-mail, or the key "未登录".
    QString accountText() const;

    // Both requests together; a failure keeps the last values.
    QCoro::Task<void> loadBilling();
    QCoro::Task<void> logout();
    QCoro::Task<void> requestAccountDeletion();

Q_SIGNALS:
    void changed();
    // Signed out from here: the page's navigator goes back to its first
    // route.
    void closeToFirstRoute();

private:
    SettingsPageServices &m_services;
    SettingsPrompts &m_prompts;
    std::optional<qint64> m_balance;
    QList<JsonObject> m_transactions;
    QString m_billingError;
    bool m_deleting = false;
};
