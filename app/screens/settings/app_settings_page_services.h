/*
 * Declares the adapter through which the settings pages reach the process's services, and the
 * struct that carries those services in. The caller fills the struct, the adapter copies it, and
 * later calls work from that copy. Required services are references, while the AI services, the
 * skill services and the tray callback can be left out. The two optional service pointers are
 * handed on unchecked, so whoever builds the pages has to test them for null.
 */
#pragma once

#include "providers/settings/settings_page_services.h"

#include <functional>

class ApiService;
class AuthService;
class Clock;
class DeviceRegistryService;
class GeneralSettingsService;
class LocaleSettingsService;
class NotificationService;
class PreferenceStore;
class SafeDeleteHistoryService;
class ToviraLocalizationsContext;

// The process's services as the settings pages see them.
struct AppSettingsPageServiceParts {
    // The reference members have no default, so whoever fills the struct must supply each of them,
    // and the services must live longer than an adapter built from it.
    Clock &clock;
    PreferenceStore &preferences;
    AuthService &auth;
    ApiService &api;
    DeviceRegistryService &devices;
    SafeDeleteHistoryService &recycleArea;
    GeneralSettingsService &generalSettings;
    LocaleSettingsService &localeSettings;
    NotificationService &notifications;
    ToviraLocalizationsContext &l10n;
    // Not owned; none: no AI page.
    AiSettingsServices *aiSettings = nullptr;
    // Not owned; none: no rules and skills pages.
    SkillPagesServices *skillPages = nullptr;
    // Whether the tray icon shows; none: it does.
    std::function<bool()> trayAvailable;
};

// Can be given a QObject parent or be held without one, as AppSettingsScreen does with a
// unique_ptr. It should have one of these owners, not both.
class AppSettingsPageServices : public SettingsPageServices {
    Q_OBJECT

public:
    explicit AppSettingsPageServices(AppSettingsPageServiceParts parts, QObject *parent = nullptr);
    ~AppSettingsPageServices() override;

    DateTime now() const override;
    bool isLoggedIn() const override;
    QString accountEmail() const override;
    QString apiBaseUrl() const override;
    QCoro::Task<void> logout() override;
    QCoro::Task<std::optional<QString>> requestAccountDeletion(QString password) override;
    QCoro::Task<Json> billingBalance() override;
    QCoro::Task<QList<JsonObject>> billingTransactions() override;
    QCoro::Task<CloudStorageDetails> cloudStorageDetails() override;
    QCoro::Task<void> runCloudRecovery(QString action) override;
    QString deviceName() const override;
    QString deviceId() override;
    QCoro::Task<std::optional<QList<AccountDevice>>> loadCachedDevices(QString email) override;
    QCoro::Task<void> saveCachedDevices(QString email, QList<AccountDevice> devices) override;
    QCoro::Task<QList<AccountDevice>> listDevices() override;
    QCoro::Task<void> revokeDevice(QString deviceId) override;
    QCoro::Task<QList<SafeDeleteOperationRecord>> loadSafeDeleteOperations() override;
    QCoro::Task<void> restoreSafeDelete(SafeDeleteOperationRecord record) override;
    QCoro::Task<bool> launchAtStartupEnabled() override;
    QCoro::Task<bool> setLaunchAtStartup(bool enabled) override;
    bool minimizeToTrayEnabled() const override;
    bool trayAvailable() const override;
    void setMinimizeToTray(bool enabled) override;
    std::optional<QString> preferenceText(const QString &key) const override;
    bool setPreferenceText(const QString &key, const QString &value) override;
    bool notificationsEnabled() const override;
    QCoro::Task<bool> setNotificationsEnabled(bool enabled) override;
    std::optional<std::pair<QString, QString>> applicationVersion() const override;
    ToviraLocaleMode localeMode() const override;
    void setLocaleMode(ToviraLocaleMode mode) override;
    bool interfaceIsEnglish() const override;
    bool openUrl(const QUrl &url) override;
    // Null makes the desktop settings screen show an empty page for the AI destination.
    AiSettingsServices *aiSettingsServices() override { return m_parts.aiSettings; }
    // One pointer decides for two destinations: when it is null, both rules and skills show an
    // empty page.
    SkillPagesServices *skillPagesServices() override { return m_parts.skillPages; }

private:
    // Fixed at construction. Setting aiSettings in the caller's struct afterwards, for example,
    // has no effect here.
    AppSettingsPageServiceParts m_parts;
};
