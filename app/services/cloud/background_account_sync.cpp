/*
 * Runs one pull-only account sync as a scheduled background task and turns its outcome into "done"
 * or "run again". The dispatcher's closure starts runPushSyncTask(), which checks the task name,
 * reads the target sequence and awaits the injected synchronize function, translating its
 * exceptions to a bool. synchronizeAccountInBackground() does the work in a fixed order: sign in,
 * build the API client and coordinator, pull, record the state, then release what it built. Its
 * errors leave as exceptions, so the mapping to retry decisions stays in one place.
 */
#include "services/cloud/background_account_sync.h"

#include "core/error_type_name.h"
#include "core/sqlite_database.h"
#include "services/account_sync/account_sync_http_exception.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <typeinfo>

namespace {

const QString kSyncTaskName = QStringLiteral("kelvra.account.sync");

// The sequence is read through its text form, so surrounding blanks do not matter. Text that is
// not a whole number counts as 0, which is below every positive target and therefore leads to
// another run rather than a false success.
qint64 lastAppliedSeq(const Json &syncState)
{
    const QString text = json::textForm(syncState, "last_applied_seq").trimmed();
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    return ok ? value : 0;
}

// Parameters are taken by value because the coroutine frame must own them across the await. That
// includes the function object, whose captures a coroutine lambda may still use while suspended.
QCoro::Task<bool> runPushSyncTask(std::function<QCoro::Task<bool>(qint64)> synchronize, QString taskName,
                                  QVariantMap input)
{
    // A task with another name is reported as done, so the scheduler is not asked to repeat
    // something this handler never runs.
    if (taskName != kSyncTaskName)
        co_return true;
    bool ok = false;
    const qint64 accountSeq = input.value(QStringLiteral("account_seq")).toString().trimmed().toLongLong(&ok);
    try {
        // An account_seq that is missing or not a number becomes 0, meaning no particular target.
        QCoro::Task<bool> syncing = synchronize(ok ? accountSeq : 0);
        co_return co_await std::move(syncing);
    } catch (const BackgroundAuthenticationPending &) {
        co_return false;
    } catch (const AccountSyncHttpException &error) {
        // The result means "finished", not "succeeded": an error that a retry cannot cure returns
        // true to stop the repeats.
        co_return !error.retryable();
    } catch (const SqliteError &error) {
        co_return !isRetryableBackgroundDatabaseError(error.message());
    } catch (...) {
        // Socket errors, time-outs, other failures of the HTTP client and
        // anything unforeseen: try again later.
        co_return false;
    }
}

} // namespace

BackgroundAuthenticationPending::BackgroundAuthenticationPending()
    : AppError(QStringLiteral("background authentication pending"))
{
}

bool isRetryableBackgroundDatabaseError(const QString &errorText)
{
    const QString text = errorText.toLower();
    return text.contains(QLatin1String("database is locked")) || text.contains(QLatin1String("database is busy"))
        || text.contains(QLatin1String("database_closed"));
}

BackgroundTaskHandler kelvraPushSyncDispatcher(std::function<QCoro::Task<bool>(qint64 accountSeq)> synchronize)
{
    return [synchronize = std::move(synchronize)](QString taskName, QVariantMap input) {
        return runPushSyncTask(synchronize, std::move(taskName), std::move(input));
    };
}

QCoro::Task<bool> synchronizeAccountInBackground(BackgroundSyncServices services, qint64 accountSeq)
{
    // Copied out so that the provider owns its string and does not refer to the services
    // parameter.
    const QString baseUrl = services.baseUrl;
    std::shared_ptr<BackgroundAccountService> account =
        services.createAccountService([baseUrl] { return baseUrl; });

    // The failure is carried out of the handler in a flag because C++ forbids co_await inside a
    // catch block, and disposing has to be awaited. The later blocks use exception_ptr for the
    // same reason.
    bool credentialsLoaded = true;
    try {
        QCoro::Task<void> loading = account->loadStoredCredentials();
        co_await std::move(loading);
    } catch (...) {
        credentialsLoaded = false;
    }
    if (!credentialsLoaded) {
        QCoro::Task<void> disposing = account->dispose();
        co_await std::move(disposing);
        throw BackgroundAuthenticationPending();
    }

    std::exception_ptr refreshError;
    if (!account->isSignedIn() && account->hasRestorableSession()) {
        try {
            QCoro::Task<void> refreshing = account->refreshOnStartup();
            co_await std::move(refreshing);
        } catch (...) {
            refreshError = std::current_exception();
        }
    }
    if (refreshError || !account->isSignedIn()) {
        // Asked before dispose(), while the service is still in use; the answer decides below
        // between finishing quietly and trying again.
        const bool restorable = account->hasRestorableSession();
        QCoro::Task<void> disposing = account->dispose();
        co_await std::move(disposing);
        if (refreshError)
            std::rethrow_exception(refreshError);
        if (!restorable)
            co_return true; // nobody to sync for
        throw BackgroundAuthenticationPending();
    }

    ApiServiceOptions options = services.apiOptions;
    // The providers share ownership of the account and ask it on each call, so they return its
    // token and email as they are then, not as they were here.
    options.userTokenProvider = [account] { return std::optional<QString>(account->accessToken()); };
    options.accountIdProvider = [account] { return std::optional<QString>(account->email()); };
    auto api = std::make_unique<ApiService>(services.baseUrl, QString(), std::move(options));
    std::unique_ptr<BackgroundSyncCoordinator> coordinator = services.createCoordinator(*api);

    // Stays null until the coordinator has opened it, which tells the error path below whether
    // there is anywhere to record the failure.
    BackgroundSyncDatabase *database = nullptr;
    bool result = false;
    std::exception_ptr syncError;
    QString errorType;
    try {
        QCoro::Task<BackgroundSyncDatabase *> opening = coordinator->database();
        database = co_await std::move(opening);
        QCoro::Task<void> recording = database->recordBackgroundSyncTarget(accountSeq);
        co_await std::move(recording);
        QCoro::Task<void> running = database->markBackgroundSyncState(QStringLiteral("running"), QString());
        co_await std::move(running);

        QCoro::Task<bool> pulling = coordinator->pullUntilCaughtUp(kBackgroundCatchUpBudget);
        const bool caughtUp = co_await std::move(pulling);
        QCoro::Task<Json> reading = database->syncState();
        const Json state = co_await std::move(reading);
        // Both conditions are needed. With accountSeq 42 and 40 applied, the result is false even
        // if the pull reported being caught up; with accountSeq 0 the pull's answer alone decides.
        result = caughtUp && !(accountSeq > 0 && lastAppliedSeq(state) < accountSeq);
        QCoro::Task<void> marking =
            database->markBackgroundSyncState(result ? QStringLiteral("idle") : QStringLiteral("retry_wait"), QString());
        co_await std::move(marking);
    } catch (...) {
        syncError = std::current_exception();
        // Taken inside the handler, where the exception is still the current one.
        errorType = currentErrorTypeName();
    }
    if (syncError && database) {
        try {
            QCoro::Task<void> marking = database->markBackgroundSyncState(QStringLiteral("retry_wait"), errorType);
            co_await std::move(marking);
        } catch (...) {
            // The original error is the one worth passing on.
        }
    }

    // Released in every case, in this order; the first failure among them
    // is raised only when the sync itself succeeded.
    std::exception_ptr disposeError;
    try {
        QCoro::Task<void> disposing = coordinator->dispose();
        co_await std::move(disposing);
    } catch (...) {
        disposeError = std::current_exception();
    }
    // The coordinator was built on a reference to the API client, so it has to be gone before the
    // client is disposed and freed. The account goes last because the client's providers call into
    // it.
    coordinator.reset();
    api->dispose();
    api.reset();
    try {
        QCoro::Task<void> disposing = account->dispose();
        co_await std::move(disposing);
    } catch (...) {
        if (!disposeError)
            disposeError = std::current_exception();
    }
    if (syncError)
        std::rethrow_exception(syncError);
    if (disposeError)
        std::rethrow_exception(disposeError);
    co_return result;
}
