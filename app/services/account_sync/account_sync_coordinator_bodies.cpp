/*
 * Fetches message bodies that the database lists as pending and stores their text, in a loop that
 * sleeps once nothing is left. The loop asks for a pass, the pass takes the pending rows group by
 * group, and each row is downloaded, decoded and stored on its own before a notice names its
 * session. A generation counter records wakes that arrive while a pass is busy. A failed pass does
 * not end the loop but leads to a delay and another try.
 */
#include "services/account_sync/account_sync_coordinator.h"

#include "core/error_type_name.h"
#include "core/with_timeout.h"
#include "services/account_sync/sync_apply_errors.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QStringDecoder>

#include <nlohmann/json.hpp>

void AccountSyncCoordinator::wakeBodyDownloads()
{
    // Counted even when the loop is not asleep: during a pass there is no signal to fire, and the
    // counter is the only trace the wake leaves.
    ++m_bodyWakeGeneration;
    if (m_bodyWait)
        std::exchange(m_bodyWait, std::nullopt)->fire();
}

void AccountSyncCoordinator::startBodyLoop()
{
    if (m_bodyLoopActive || !m_running || m_disposed)
        return;
    // Set before the task is created, because the coroutine may run at once and a wake in its
    // first steps must not start a second loop.
    m_bodyLoopActive = true;
    startDetached(*m_context.diagnostics, m_lifetime->token(), QStringLiteral("account-sync"),
                  QStringLiteral("body loop"), runBodyLoop());
}

QCoro::Task<void> AccountSyncCoordinator::runBodyLoop()
{
    const LifetimeToken alive = m_lifetime->token();
    qint64 failures = 0;
    while (m_running && !m_disposed) {
        if (!signedIn())
            break;
        // Read before the pass. If it is 4 here and a wake during the pass makes it 5, the
        // comparison below fails and the loop looks again instead of sleeping over the new work.
        const quint64 generation = m_bodyWakeGeneration;
        std::exception_ptr failure;
        bool done = false;
        try {
            done = co_await processPendingBodies();
        } catch (...) {
            // Only kept here, because C++ does not allow co_await inside a catch block and the
            // retry has to wait.
            failure = std::current_exception();
        }
        if (!alive)
            co_return;
        if (!m_running || m_disposed)
            break;
        if (!failure) {
            // A pass that returns false stopped at its limit with rows left, so the next one
            // follows without a sleep.
            if (done && generation == m_bodyWakeGeneration) {
                co_await waitForLoopWake(&AccountSyncCoordinator::m_bodyWait, std::nullopt);
                if (!alive)
                    co_return;
            }
            failures = 0;
            continue;
        }
        QString typeName;
        try {
            std::rethrow_exception(failure);
        } catch (...) {
            typeName = currentErrorTypeName();
        }
        recordLoopFailure(QStringLiteral("[account-sync] body retry after ") + typeName, QStringLiteral("body failed"),
                          failure);
        ++failures;
        // The delay grows with consecutive failures, as a good pass resets the count to 0. A wake
        // ends it early.
        co_await waitForLoopWake(&AccountSyncCoordinator::m_bodyWait, retryDelay(failures));
        if (!alive)
            co_return;
    }
    // Cleared before the restart below, which would otherwise return at its own guard.
    m_bodyLoopActive = false;
    // Without a token the loop would end again at once, over and over.
    if (m_running && !m_disposed && signedIn())
        startBodyLoop();
    // Comes after a possible restart, so the flag is already set again and a waiting stop() is not
    // told that all loops have ended.
    loopEnded();
}

QCoro::Task<bool> AccountSyncCoordinator::processPendingBodies(std::optional<DateTime> deadline)
{
    const auto pass = [this, deadline] { return runBodyPass(deadline); };
    // A pass started by this call carries the deadline itself. One that is already running follows
    // the deadline it was started with, so a caller joining it needs a time limit of its own
    // around the wait.
    if (!deadline || !m_bodyOperation.isRunning())
        co_return co_await m_bodyOperation.run(pass);
    const std::chrono::milliseconds limit = requestTimeout(deadline);
    QCoro::Task<bool> shared = m_bodyOperation.run(pass);
    const QString message = QStringLiteral("account sync time budget exhausted");
    co_return co_await withTimeout(m_clock, limit, std::move(shared), message);
}

QCoro::Task<bool> AccountSyncCoordinator::runBodyPass(std::optional<DateTime> deadline)
{
    const LifetimeToken alive = m_lifetime->token();
    AccountLocalDatabase *db = co_await database();
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    co_return co_await downloadPendingBodies(db, deadline);
}

QCoro::Task<bool> AccountSyncCoordinator::downloadPendingBodies(AccountLocalDatabase *database,
                                                                std::optional<DateTime> deadline)
{
    const LifetimeToken alive = m_lifetime->token();
    // Kept across the repeated reads of the pending rows. A row m1:b1 that is listed again after
    // its download raises an error, where the pass would otherwise fetch it forever.
    QSet<QString> seen;
    for (;;) {
        checkActive();
        // Read again after each full round, so rows added meanwhile belong to the same pass; only
        // an empty list ends it with true.
        const std::vector<Json> rows = co_await database->pendingMessageBodies();
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
        if (rows.empty())
            co_return true;
        for (size_t start = 0; start < rows.size(); start += kBodyGroupSize) {
            const size_t end = std::min(rows.size(), start + kBodyGroupSize);
            for (size_t i = start; i < end; ++i) {
                const QString identity = json::presentTextForm(rows[i], "message_id").value_or(QString())
                                         + QLatin1Char(':')
                                         + json::presentTextForm(rows[i], "body_id").value_or(QString());
                if (seen.contains(identity))
                    throw SyncBatchValidationException(QStringLiteral("message body download did not advance"));
                seen.insert(identity);
            }
            // The group is counted before it starts. Reaching the limit exactly is allowed; going
            // over it leaves this group pending for the next pass, which begins with an empty set.
            if (seen.size() > kBodiesPerPass)
                co_return false;
            // Started together; each stores its own row.
            std::vector<QCoro::Task<void>> downloads;
            for (size_t i = start; i < end; ++i)
                downloads.push_back(downloadMessageBody(database, rows[i], deadline));
            std::exception_ptr first;
            // Every download is awaited even after one has failed, so none of the group is still
            // running when the error leaves, and the others keep what they stored.
            for (QCoro::Task<void> &download : downloads) {
                try {
                    co_await std::move(download);
                } catch (...) {
                    // The first in row order, not necessarily the first to fail in time.
                    if (!first)
                        first = std::current_exception();
                }
            }
            if (!alive)
                throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
            if (first)
                std::rethrow_exception(first);
        }
    }
}

QUrl AccountSyncCoordinator::bodyDownloadUrl(const QString &downloadUrl) const
{
    // A path such as /bodies/1 is joined to the base URL as plain text, with no slash added or
    // removed.
    if (!downloadUrl.startsWith(QLatin1String("http")))
        return QUrl(m_api.baseUrl() + downloadUrl);
    // Credentials go only to the API's own origin (the client withholds
    // them elsewhere); an absolute address must still be private on the wire.
    const QUrl url(downloadUrl, QUrl::StrictMode);
    const QUrl base(m_api.baseUrl());
    const QString scheme = url.scheme().toLower();
    const bool loopbackBase =
        base.scheme().toLower() == QLatin1String("http") && ApiService::isLoopbackHost(base.host());
    if (!url.isValid() || url.host().isEmpty()
        || !(scheme == QLatin1String("https") || (scheme == QLatin1String("http") && loopbackBase)))
        throw FormatError(QStringLiteral("message body URL must be https"));
    return url;
}

QCoro::Task<void> AccountSyncCoordinator::downloadMessageBody(AccountLocalDatabase *database, Json row,
                                                              std::optional<DateTime> deadline)
{
    // A missing field reads as empty text, so the test below catches absent and empty values
    // alike.
    const auto field = [&row](std::string_view key) { return json::presentTextForm(row, key).value_or(QString()); };
    const QString bodyId = field("body_id");
    const QString messageId = field("message_id");
    const QString sha256 = field("sha256");
    const QString downloadUrl = field("download_url");
    const QString sessionId = field("session_id");
    if (bodyId.isEmpty() || messageId.isEmpty() || sha256.isEmpty() || downloadUrl.isEmpty() || sessionId.isEmpty())
        throw FormatError(QStringLiteral("message body reference is incomplete"));
    const Json *size = json::member(row, "byte_size");
    // A missing or negative size counts as 0.
    const qint64 byteSize = size ? std::max<qint64>(AccountLocalDatabase::asInt(*size), 0) : 0;

    const LifetimeToken alive = m_lifetime->token();
    const QUrl url = bodyDownloadUrl(downloadUrl);
    RequestOptions options;
    // A body never holds more than its row announced: a larger answer is
    // cut off, and the row stays pending.
    options.answerLimit = std::min(byteSize, kBodyCeilingBytes);
    const HttpHeaders bodyHeaders = headers();
    const std::chrono::milliseconds timeout = requestTimeout(deadline);
    const ApiAnswer answer = co_await request("GET", url, bodyHeaders, timeout, options);
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    // Only 200 passes: a 206 with part of the body is an error too.
    if (answer.statusCode != 200)
        throw responseError(answer);
    // Stateless makes a sequence cut off at the end an error, where the decoder would otherwise
    // hold it back for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The QString type matters: decode() returns a lazy object, and the conversion must have run
    // before hasError() is asked.
    const QString text = decoder.decode(answer.body);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("message body is not valid UTF-8"));
    // The failures above all leave before this call, so the row stays pending and a later pass can
    // take it up again.
    co_await database->storeDownloadedMessageBody(text, bodyId, messageId, sha256);
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    // Sent after storing, so a listener that reads at once finds the text. The named session gets
    // the notice through, and 0 cannot move the last notice sequence past a higher one.
    emitNotice({sessionId}, 0);
}
