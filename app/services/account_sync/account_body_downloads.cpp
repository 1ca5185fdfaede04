/*
 * Drains the message bodies that the database lists as pending: a pass reads the list, downloads
 * the rows in groups, stores each text and reads the list again until it comes back empty. The
 * loop and direct callers both enter through processPendingBodies, where m_operation lets them
 * share one running pass. A deadline given to the pass travels down to every request it sends.
 * Because this object can be destroyed while a coroutine is suspended, the lifetime token is
 * checked after a wait before members are used again.
 */
#include "services/account_sync/account_body_downloads.h"

#include "core/with_timeout.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/account_sync_loop.h"
#include "services/account_sync/sync_apply_errors.h"
#include "services/account_sync/sync_payload_readers.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"

#include <QtCore/QSet>
#include <QtCore/QStringDecoder>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <vector>

AccountBodyDownloads::AccountBodyDownloads(AccountSyncFrame &frame, AccountSyncOwnerHooks hooks)
    : m_frame(frame)
    , m_hooks(std::move(hooks))
    , m_loop(frame, QStringLiteral("body"), [this] { return runLoopPass(); }, m_hooks.loopStopped)
{
}

AccountBodyDownloads::~AccountBodyDownloads()
{
    m_lifetime.reset();
}

void AccountBodyDownloads::wakeDownloads()
{
    m_loop.wake();
}

void AccountBodyDownloads::startBodyLoop()
{
    m_loop.start(m_lifetime->token());
}

QCoro::Task<AccountSyncLoopRunner::Next> AccountBodyDownloads::runLoopPass()
{
    // Sleeps only when nothing is left pending.
    const bool done = co_await processPendingBodies();
    co_return done ? AccountSyncLoopRunner::Next::sleepUntilWoken() : AccountSyncLoopRunner::Next::runAgain();
}

// The caller that starts a pass hands it its own deadline. A caller that joins cannot change the
// deadline of the running pass, so one with a deadline limits its own wait instead.
QCoro::Task<bool> AccountBodyDownloads::processPendingBodies(std::optional<DateTime> deadline)
{
    const auto pass = [this, deadline] { return runBodyPass(deadline); };
    // Without a deadline there is no wait to limit, and without a running pass the deadline takes
    // effect inside the new one; both cases need no extra timeout.
    if (!deadline || !m_operation.isRunning())
        co_return co_await m_operation.run(pass);
    const std::chrono::milliseconds limit = m_frame.requestTimeout(deadline);
    QCoro::Task<bool> shared = m_operation.run(pass);
    const QString message = QStringLiteral("account sync time budget exhausted");
    co_return co_await withTimeout(m_frame.clock(), limit, std::move(shared), message);
}

QCoro::Task<void> AccountBodyDownloads::joinBodyPass()
{
    return joinRunningPass(m_operation);
}

QCoro::Task<bool> AccountBodyDownloads::runBodyPass(std::optional<DateTime> deadline)
{
    const LifetimeToken alive = m_lifetime->token();
    AccountLocalDatabase *db = co_await m_hooks.accountDatabase();
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    co_return co_await downloadPendingBodies(db, deadline);
}

QCoro::Task<bool> AccountBodyDownloads::downloadPendingBodies(AccountLocalDatabase *database,
                                                              std::optional<DateTime> deadline)
{
    const LifetimeToken alive = m_lifetime->token();
    // Covers the whole pass, not one listing. A failed download ends the pass before the next
    // listing, so an identity met again there was stored and is still listed as pending; throwing
    // keeps that from looping forever.
    QSet<QString> seen;
    for (;;) {
        m_frame.checkActive();
        const std::vector<Json> rows = co_await database->pendingMessageBodies();
        if (!alive)
            throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
        if (rows.empty())
            co_return true;
        // Ten rows go out as 0 to 3, 4 to 7 and 8 to 9; a group starts only after the one before
        // it has finished without a failure.
        for (size_t start = 0; start < rows.size(); start += kGroupSize) {
            const size_t end = std::min(rows.size(), start + kGroupSize);
            for (size_t i = start; i < end; ++i) {
                const QString identity = json::presentTextForm(rows[i], "message_id").value_or(QString())
                                         + QLatin1Char(':')
                                         + json::presentTextForm(rows[i], "body_id").value_or(QString());
                if (seen.contains(identity))
                    throw SyncBatchValidationException(QStringLiteral("message body download did not advance"));
                seen.insert(identity);
            }
            // Checked after the group is counted but before it is downloaded. With full groups of
            // 4, the 2,501st raises the count to 10,004 and ends the pass: 10,000 bodies are
            // stored, and this group is left for the next pass, which starts with an empty set.
            if (seen.size() > kBodiesPerPass)
                co_return false;
            // Started together; each stores its own row.
            std::vector<QCoro::Task<void>> downloads;
            for (size_t i = start; i < end; ++i)
                downloads.push_back(downloadMessageBody(database, rows[i], deadline));
            // Every started download is awaited even after one has failed, so none is dropped
            // halfway and its siblings can still store their rows. The failure kept is the first
            // in row order, not necessarily the first in time.
            std::exception_ptr first;
            for (QCoro::Task<void> &download : downloads) {
                try {
                    co_await std::move(download);
                } catch (...) {
                    if (!first)
                        first = std::current_exception();
                }
            }
            // Comes before the rethrow, so that a shutdown is reported as a closed coordinator and
            // not as whatever error a download happened to end with.
            if (!alive)
                throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
            if (first)
                std::rethrow_exception(first);
        }
    }
}

// An address that does not start with "http" is taken as a path and appended to the API base as it
// stands, so the base and the path must together supply the slash between them.
QUrl AccountBodyDownloads::bodyDownloadUrl(const QString &downloadUrl) const
{
    const ApiService &api = m_frame.api();
    if (!downloadUrl.startsWith(QLatin1String("http")))
        return QUrl(api.baseUrl() + downloadUrl);
    // Credentials go only to the API's own origin (the client withholds
    // them elsewhere); an absolute address must still be private on the wire.
    const QUrl url(downloadUrl, QUrl::StrictMode);
    const QUrl base(api.baseUrl());
    const QString scheme = url.scheme().toLower();
    // Plain http is accepted only while the API base itself is http on a loopback host; with any
    // other base an absolute address must be https.
    const bool loopbackBase =
        base.scheme().toLower() == QLatin1String("http") && ApiService::isLoopbackHost(base.host());
    // Strict parsing leaves a malformed address invalid instead of repairing it, so it is rejected
    // here.
    if (!url.isValid() || url.host().isEmpty()
        || !(scheme == QLatin1String("https") || (scheme == QLatin1String("http") && loopbackBase)))
        throw FormatError(QStringLiteral("message body URL must be https"));
    return url;
}

// Nothing is written to the database before the whole answer has been received and decoded, so a
// failure up to that point leaves the row as it was.
QCoro::Task<void> AccountBodyDownloads::downloadMessageBody(AccountLocalDatabase *database, Json row,
                                                            std::optional<DateTime> deadline)
{
    const auto field = [&row](std::string_view key) { return json::presentTextForm(row, key).value_or(QString()); };
    const QString bodyId = field("body_id");
    const QString messageId = field("message_id");
    const QString sha256 = field("sha256");
    const QString downloadUrl = field("download_url");
    const QString sessionId = field("session_id");
    if (bodyId.isEmpty() || messageId.isEmpty() || sha256.isEmpty() || downloadUrl.isEmpty() || sessionId.isEmpty())
        throw FormatError(QStringLiteral("message body reference is incomplete"));
    const Json *size = json::member(row, "byte_size");
    // Zero stands for "no size announced", and a missing or negative size ends up there too. An
    // announced 2,048 bytes limits the answer to 2,048, while 100 MiB or zero gives the 64 MiB
    // ceiling.
    const qint64 byteSize = size ? std::max<qint64>(sync_payload::asInt(*size), 0) : 0;

    const LifetimeToken alive = m_lifetime->token();
    const QUrl url = bodyDownloadUrl(downloadUrl);
    AccountSyncFrame::RequestOptions options;
    // A body never holds more than its row announced: a larger answer is
    // cut off, and the row stays pending. A reference that announced no size
    // is still fetched, within the ceiling every body is held to.
    options.answerLimit = byteSize > 0 ? std::min(byteSize, kCeilingBytes) : kCeilingBytes;
    const HttpHeaders bodyHeaders = m_frame.headers();
    const std::chrono::milliseconds timeout = m_frame.requestTimeout(deadline);
    const ApiAnswer answer = co_await m_frame.request("GET", url, bodyHeaders, timeout, options);
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    // Other success codes are refused as well: a 206, for example, would carry only part of the
    // body.
    if (answer.statusCode != 200)
        throw AccountSyncFrame::answerError(answer);
    // Stateless makes a character cut off at the end of the answer an error, instead of holding it
    // back for a further call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion to QString is what runs the decoder, so it has to come before hasError() is
    // asked.
    const QString text = decoder.decode(answer.body);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("message body is not valid UTF-8"));
    co_await database->storeDownloadedMessageBody(text, bodyId, messageId, sha256);
    if (!alive)
        throw ConnectionError(QStringLiteral("account sync coordinator is closed"));
    // Sent only after the store has finished, so that whoever reacts to the notice can already
    // read the body.
    m_hooks.notify({sessionId}, 0);
}
