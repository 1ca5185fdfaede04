#pragma once

#include "models/account_device.h"
#include "providers/settings/settings_text.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

class SettingsPageServices;

// The devices page: this device and the account's signed-in devices, each
// of which can be signed out of the account.
class DeviceManagementScreenState : public QObject {
    Q_OBJECT

public:
    explicit DeviceManagementScreenState(SettingsPageServices &services, QObject *parent = nullptr);
    ~DeviceManagementScreenState() override;

    const QString &deviceName() const { return m_deviceName; }
    const QString &deviceId() const { return m_deviceId; }
    const QString &errorText() const { return m_error; }
    const QList<AccountDevice> &devices() const { return m_devices; }
    // The e-mail, or the key "未登录".
    QString accountText() const;

    bool isThisDevice(const AccountDevice &device) const;
    // The name, with "（当前设备）" for this device.
    SettingsText deviceTitle(const AccountDevice &device) const;
    // The last-seen time; the page shows it after the kind and the
    // platform, joined by " · ".
    SettingsText lastSeenText(const AccountDevice &device) const;
    // "退出" for this device, "移除" for the others.
    QString revokeLabel(const AccountDevice &device) const;
    // A device's kind as the page names it (a localisation key).
    static QString kindLabel(const QString &kind);
    bool isRevoking(const QString &deviceId) const { return m_revoking.contains(deviceId); }

    // Errors are shown only when asked and only when nothing was cached.
    QCoro::Task<void> load(bool showErrors = false);
    // Taps on a device are ignored while its own revoke runs: a second
    // request would find the device gone and report a false failure.
    QCoro::Task<void> revoke(AccountDevice device);

Q_SIGNALS:
    void changed();
    // This device was signed out: the settings route closes.
    void closeRoute();

private:
    SettingsPageServices &m_services;
    QString m_deviceName;
    QString m_deviceId;
    QString m_error;
    QList<AccountDevice> m_devices;
    QSet<QString> m_revoking;
};
