/*
 * Lists the account's devices and signs them out. load shows the cached list first and then
 * replaces it with the cloud's, writing that back to the cache. revoke removes a device in the
 * cloud, then either logs out, when it was this device, or updates the list and the cache and
 * loads again. m_deviceId, filled by load, decides which row counts as this device.
 */
#include "providers/settings/device_management_screen_state.h"

#include "core/date_time.h"
#include "core/errors.h"
#include "providers/settings/settings_page_services.h"
#include "providers/settings/settings_values.h"

#include <QtCore/QPointer>

DeviceManagementScreenState::DeviceManagementScreenState(SettingsPageServices &services, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_deviceName(services.deviceName())
{
    // A sign-in change only makes the page redraw, which refreshes accountText; the list is not
    // fetched again here.
    connect(&m_services, &SettingsPageServices::signInChanged, this, &DeviceManagementScreenState::changed);
}

DeviceManagementScreenState::~DeviceManagementScreenState() = default;

QString DeviceManagementScreenState::accountText() const
{
    return m_services.isLoggedIn() ? m_services.accountEmail() : QStringLiteral("未登录");
}

bool DeviceManagementScreenState::isThisDevice(const AccountDevice &device) const
{
    // Without the empty check, a device with an empty id would pass for this one while m_deviceId
    // is still unknown.
    return !m_deviceId.isEmpty() && device.id == m_deviceId;
}

SettingsText DeviceManagementScreenState::deviceTitle(const AccountDevice &device) const
{
    if (!isThisDevice(device))
        return device.name;
    return {QStringLiteral("{name}（当前设备）"), {{QStringLiteral("name"), device.name}}};
}

SettingsText DeviceManagementScreenState::lastSeenText(const AccountDevice &device) const
{
    return formatDeviceTime(device.lastSeen, m_services.now());
}

QString DeviceManagementScreenState::kindLabel(const QString &kind)
{
    // The cloud's word for a computer; any other kind as the cloud names it.
    return kind == QLatin1String("desktop") ? QStringLiteral("电脑") : kind;
}

QString DeviceManagementScreenState::revokeLabel(const AccountDevice &device) const
{
    // This device's button signs it out: "退出" here is not the tray's quit.
    return isThisDevice(device) ? QStringLiteral("退出 / Sign out") : QStringLiteral("移除");
}

QCoro::Task<void> DeviceManagementScreenState::load(bool showErrors)
{
    QPointer self(this);
    const QString email = m_services.accountEmail();
    QString id;
    try {
        id = m_services.deviceId();
    } catch (const std::exception &) {
        // The id stays empty after a failure: the list still loads, but no row is marked as this
        // device.
        printFailure(QStringLiteral("device id unavailable: "), std::current_exception());
    }
    const std::optional<QList<AccountDevice>> cached = co_await m_services.loadCachedDevices(email);
    if (!self)
        co_return;
    if (cached) {
        // Set together with the cached list, so this device's row is already marked when that list
        // first appears.
        m_deviceId = id;
        m_devices = *cached;
        m_error.clear();
        Q_EMIT changed();
    }
    if (m_services.isLoggedIn()) {
        try {
            QList<AccountDevice> devices = co_await m_services.listDevices();
            if (!self)
                co_return;
            // The save has to come before the move below, which empties the local list.
            co_await m_services.saveCachedDevices(email, devices);
            if (!self)
                co_return;
            m_devices = std::move(devices);
            m_error.clear();
        } catch (const std::exception &) {
            if (!self)
                co_return;
            // A cached list hides the failure even when it holds no devices, since the test is
            // whether a cache entry exists.
            if (showErrors && !cached)
                m_error = settingsFullFailureText(std::current_exception());
        }
    }
    m_deviceName = m_services.deviceName();
    // Also reached when signed out or after a failed request, so the page knows its own device in
    // those cases too.
    m_deviceId = id;
    Q_EMIT changed();
}

QCoro::Task<void> DeviceManagementScreenState::revoke(AccountDevice device)
{
    if (m_revoking.contains(device.id))
        co_return;
    QPointer self(this);
    m_revoking.insert(device.id);
    // Decided before the first await, because a load running meanwhile can change m_deviceId.
    const bool thisDevice = isThisDevice(device);
    try {
        co_await m_services.revokeDevice(device.id);
        if (!self)
            co_return;
        m_revoking.remove(device.id);
        if (thisDevice) {
            // Logging out can bring the page down, hence the test before closeRoute. This path
            // skips the list refresh.
            co_await m_services.logout();
            if (self)
                Q_EMIT closeRoute();
            co_return;
        }
        m_devices.removeIf([&](const AccountDevice &each) { return each.id == device.id; });
        Q_EMIT changed();
        // load starts by showing the cached list, so the shortened list must be stored first or
        // the removed device would reappear.
        co_await m_services.saveCachedDevices(m_services.accountEmail(), m_devices);
        if (!self)
            co_return;
        co_await load(true);
    } catch (const std::exception &) {
        if (!self)
            co_return;
        // Covers a failure of the request itself; removing an id that has already been released
        // does nothing.
        m_revoking.remove(device.id);
        m_error = settingsFullFailureText(std::current_exception());
        Q_EMIT changed();
    }
}
