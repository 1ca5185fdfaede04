#pragma once

#include "core/json.h"
#include "core/json_object.h"
#include "models/account_device.h"
#include "models/cloud_storage_details.h"
#include "services/workspace/safe_delete_records.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <optional>

class AiSettingsServices;
struct SkillPagesServices;
class DateTime;
enum class ToviraLocaleMode;

// What the settings pages ask of the process: the account, the cloud, the
// device registry, the recycle area and the general settings, behind one
// narrow interface so that the pages' states run in tests against a fake.
// Failures arrive as exceptions, as the services raise them.
class SettingsPageServices : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~SettingsPageServices() override = default;

    virtual DateTime now() const = 0;

    // The account.
    virtual bool isLoggedIn() const = 0;
    virtual QString accountEmail() const = 0;
    virtual QString apiBaseUrl() const = 0;
    virtual QCoro::Task<void> logout() = 0;
    // None when the cloud took the request (the account is then signed
    // out), else the text to show.
    virtual QCoro::Task<std::optional<QString>> requestAccountDeletion(QString password) = 0;
    virtual QCoro::Task<Json> billingBalance() = 0;
    virtual QCoro::Task<QList<JsonObject>> billingTransactions() = 0;

    // The account's cloud development environment.
    virtual QCoro::Task<CloudStorageDetails> cloudStorageDetails() = 0;
    virtual QCoro::Task<void> runCloudRecovery(QString action) = 0;

    // This device and the account's devices.
    virtual QString deviceName() const = 0;
    virtual QString deviceId() = 0;
    virtual QCoro::Task<std::optional<QList<AccountDevice>>> loadCachedDevices(QString email) = 0;
    virtual QCoro::Task<void> saveCachedDevices(QString email, QList<AccountDevice> devices) = 0;
    virtual QCoro::Task<QList<AccountDevice>> listDevices() = 0;
    virtual QCoro::Task<void> revokeDevice(QString deviceId) = 0;

    // The recycle area.
    virtual QCoro::Task<QList<SafeDeleteOperationRecord>> loadSafeDeleteOperations() = 0;
    virtual QCoro::Task<void> restoreSafeDelete(SafeDeleteOperationRecord record) = 0;

    // The general settings.
    virtual QCoro::Task<bool> launchAtStartupEnabled() = 0;
    // The state read back.
    virtual QCoro::Task<bool> setLaunchAtStartup(bool enabled) = 0;
    virtual bool minimizeToTrayEnabled() const = 0;
    // Whether this desktop shows the program's tray icon: without one,
    // closing the window quits whatever the setting says.
    virtual bool trayAvailable() const { return true; }
    virtual void setMinimizeToTray(bool enabled) = 0;
    virtual std::optional<QString> preferenceText(const QString &key) const = 0;
    // False when it could not be stored.
    [[nodiscard]] virtual bool setPreferenceText(const QString &key, const QString &value) = 0;
    virtual bool notificationsEnabled() const = 0;
    // The value in force afterwards.
    virtual QCoro::Task<bool> setNotificationsEnabled(bool enabled) = 0;
    // The version and build number; none when they cannot be read.
    virtual std::optional<std::pair<QString, QString>> applicationVersion() const = 0;
    virtual ToviraLocaleMode localeMode() const = 0;
    virtual void setLocaleMode(ToviraLocaleMode mode) = 0;
    // The interface's language now.
    virtual bool interfaceIsEnglish() const = 0;
    // False when nothing opened it (no browser, or a link not allowed).
    virtual bool openUrl(const QUrl &url) = 0;

    // The AI page's services; none: the destination shows an empty page.
    virtual AiSettingsServices *aiSettingsServices() { return nullptr; }
    // The rules and skills pages' services; none: those destinations show an
    // empty page.
    virtual SkillPagesServices *skillPagesServices() { return nullptr; }

Q_SIGNALS:
    // The sign-in changed: the pages that show the account rebuild.
    void signInChanged();
};
