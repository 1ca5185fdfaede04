#pragma once

#include "core/errors.h"
#include "core/json.h"
#include "services/cloud/api_service.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

// The background sync cannot act for a signed-in account yet: its stored
// credentials could not be loaded, or a restorable session was not restored.
class BackgroundAuthenticationPending : public AppError {
public:
    BackgroundAuthenticationPending();
};

// The account service as the background sync drives it.
class BackgroundAccountService {
public:
    virtual ~BackgroundAccountService() = default;
    // Loads the stored credentials; raises when they cannot be read.
    virtual QCoro::Task<void> loadStoredCredentials() = 0;
    virtual bool isSignedIn() const = 0;
    // Stored credentials that a refresh may turn into a sign-in.
    virtual bool hasRestorableSession() const = 0;
    // The one refresh that start-up runs for a restorable session.
    virtual QCoro::Task<void> refreshOnStartup() = 0;
    virtual QString accessToken() const = 0;
    virtual QString email() const = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

// The account database as the background sync uses it.
class BackgroundSyncDatabase {
public:
    virtual ~BackgroundSyncDatabase() = default;
    // Raises the stored target to the sequence; 0 or less records nothing.
    virtual QCoro::Task<void> recordBackgroundSyncTarget(qint64 accountSeq) = 0;
    // "idle", "running" or "retry_wait", with an error code for the last.
    virtual QCoro::Task<void> markBackgroundSyncState(QString state, QString errorCode) = 0;
    // The account's sync_state row, with defaults where it is missing.
    virtual QCoro::Task<Json> syncState() = 0;
};

// An account-sync coordinator isolated for the background sync: its own HTTP
// client and its own database handle.
class BackgroundSyncCoordinator {
public:
    virtual ~BackgroundSyncCoordinator() = default;
    // Opens the account database of the client's account scope; owned by
    // the coordinator.
    virtual QCoro::Task<BackgroundSyncDatabase *> database() = 0;
    // A pull-only catch-up: true when caught up, false when the budget or
    // the pulls ran out.
    virtual QCoro::Task<bool> pullUntilCaughtUp(std::chrono::milliseconds budget) = 0;
    virtual QCoro::Task<void> dispose() = 0;
};

// What a background sync creates for itself, since it runs without the
// application's start-up.
struct BackgroundSyncServices {
    QString baseUrl = ApiService::builtInBaseUrl();
    std::function<std::unique_ptr<BackgroundAccountService>(std::function<QString()> baseUrlProvider)> createAccountService;
    std::function<std::unique_ptr<BackgroundSyncCoordinator>(ApiService &api)> createCoordinator;
    // Passed on to the API client (clock, HTTP client); its providers are set
    // by the sync.
    ApiServiceOptions apiOptions = {};
};

inline constexpr std::chrono::milliseconds kBackgroundCatchUpBudget{120000};

// One pull-only account sync outside the user interface. True when there is
// nothing to sync or the account caught up to `accountSeq`; false when it
// has to run again. The database records "retry_wait" with the error's type
// name before an error is passed on; everything created is disposed.
QCoro::Task<bool> synchronizeAccountInBackground(BackgroundSyncServices services, qint64 accountSeq);

// A database error that may pass when the task runs again.
bool isRetryableBackgroundDatabaseError(const QString &errorText);

// The scheduler's callback for one background task: task name and input.
using BackgroundTaskHandler = std::function<QCoro::Task<bool>(QString taskName, QVariantMap input)>;

// The entry point of background tasks: the one callback for the scheduler,
// which runs "kelvra.account.sync" through `synchronize` and maps its errors
// to "done" (true) or "run again later" (false).
BackgroundTaskHandler kelvraPushSyncDispatcher(std::function<QCoro::Task<bool>(qint64 accountSeq)> synchronize);
