/*
 * Answers the settings pages by forwarding their calls to the process's services held in m_parts.
 * Mostly a method is a single call whose value or task is handed back as it is. A few add a rule
 * of their own: an unset tray callback counts as an available tray, a blank version becomes none,
 * a refused language write is logged, and a link must pass a filter before it is opened. Sign-in
 * changes of the auth service are passed on as a signal of this object.
 */
#include "screens/settings/app_settings_page_services.h"

#include "core/clock.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/preference_store.h"
#include "l10n/tovira_localizations_context.h"
#include "markdown/external_link.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/client_package_metadata.h"
#include "services/cloud/device_registry_service.h"
#include "services/cloud/routes/api_command_routes.h"
#include "services/cloud/routes/api_session_routes.h"
#include "services/cloud/routes/api_skill_routes.h"
#include "services/desktop/notification_service.h"
#include "services/settings/general_settings_service.h"
#include "services/settings/locale_settings_service.h"
#include "services/workspace/safe_delete_history_service.h"

#include <QtGui/QDesktopServices>
#include <nlohmann/json.hpp>

AppSettingsPageServices::AppSettingsPageServices(AppSettingsPageServiceParts parts, QObject *parent)
    : SettingsPageServices(parent)
    , m_parts(parts)
{
    // Connects signal to signal, so a listener on this object hears of sign-in changes without
    // knowing AuthService. Qt drops the connection when either object is destroyed.
    connect(&m_parts.auth, &AuthService::changed, this, &SettingsPageServices::signInChanged);
}

AppSettingsPageServices::~AppSettingsPageServices() = default;

DateTime AppSettingsPageServices::now() const
{
    return m_parts.clock.now();
}

bool AppSettingsPageServices::isLoggedIn() const
{
    return m_parts.auth.isLoggedIn();
}

QString AppSettingsPageServices::accountEmail() const
{
    return m_parts.auth.email();
}

QString AppSettingsPageServices::apiBaseUrl() const
{
    return m_parts.api.baseUrl();
}

QCoro::Task<void> AppSettingsPageServices::logout()
{
    // Hands back the service's own task instead of awaiting it, so no coroutine is added here and
    // a failure reaches whoever awaits the task.
    return m_parts.auth.logout();
}

QCoro::Task<std::optional<QString>> AppSettingsPageServices::requestAccountDeletion(QString password)
{
    return m_parts.auth.requestAccountDeletion(std::move(password));
}

QCoro::Task<Json> AppSettingsPageServices::billingBalance()
{
    return api_routes::getBillingBalance(m_parts.api);
}

QCoro::Task<QList<JsonObject>> AppSettingsPageServices::billingTransactions()
{
    return api_routes::getBillingTransactions(m_parts.api);
}

QCoro::Task<CloudStorageDetails> AppSettingsPageServices::cloudStorageDetails()
{
    return api_routes::getCloudStorageDetails(m_parts.api);
}

QCoro::Task<void> AppSettingsPageServices::runCloudRecovery(QString action)
{
    return api_routes::runCloudRecovery(m_parts.api, std::move(action));
}

QString AppSettingsPageServices::deviceName() const
{
    // A static call, so the name does not depend on the registry instance that deviceId() uses.
    return DeviceRegistryService::deviceName();
}

QString AppSettingsPageServices::deviceId()
{
    return m_parts.devices.deviceId();
}

QCoro::Task<std::optional<QList<AccountDevice>>> AppSettingsPageServices::loadCachedDevices(QString email)
{
    return m_parts.devices.loadCachedDevices(std::move(email));
}

QCoro::Task<void> AppSettingsPageServices::saveCachedDevices(QString email, QList<AccountDevice> devices)
{
    return m_parts.devices.saveCachedDevices(std::move(email), std::move(devices));
}

QCoro::Task<QList<AccountDevice>> AppSettingsPageServices::listDevices()
{
    // The base URL and the token are asked for at each call and not stored here, so this object
    // has no copy of them that could go stale.
    return m_parts.devices.listDevices(m_parts.api.baseUrl(), m_parts.api.userToken());
}

QCoro::Task<void> AppSettingsPageServices::revokeDevice(QString deviceId)
{
    return m_parts.devices.revokeDevice(std::move(deviceId), m_parts.api.baseUrl(), m_parts.api.userToken());
}

QCoro::Task<QList<SafeDeleteOperationRecord>> AppSettingsPageServices::loadSafeDeleteOperations()
{
    return m_parts.recycleArea.loadOperations();
}

QCoro::Task<void> AppSettingsPageServices::restoreSafeDelete(SafeDeleteOperationRecord record)
{
    // Awaits, unlike its neighbours, which makes this method a coroutine: the record lives in its
    // frame until restore() ends, a result of restore() would be dropped, and an exception still
    // reaches the caller.
    co_await m_parts.recycleArea.restore(std::move(record));
}

QCoro::Task<bool> AppSettingsPageServices::launchAtStartupEnabled()
{
    return m_parts.generalSettings.launchAtStartupEnabled();
}

QCoro::Task<bool> AppSettingsPageServices::setLaunchAtStartup(bool enabled)
{
    return m_parts.generalSettings.setLaunchAtStartup(enabled);
}

bool AppSettingsPageServices::minimizeToTrayEnabled() const
{
    return m_parts.generalSettings.minimizeToTrayEnabled();
}

bool AppSettingsPageServices::trayAvailable() const
{
    // The empty check must come first, because calling an empty std::function throws. No callback
    // gives true; a callback that returns false gives false.
    return !m_parts.trayAvailable || m_parts.trayAvailable();
}

void AppSettingsPageServices::setMinimizeToTray(bool enabled)
{
    m_parts.generalSettings.setMinimizeToTray(enabled);
}

std::optional<QString> AppSettingsPageServices::preferenceText(const QString &key) const
{
    return m_parts.preferences.string(key);
}

bool AppSettingsPageServices::setPreferenceText(const QString &key, const QString &value)
{
    return m_parts.preferences.setString(key, value);
}

bool AppSettingsPageServices::notificationsEnabled() const
{
    return m_parts.notifications.isEnabled();
}

QCoro::Task<bool> AppSettingsPageServices::setNotificationsEnabled(bool enabled)
{
    // The one flag fills both arguments: switching on passes true and true, switching off passes
    // false and false.
    return m_parts.notifications.setEnabled(enabled, enabled);
}

std::optional<std::pair<QString, QString>> AppSettingsPageServices::applicationVersion() const
{
    const ClientPackageMetadata metadata = ClientPackageMetadata::current();
    // A version of spaces only trims to nothing and counts as none. The trim serves this test
    // alone: the version is returned untrimmed, and an empty build number does not turn the result
    // into none.
    if (metadata.version.trimmed().isEmpty())
        return std::nullopt;
    return std::pair{metadata.version, metadata.buildNumber};
}

ToviraLocaleMode AppSettingsPageServices::localeMode() const
{
    return m_parts.localeSettings.mode();
}

void AppSettingsPageServices::setLocaleMode(ToviraLocaleMode mode)
{
    // Only StateError is absorbed, so after a refusal this returns normally and the caller gets no
    // sign of it. An exception of another type still passes through.
    try {
        m_parts.localeSettings.setMode(mode);
    } catch (const StateError &) {
        // A refused write changes nothing; the dialog's choice is lost.
        printFailure(QStringLiteral("language not stored: "), std::current_exception());
    }
}

bool AppSettingsPageServices::interfaceIsEnglish() const
{
    return m_parts.l10n.isEnglish();
}

bool AppSettingsPageServices::openUrl(const QUrl &url)
{
    // The filter runs first and short-circuits, so a refused URL is not handed to the desktop.
    // False therefore means either refused or not opened.
    return isExternalLinkAllowed(url) && QDesktopServices::openUrl(url);
}
