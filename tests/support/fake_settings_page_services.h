#pragma once

#include "core/completer.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "providers/settings/desktop_update_checker.h"
#include "providers/settings/settings_page_services.h"
#include "providers/settings/settings_prompts.h"
#include "services/settings/locale_settings_service.h"

#include <QtCore/QHash>
#include <QtCore/QMap>

#include <exception>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>

// The settings pages' services in memory. Every asynchronous call is
// recorded under its name, may be held at a gate until the test opens it,
// and fails with the exception set for its name.
class FakeSettingsPageServices : public SettingsPageServices {
public:
    FakeSettingsPageServices();

    // Calls in order, as "name" or "name:argument".
    QStringList calls;
    QMap<QString, std::exception_ptr> failures;
    // A held call waits until its completer is completed.
    QMap<QString, Completer<void>> gates;

    DateTime clockNow = DateTime::fromMillisecondsSinceEpoch(1767261600000, true); // 2026-01-01 10:00 UTC
    bool loggedIn = true;
    QString email = QStringLiteral("ada@example.com");
    QString baseUrl = QStringLiteral("https://cloud.example.com/");
    std::optional<QString> deletionRefusal;
    Json balance;
    QList<JsonObject> transactions;
    CloudStorageDetails storage;
    QString thisDeviceName = QStringLiteral("ada-laptop");
    QString thisDeviceId = QStringLiteral("kelvra_1_this");
    std::optional<QList<AccountDevice>> cachedDevices;
    QList<AccountDevice> cloudDevices;
    QList<SafeDeleteOperationRecord> operations;
    // What a restore marks restored.
    std::function<void(const SafeDeleteOperationRecord &)> onRestore;
    bool launchAtStartupState = false;
    // The system refuses changes to launching at start-up.
    bool launchAtStartupRefused = false;
    bool minimizeToTray = true;
    QHash<QString, QString> preferences;
    bool preferenceWritesFail = false;
    bool notifications = true;
    std::optional<std::pair<QString, QString>> version = std::pair{QStringLiteral("1.4.0"), QStringLiteral("140")};
    ToviraLocaleMode mode = ToviraLocaleMode::system;
    bool english = false;
    QList<QUrl> openedUrls;
    // What openUrl answers: whether a browser took the link.
    bool opensUrls = true;
    // Not owned; none: the AI destination shows an empty page.
    AiSettingsServices *aiSettings = nullptr;

    int count(const QString &name) const;
    void signOut();

    DateTime now() const override { return clockNow; }
    AiSettingsServices *aiSettingsServices() override { return aiSettings; }
    bool isLoggedIn() const override { return loggedIn; }
    QString accountEmail() const override { return loggedIn ? email : QString(); }
    QString apiBaseUrl() const override { return baseUrl; }
    QCoro::Task<void> logout() override;
    QCoro::Task<std::optional<QString>> requestAccountDeletion(QString password) override;
    QCoro::Task<Json> billingBalance() override;
    QCoro::Task<QList<JsonObject>> billingTransactions() override;
    QCoro::Task<CloudStorageDetails> cloudStorageDetails() override;
    QCoro::Task<void> runCloudRecovery(QString action) override;
    QString deviceName() const override { return thisDeviceName; }
    QString deviceId() override { return thisDeviceId; }
    QCoro::Task<std::optional<QList<AccountDevice>>> loadCachedDevices(QString email) override;
    QCoro::Task<void> saveCachedDevices(QString email, QList<AccountDevice> devices) override;
    QCoro::Task<QList<AccountDevice>> listDevices() override;
    QCoro::Task<void> revokeDevice(QString deviceId) override;
    QCoro::Task<QList<SafeDeleteOperationRecord>> loadSafeDeleteOperations() override;
    QCoro::Task<void> restoreSafeDelete(SafeDeleteOperationRecord record) override;
    QCoro::Task<bool> launchAtStartupEnabled() override;
    QCoro::Task<bool> setLaunchAtStartup(bool enabled) override;
    bool minimizeToTrayEnabled() const override { return minimizeToTray; }
    // Fails as a preference file that cannot be written does, when told to.
    void setMinimizeToTray(bool enabled) override
    {
        if (const std::exception_ptr failure = failures.value(QStringLiteral("setMinimizeToTray")))
            std::rethrow_exception(failure);
        minimizeToTray = enabled;
    }
    std::optional<QString> preferenceText(const QString &key) const override;
    bool setPreferenceText(const QString &key, const QString &value) override;
    bool notificationsEnabled() const override { return notifications; }
    QCoro::Task<bool> setNotificationsEnabled(bool enabled) override;
    std::optional<std::pair<QString, QString>> applicationVersion() const override { return version; }
    ToviraLocaleMode localeMode() const override { return mode; }
    void setLocaleMode(ToviraLocaleMode newMode) override;
    bool interfaceIsEnglish() const override { return english; }
    bool openUrl(const QUrl &url) override
    {
        openedUrls.append(url);
        return opensUrls;
    }

private:
    // Records the call, waits at its gate, then raises its failure.
    QCoro::Task<void> enter(QString name, QString argument = {});
};

// The desktop update service's answers.
class FakeDesktopUpdateChecker : public DesktopUpdateChecker {
public:
    std::optional<AppUpdateInfo> offer;
    Outcome result = Outcome::upToDate;
    QString error = QStringLiteral("更新检查失败");
    std::exception_ptr failure;
    std::optional<Completer<void>> gate;
    int checks = 0;
    // The dialog flag's changes in order.
    QList<bool> dialogFlags;

    QCoro::Task<std::optional<AppUpdateInfo>> checkForUpdate() override;
    Outcome outcome() const override { return result; }
    QString errorMessage() const override { return error; }
    void setDialogOpen(bool open) override { dialogFlags.append(open); }
    DesktopUpdateService *service() const override { return nullptr; }
};

// Dialog answers given in code; each prompt is recorded.
class FakeSettingsPrompts : public SettingsPrompts {
public:
    struct Confirmation {
        QString title;
        QString text;
        ToviraTextArgs args;
        QStringList details;
        QString confirmLabel;
    };
    QList<Confirmation> confirmations;
    bool confirmAnswer = true;
    // When set, confirmations wait here.
    std::optional<Completer<void>> confirmGate;
    std::optional<QString> password;
    int passwordAsks = 0;
    QList<std::pair<QString, QString>> messages;
    std::optional<QString> folder;
    std::optional<ToviraLocaleMode> language;
    QList<ToviraLocaleMode> languageAsks;
    QList<AppUpdateInfo> updateDialogs;

    QCoro::Task<bool> confirm(QString title, QString text, ToviraTextArgs textArgs, QStringList details,
                              QString cancelLabel, QString confirmLabel, bool destructive) override;
    QCoro::Task<std::optional<QString>> askAccountDeletionPassword() override;
    QCoro::Task<void> showMessage(QString title, QString text) override;
    QCoro::Task<std::optional<QString>> pickFolder() override;
    QCoro::Task<std::optional<ToviraLocaleMode>> chooseLanguage(ToviraLocaleMode current) override;
    QCoro::Task<void> showUpdateDialog(DesktopUpdateChecker *checker, AppUpdateInfo update) override;
};
