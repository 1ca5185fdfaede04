#pragma once

#include "core/clock.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/lifetime.h"
#include "core/one_shot_signal.h"
#include "services/account_sync/account_sync_http_exception.h"
#include "services/cloud/api_request.h"
#include "services/cloud/api_request_exception.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class AccountLocalDatabase;
class AgentDiagnosticLogService;
class ApiService;

// The failure of an operation whose coordinator is stopped or gone:
// ConnectionError "account sync coordinator is closed".
std::exception_ptr accountSyncClosed();

// A request of the coordinator ended by an abort: a stop, dispose or wake,
// or its own time-out.
class AccountSyncRequestAborted : public ConnectionError {
public:
    explicit AccountSyncRequestAborted(const QUrl &url);
};

// Where the coordinator stands. The coordinator sets it; the loops read it,
// and the pull loop clears `running` when the cloud refuses the account.
struct AccountSyncRunState {
    bool running = false;
    bool stopping = false;
    bool disposed = false;
};

// What a loop of the coordinator reaches back to it for.
struct AccountSyncOwnerHooks {
    // The open database of the client's current account.
    std::function<QCoro::Task<AccountLocalDatabase *>()> accountDatabase;
    // Tells listeners that these sessions changed; a throughSeq past the
    // last one told also counts when no session is named.
    std::function<void(const QSet<QString> &sessionIds, qint64 throughSeq)> notify;
    // The loop cleared its active flag; the last one to end releases stop().
    std::function<void()> loopStopped;
};

// What the account-sync loops share: the frame of their requests (the
// account-sync headers, an abort and a time-out per request, a client per
// request), the run state, the monotonic scale of outbox leases, and the
// record of a failure a loop retries. Destroying it aborts every request in
// flight; its owner ends the loops' lifetimes first.
class AccountSyncFrame {
public:
    struct RequestOptions {
        std::optional<QByteArray> body;
        std::optional<OneShotSignal> abort;
        std::optional<qint64> answerLimit;
    };

    static constexpr std::chrono::seconds kRequestTimeout{30};

    // The client and the log must outlive the frame.
    AccountSyncFrame(ApiService &api, std::function<QString()> deviceId, AgentDiagnosticLogService &diagnostics);
    ~AccountSyncFrame();
    AccountSyncFrame(const AccountSyncFrame &) = delete;
    AccountSyncFrame &operator=(const AccountSyncFrame &) = delete;

    ApiService &api() const { return m_api; }
    Clock &clock() const { return m_clock; }
    AgentDiagnosticLogService &diagnostics() const { return m_diagnostics; }
    AccountSyncRunState &runState() { return m_runState; }
    const AccountSyncRunState &runState() const { return m_runState; }

    bool signedIn() const;
    // Whole milliseconds since construction on the clock's monotonic scale.
    qint64 elapsedMillis() const;
    QUrl route(const QStringList &path, const QList<std::pair<QString, QString>> &query = {}) const;
    HttpHeaders headers(bool json = false, const QString &idempotencyKey = {}) const;
    // AccountSyncRequestAborted while stopping or disposed.
    void checkActive() const;
    // The request limit, cut to what is left before the deadline;
    // TimeoutError when nothing is left.
    std::chrono::milliseconds requestTimeout(const std::optional<DateTime> &deadline) const;
    // One exchange on a client of its own: the abort signal (or stop(),
    // or dispose) ends it with AccountSyncRequestAborted, the timeout with
    // TimeoutError.
    QCoro::Task<ApiAnswer> request(QByteArray method, QUrl url, HttpHeaders headers, std::chrono::milliseconds timeout,
                                   RequestOptions options = {});
    // Sleeps for the delay; a stop or dispose ends the sleep early with
    // AccountSyncRequestAborted.
    QCoro::Task<void> pauseBeforeRetry(std::chrono::milliseconds delay);
    // Ends every request in flight and every pause.
    void abortAll();
    // A failure a loop retries: the console line and the diagnostic log.
    void recordLoopFailure(const QString &consoleLine, const QString &event, const std::exception_ptr &failure) const;
    // The same with the console line "[account-sync] <loop> retry after
    // <type>" and the event "<loop> failed".
    void recordLoopRetry(const QString &loop, const std::exception_ptr &failure) const;

    // The error an answer stands for: the body's error object alone decides
    // retryability; without one the status does.
    static AccountSyncHttpException answerError(const ApiAnswer &answer);
    // 1 s doubled per attempt up to 256 s, times 0.8 to 1.2, never under 1 s.
    static std::chrono::milliseconds backoffDelay(qint64 attempt);
    static std::chrono::milliseconds backoffDelay(qint64 attempt, double random);

private:
    ApiService &m_api;
    Clock &m_clock;
    std::function<QString()> m_deviceId;
    AgentDiagnosticLogService &m_diagnostics;
    Stopwatch m_monotonic;
    AccountSyncRunState m_runState;
    std::vector<OneShotSignal> m_abortSignals;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
