/*
 * Answers the settings pages from plain fields that a test sets beforehand or changes midway. The
 * asynchronous service calls first await enter, which journals them, may hold them and may throw;
 * only then do they read or change the fields, so a held call works with the values present when
 * its gate opens. The update checker and the prompts keep their own counters, records and gates
 * and do not pass through enter.
 */
#include "support/fake_settings_page_services.h"

FakeSettingsPageServices::FakeSettingsPageServices() = default;

// Counts calls with or without an argument. The colon ends the name, so counting "logout" takes
// "logout" and "logout:x" but not "logoutAll".
int FakeSettingsPageServices::count(const QString &name) const
{
    int total = 0;
    for (const QString &call : calls) {
        if (call == name || call.startsWith(name + QLatin1Char(':')))
            ++total;
    }
    return total;
}

// Clears the flag before the signal, so a directly connected slot already reads isLoggedIn as
// false and an empty account email.
void FakeSettingsPageServices::signOut()
{
    loggedIn = false;
    Q_EMIT signInChanged();
}

// The call is journalled before the wait, so a test can see that a held call has arrived. The
// failure is looked up after the wait, so it can still be set or removed while the call is held.
// The parameters are taken by value because they must outlive the suspension.
QCoro::Task<void> FakeSettingsPageServices::enter(QString name, QString argument)
{
    calls.append(argument.isEmpty() ? name : name + QLatin1Char(':') + argument);
    if (gates.contains(name)) {
        // Waits on a copy, so removing or replacing the map entry meanwhile does not destroy the
        // completer being awaited.
        const Completer<void> gate = gates.value(name);
        co_await gate;
    }
    // An unlisted name gives a null exception_ptr, which counts as no failure.
    if (const std::exception_ptr failure = failures.value(name))
        std::rethrow_exception(failure);
}

// A failure set for "logout" is thrown out of enter, so the account then stays signed in and no
// signal is sent.
QCoro::Task<void> FakeSettingsPageServices::logout()
{
    co_await enter(QStringLiteral("logout"));
    signOut();
}

// No refusal text means the deletion was accepted and signs the account out; with a text the
// account stays signed in and the caller receives it. The password is journalled as the call's
// argument.
QCoro::Task<std::optional<QString>> FakeSettingsPageServices::requestAccountDeletion(QString password)
{
    co_await enter(QStringLiteral("requestAccountDeletion"), password);
    if (!deletionRefusal)
        signOut();
    // QCoro moves from what co_return names: hand it a copy.
    co_return std::optional<QString>(deletionRefusal);
}

QCoro::Task<Json> FakeSettingsPageServices::billingBalance()
{
    co_await enter(QStringLiteral("billingBalance"));
    co_return Json(balance);
}

QCoro::Task<QList<JsonObject>> FakeSettingsPageServices::billingTransactions()
{
    co_await enter(QStringLiteral("billingTransactions"));
    co_return QList<JsonObject>(transactions);
}

QCoro::Task<CloudStorageDetails> FakeSettingsPageServices::cloudStorageDetails()
{
    co_await enter(QStringLiteral("cloudStorageDetails"));
    co_return CloudStorageDetails(storage);
}

QCoro::Task<void> FakeSettingsPageServices::runCloudRecovery(QString action)
{
    co_await enter(QStringLiteral("runCloudRecovery"), action);
}

// The address is only journalled: one cache serves every account. An empty optional means nothing
// was cached, which differs from a cached empty list.
QCoro::Task<std::optional<QList<AccountDevice>>> FakeSettingsPageServices::loadCachedDevices(QString email)
{
    co_await enter(QStringLiteral("loadCachedDevices"), email);
    co_return std::optional<QList<AccountDevice>>(cachedDevices);
}

QCoro::Task<void> FakeSettingsPageServices::saveCachedDevices(QString email, QList<AccountDevice> devices)
{
    co_await enter(QStringLiteral("saveCachedDevices"), email);
    cachedDevices = devices;
}

QCoro::Task<QList<AccountDevice>> FakeSettingsPageServices::listDevices()
{
    co_await enter(QStringLiteral("listDevices"));
    co_return QList<AccountDevice>(cloudDevices);
}

// Removes the device from the cloud list only; cachedDevices keeps it until saveCachedDevices
// replaces the list. An unknown id removes nothing and still succeeds.
QCoro::Task<void> FakeSettingsPageServices::revokeDevice(QString deviceId)
{
    co_await enter(QStringLiteral("revokeDevice"), deviceId);
    cloudDevices.removeIf([&](const AccountDevice &device) { return device.id == deviceId; });
}

QCoro::Task<QList<SafeDeleteOperationRecord>> FakeSettingsPageServices::loadSafeDeleteOperations()
{
    co_await enter(QStringLiteral("loadSafeDeleteOperations"));
    co_return QList<SafeDeleteOperationRecord>(operations);
}

// The operations list is left alone here; a test that wants the record to change on the next load
// does that in onRestore.
QCoro::Task<void> FakeSettingsPageServices::restoreSafeDelete(SafeDeleteOperationRecord record)
{
    co_await enter(QStringLiteral("restoreSafeDelete"), record.operationId);
    if (onRestore)
        onRestore(record);
}

QCoro::Task<bool> FakeSettingsPageServices::launchAtStartupEnabled()
{
    co_await enter(QStringLiteral("launchAtStartupEnabled"));
    co_return bool(launchAtStartupState);
}

// A refusal is not an exception: the answer is the state in force. With the state off and changes
// refused, asking for on returns false.
QCoro::Task<bool> FakeSettingsPageServices::setLaunchAtStartup(bool enabled)
{
    co_await enter(QStringLiteral("setLaunchAtStartup"), enabled ? QStringLiteral("on") : QStringLiteral("off"));
    if (!launchAtStartupRefused)
        launchAtStartupState = enabled;
    co_return bool(launchAtStartupState);
}

// Tells a key that was never written from one stored with an empty value.
std::optional<QString> FakeSettingsPageServices::preferenceText(const QString &key) const
{
    if (!preferences.contains(key))
        return std::nullopt;
    return preferences.value(key);
}

// A failed write keeps the earlier value. Neither preference call is journalled.
bool FakeSettingsPageServices::setPreferenceText(const QString &key, const QString &value)
{
    if (preferenceWritesFail)
        return false;
    preferences.insert(key, value);
    return true;
}

QCoro::Task<bool> FakeSettingsPageServices::setNotificationsEnabled(bool enabled)
{
    co_await enter(QStringLiteral("setNotificationsEnabled"), enabled ? QStringLiteral("on") : QStringLiteral("off"));
    notifications = enabled;
    co_return bool(notifications);
}

// Only the explicit en mode makes the interface English; the system mode gives false whatever the
// machine's language is.
void FakeSettingsPageServices::setLocaleMode(ToviraLocaleMode newMode)
{
    mode = newMode;
    english = newMode == ToviraLocaleMode::en;
}

// Counted before the gate, so a held check is already visible. The failure and the offer are read
// afterwards and may be set during the wait.
QCoro::Task<std::optional<AppUpdateInfo>> FakeDesktopUpdateChecker::checkForUpdate()
{
    ++checks;
    if (gate) {
        const Completer<void> wait = *gate;
        co_await wait;
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::optional<AppUpdateInfo>(offer);
}

// The cancel label and the last flag are left unnamed because they are not recorded. The prompt is
// recorded before the wait and the answer read after it.
QCoro::Task<bool> FakeSettingsPrompts::confirm(QString title, QString text, ToviraTextArgs textArgs,
                                               QStringList details, QString, QString confirmLabel, bool)
{
    confirmations.append({title, text, textArgs, details, confirmLabel});
    if (confirmGate) {
        const Completer<void> wait = *confirmGate;
        co_await wait;
    }
    co_return bool(confirmAnswer);
}

QCoro::Task<std::optional<QString>> FakeSettingsPrompts::askAccountDeletionPassword()
{
    ++passwordAsks;
    co_return std::optional<QString>(password);
}

QCoro::Task<void> FakeSettingsPrompts::showMessage(QString title, QString text)
{
    messages.append({title, text});
    co_return;
}

QCoro::Task<std::optional<QString>> FakeSettingsPrompts::pickFolder()
{
    co_return std::optional<QString>(folder);
}

QCoro::Task<std::optional<ToviraLocaleMode>> FakeSettingsPrompts::chooseLanguage(ToviraLocaleMode current)
{
    languageAsks.append(current);
    co_return std::optional<ToviraLocaleMode>(language);
}

// Returns at once, as if the dialog had been closed immediately; the checker is not kept.
QCoro::Task<void> FakeSettingsPrompts::showUpdateDialog(DesktopUpdateChecker *, AppUpdateInfo update)
{
    updateDialogs.append(update);
    co_return;
}
