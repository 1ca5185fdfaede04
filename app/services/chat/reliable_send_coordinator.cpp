/*
 * Delivers the jobs of the outbox to the cloud. send and sendFile register callbacks, store the
 * job and wake the sender; a pass then claims due jobs up to the slot limits, and each job runs in
 * its own detached coroutine, which records the outcome, frees its slot and wakes the next pass.
 * Flags and counters have no lock, so all this belongs on one thread, with file copying and
 * hashing moved to a worker. A wait or callback may end with the coordinator destroyed, hence the
 * lifetime checks. dispose lets running work finish before it closes the store.
 */
#include "services/chat/reliable_send_coordinator.h"

#include "core/backoff.h"
#include "core/errors.h"
#include "core/secure_random.h"
#include "core/sha256.h"
#include "core/worker_thread.h"
#include "core/write_fully.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_command_routes.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kMinimumSendRetryDelay = 250ms;
constexpr qint64 kSendRetryDelaysMs[] = {1000, 2000, 4000, 8000, 16000, 30000, 60000, 120000, 300000};
constexpr qint64 kCopyBlock = qint64(1) << 20;

const QString kSenderComponent = QStringLiteral("reliable_sender");
const QString kStagedChanged = QStringLiteral("staged upload is missing or changed");

// Passes the sender's calls on to the ApiService, which is held by reference and must outlive this
// object. The outbox event id travels as client message or upload id, and it stays the same over
// retries, so that the server can recognise a repeat.
class ApiServiceSendApi final : public ReliableSendApi {
public:
    explicit ApiServiceSendApi(ApiService &api)
        : m_api(api)
    {
    }

    QString accountCacheId() const override { return m_api.accountCacheId(); }
    QString authToken() const override { return m_api.authToken(); }
    QString baseUrl() const override { return m_api.baseUrl(); }

    QCoro::Task<Json> sendCommand(QString sessionId, QString command, QString paramsJson, QString clientMessageId,
                                  qint64 attempt) override
    {
        api_routes::SendCommandOptions options;
        options.clientMessageId = std::move(clientMessageId);
        options.attempt = attempt;
        co_return co_await api_routes::sendCommand(m_api, std::move(sessionId), std::move(command),
                                                   std::move(paramsJson), std::move(options));
    }

    QCoro::Task<Json> uploadFilePath(QString sessionId, QString path, QString fileName, QString sender,
                                     QString caption, QString clientUploadId, QStringList skillIds) override
    {
        UploadFileOptions options;
        options.caption = std::move(caption);
        options.clientUploadId = std::move(clientUploadId);
        options.skillIds = std::move(skillIds);
        co_return co_await m_api.uploadFilePath(std::move(sessionId), std::move(path), std::move(fileName),
                                                std::move(sender), std::move(options));
    }

private:
    ApiService &m_api;
};

struct StagedCopy {
    qint64 length = 0;
    QString sha256;
};

void copyFileAsStream(const QString &from, const QString &to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot open ") + from, from);
    QFile target(to);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileSystemError(QStringLiteral("Cannot create ") + to, to);
    // Copies up to the size the file reports, so a source without one (a
    // pipe, an endless device) ends at once instead of filling the disk.
    QByteArray block(kCopyBlock, Qt::Uninitialized);
    while (!source.atEnd()) {
        const qint64 got = source.read(block.data(), block.size());
        if (got < 0)
            throw FileSystemError(QStringLiteral("Cannot read ") + from, from);
        if (got == 0)
            break;
        if (!writeFully(target, block.constData(), got))
            throw FileSystemError(QStringLiteral("Cannot write ") + to + QStringLiteral(": ") + target.errorString(), to);
    }
    // QFile buffers writes, so an error such as a full disk may first show here, before the copy
    // gets its final name.
    if (!target.flush())
        throw FileSystemError(QStringLiteral("Cannot write ") + to + QStringLiteral(": ") + target.errorString(), to);
}

// Runs on a worker thread: the staged copy made when it is missing, then
// its length and digest read from the copy itself.
StagedCopy stageFile(const QString &sourcePath, const QString &stagedPath)
{
    // A staged copy already there is used as it is, so sending again under the same upload id
    // works even after the source has gone. The copy grows under a ".copying" name and is renamed
    // once complete, so that an interrupted copy does not pass for a staged file.
    if (!QFileInfo::exists(stagedPath)) {
        const QString copying = stagedPath + QStringLiteral(".copying");
        QFile::remove(copying);
        if (!QFileInfo::exists(sourcePath))
            throw FileSystemError(QStringLiteral("source file does not exist"), sourcePath);
        try {
            copyFileAsStream(sourcePath, copying);
        } catch (...) {
            QFile::remove(copying);
            throw;
        }
        if (!QFile::rename(copying, stagedPath)) {
            QFile::remove(copying);
            throw FileSystemError(QStringLiteral("Cannot rename ") + copying, stagedPath);
        }
    }
    QFile staged(stagedPath);
    if (!staged.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot open ") + stagedPath, stagedPath);
    StagedCopy copy;
    copy.length = staged.size();
    if (copy.length < 1)
        throw FormatError(QStringLiteral("file is empty"));
    Sha256 hash;
    if (!hash.addData(staged))
        throw FileSystemError(QStringLiteral("Cannot read ") + stagedPath, stagedPath);
    copy.sha256 = hash.hexResult();
    return copy;
}

// Runs on a worker thread: whether the staged copy still is the file that
// was queued, in length and content.
bool stagedFileMatches(const QString &path, qint64 byteSize, const QString &sha256)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != byteSize)
        return false;
    Sha256 hash;
    return hash.addData(file) && hash.hexResult() == sha256;
}

void removeFileIfPresent(const QString &path)
{
    // The result is ignored: a copy that stays behind is deleted by the sweep at a later start,
    // once no row names it.
    if (!path.isEmpty() && QFileInfo::exists(path))
        QFile::remove(path);
}

} // namespace

std::unique_ptr<ReliableSendApi> ReliableSendApi::forApi(ApiService &api)
{
    return std::make_unique<ApiServiceSendApi>(api);
}

ReliableSendCoordinator::ReliableSendCoordinator(std::unique_ptr<ReliableSendApi> api,
                                                 std::unique_ptr<ReliableOutboxStore> store, Clock &clock,
                                                 AgentDiagnosticLogService &diagnostics,
                                                 ReliableSendCoordinatorOptions options)
    : m_api(std::move(api))
    , m_store(std::move(store))
    , m_clock(clock)
    , m_diagnostics(diagnostics)
    , m_options(std::move(options))
{
    if (!m_options.random)
        m_options.random = secureRandomUnit;
}

ReliableSendCoordinator::~ReliableSendCoordinator() = default;

std::unique_ptr<ReliableSendCoordinator> ReliableSendCoordinator::forApi(ApiService &api,
                                                                        const ReliableSendServices &services)
{
    auto store = std::make_unique<ReliableOutboxStore>(services.databasePath, services.cipher, services.clock);
    return std::make_unique<ReliableSendCoordinator>(ReliableSendApi::forApi(api), std::move(store), services.clock,
                                                     services.diagnostics);
}

bool ReliableSendCoordinator::isPermanent(const std::exception_ptr &error)
{
    try {
        // Rethrown to sort the error by type; the pointer must not be null, which process checks
        // before it calls.
        std::rethrow_exception(error);
    } catch (const ApiRequestException &refusal) {
        // 401: the job waits for the rest of the application to refresh the
        // access token.
        return refusal.statusCode() != 401 && !refusal.retryable();
    } catch (const ArgumentError &) {
        return true;
    } catch (const FormatError &) {
        return true;
    } catch (const FileSystemError &) {
        return true;
    } catch (...) {
        return false;
    }
}

std::chrono::milliseconds ReliableSendCoordinator::retryDelay(qint64 attemptCount) const
{
    return jitteredBackoff(kSendRetryDelaysMs, attemptCount, m_options.random(), kMinimumSendRetryDelay);
}

qint64 ReliableSendCoordinator::nowMs() const
{
    return m_clock.now().millisecondsSinceEpoch();
}

bool ReliableSendCoordinator::hasSignedInAccount() const
{
    return !m_api->authToken().trimmed().isEmpty() && !m_api->accountCacheId().isEmpty();
}

void ReliableSendCoordinator::runDetached(QString event, QCoro::Task<void> task)
{
    startDetached(m_diagnostics, m_lifetime.token(), kSenderComponent, std::move(event), std::move(task));
}

void ReliableSendCoordinator::notifyIdle()
{
    if (m_filling || !m_inFlight.isEmpty())
        return;
    // The list is emptied before anyone is resumed: a resumed dispose may add a new waiter or lead
    // to the destruction of this object, and the loop then runs on the local list alone.
    const QList<Completer<void>> waiting = std::exchange(m_idleWaiters, {});
    for (const Completer<void> &waiter : waiting)
        waiter.complete();
}

QCoro::Task<void> ReliableSendCoordinator::start()
{
    if (m_disposed || m_starting)
        co_return;
    m_starting = true;
    try {
        m_store->open();
    } catch (...) {
        // Without the reset a single failed open would block later starts for good.
        m_starting = false;
        throw;
    }
    // send and sendFile call start for the jobs they store, so the timer is created once and then
    // kept until dispose.
    if (!m_hasWakeTimer) {
        m_wakeTimer = m_clock.periodic(m_options.wakeInterval, [this] { wake(); });
        m_hasWakeTimer = true;
    }
    wake();
    m_starting = false;
}

void ReliableSendCoordinator::wake()
{
    if (m_disposed || !hasSignedInAccount())
        return;
    // The pass may have read its batch before the new job was stored. The flag makes it start
    // another pass at its end, so that the job need not wait for the timer.
    if (m_filling) {
        m_wakeAgain = true;
        return;
    }
    runDetached(QStringLiteral("reliable_send_pass_failed"), fillAvailableSlots());
}

QCoro::Task<void> ReliableSendCoordinator::fillAvailableSlots()
{
    if (m_filling || m_disposed)
        co_return;
    // Set before the first wait, so two passes cannot read the same pending rows. A wake that came
    // earlier is covered by the read still to come, hence the cleared flag.
    m_filling = true;
    m_wakeAgain = false;
    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr failure;
    try {
        if (m_inFlight.size() < kMaxInFlight) {
            const QList<ReliableOutboxJob> jobs =
                co_await m_store->dueJobs(m_api->accountCacheId(), nowMs(), m_api->baseUrl());
            if (!alive)
                co_return;
            for (const ReliableOutboxJob &job : jobs) {
                if (m_disposed || m_inFlight.size() >= kMaxInFlight)
                    break;
                const bool file = job.kind == ReliableOutboxKind::file;
                // A file waiting for the file slot stays pending for a later pass.
                if (m_inFlight.contains(job.eventId) || (file && m_filesInFlight >= kMaxFilesInFlight))
                    continue;
                // Written before the delivery starts, so that an ended process leaves the row in
                // sending, from where the next open returns it to pending.
                m_store->markSending(job.eventId);
                // Entered before process is started, since it may run to its end at once and
                // remove the id. The set also blocks a second parallel delivery when enqueue puts
                // a row back to pending while it is being sent.
                m_inFlight.insert(job.eventId);
                if (file)
                    ++m_filesInFlight;
                runDetached(QStringLiteral("reliable_send_delivery_failed"), process(job));
                if (!alive)
                    co_return;
            }
        }
    } catch (...) {
        // Held back until m_filling is cleared; thrown from here it would leave the flag set, so
        // no later pass could run and dispose would wait without end.
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    m_filling = false;
    // A dispose waiting for the pass may end here, and its owner destroy us.
    notifyIdle();
    if (!alive)
        co_return;
    if (m_wakeAgain)
        wake();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<Json> ReliableSendCoordinator::commandStep(ReliableOutboxJob job)
{
    const std::optional<Json> payload = json::parse(job.payload);
    if (!payload || !payload->is_object())
        throw FormatError(QStringLiteral("invalid command outbox payload"));
    const QString command = json::textForm(*payload, "command");
    const QString params = json::presentTextForm(*payload, "params").value_or(QStringLiteral("{}"));
    // attemptCount holds failed attempts, so the first delivery goes out as attempt 1 and the one
    // after two failures as attempt 3.
    const Json response =
        co_await m_api->sendCommand(job.sessionId, command, params, job.eventId, job.attemptCount + 1);
    // Both the success flag and a command id are required. The FormatError counts as permanent in
    // isPermanent, so such an answer is not retried.
    if (json::boolean(response, "success") != true || json::textForm(response, "command_id").trimmed().isEmpty())
        throw FormatError(QStringLiteral("server did not commit the command"));
    co_return response;
}

QCoro::Task<Json> ReliableSendCoordinator::fileStep(ReliableOutboxJob job)
{
    const LifetimeToken alive = m_lifetime.token();
    // The copy is read afresh: what goes out must be what was queued.
    std::function<bool()> verify = [path = job.stagedPath, size = job.byteSize, sha = job.fileSha256] {
        // Works on captured copies and not on this, because it runs on another thread and the
        // coordinator may be destroyed meanwhile.
        return stagedFileMatches(path, size, sha);
    };
    const bool unchanged = co_await runOnWorkerThread<bool>(std::move(verify));
    // A Json must be returned, so the end is told by an exception; process checks its own token
    // first and drops it unrecorded.
    if (!alive)
        throw StateError(QStringLiteral("The reliable sender was destroyed"));
    if (!unchanged)
        throw FileSystemError(kStagedChanged, job.stagedPath);

    const std::optional<Json> payload = json::parse(job.payload);
    if (!payload)
        throw FormatError(QStringLiteral("invalid file outbox payload"));
    QStringList skillIds;
    if (const Json *list = payload->is_object() ? json::member(*payload, "skill_ids") : nullptr;
        list && list->is_array()) {
        for (const Json &entry : *list) {
            const QString id = json::asTextForm(entry).value_or(QString()).trimmed();
            if (!id.isEmpty())
                skillIds << id;
        }
    }
    const Json response = co_await m_api->uploadFilePath(job.sessionId, job.stagedPath, job.fileName, job.sender,
                                                         job.caption, job.eventId, skillIds);
    const QString sha = json::textForm(response, "sha256").trimmed();
    // The digest in the answer is optional, but one that is present must equal the queued one
    // exactly.
    if (json::boolean(response, "success") != true || (!sha.isEmpty() && sha != job.fileSha256))
        throw FormatError(QStringLiteral("server did not commit the verified file"));
    co_return response;
}

QCoro::Task<void> ReliableSendCoordinator::process(ReliableOutboxJob job)
{
    const LifetimeToken alive = m_lifetime.token();
    const bool file = job.kind == ReliableOutboxKind::file;
    std::optional<Json> response;
    std::exception_ptr failure;
    try {
        if (file)
            response = co_await fileStep(job);
        else
            response = co_await commandStep(job);
    } catch (...) {
        failure = std::current_exception();
    }
    // The row stays in sending and is returned to pending by the next open of the outbox.
    if (!alive)
        co_return;

    const bool permanent = failure && isPermanent(failure);
    // A store error is kept until the end, so that the slot below is freed and the sender goes on.
    std::exception_ptr bookkeeping;
    try {
        if (!failure) {
            // The row goes first: if the process ends in between, the copy has no owner and the
            // sweep deletes it. The other way round a row would remain whose file is missing, and
            // its next attempt would fail for good.
            m_store->removeCommitted(job.eventId);
            if (file)
                removeFileIfPresent(job.stagedPath);
        } else if (permanent) {
            m_store->markPermanentFailure(job.eventId, errorTextForm(failure));
        } else {
            const qint64 next = nowMs() + retryDelay(job.attemptCount).count();
            m_store->scheduleRetry(job.eventId, errorTextForm(failure), next);
        }
    } catch (...) {
        bookkeeping = std::current_exception();
    }

    // Freed before the callbacks, so that one which sends again finds the slot open.
    m_inFlight.remove(job.eventId);
    if (file)
        --m_filesInFlight;
    // A retried job keeps its callbacks for the attempt that ends it.
    if (!bookkeeping && (!failure || permanent)) {
        // Taken out before the call, so a callback may queue the same id anew without its fresh
        // registration being lost. The local copy outlives a coordinator destroyed inside the
        // callback.
        const Callbacks callbacks = m_callbacks.take(job.eventId);
        if (!failure && callbacks.success)
            callbacks.success(*response);
        else if (failure && callbacks.failure)
            callbacks.failure(failure);
        if (!alive)
            co_return;
    }
    notifyIdle();
    if (!alive)
        co_return;
    wake();
    if (bookkeeping)
        std::rethrow_exception(bookkeeping);
}

QCoro::Task<void> ReliableSendCoordinator::send(SendTask task)
{
    const QString eventId = task.clientMessageId;
    const auto onFailed = task.onFailed;
    Callbacks callbacks;
    callbacks.success = [onCommitted = task.onCommitted](const Json &response) {
        if (onCommitted)
            onCommitted(json::textForm(response, "command_id"), json::boolean(response, "deduplicated") == true);
    };
    callbacks.failure = onFailed;
    // Registered before the row exists, as a pass may pick the job up and finish it before the
    // enqueue resumes here.
    m_callbacks.insert(eventId, std::move(callbacks));

    const LifetimeToken alive = m_lifetime.token();
    std::exception_ptr failure;
    try {
        co_await m_store->enqueueCommand(m_api->accountCacheId(), task.commandName, eventId, task.paramsJson,
                                         m_api->baseUrl(), task.sessionId);
        if (!alive)
            co_return;
        co_await start();
        if (!alive)
            co_return;
        wake();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (alive)
        m_callbacks.remove(eventId);
    // onFailed was copied to a local, so it can report the failure even when the coordinator has
    // been destroyed.
    if (onFailed)
        onFailed(failure);
}

QCoro::Task<void> ReliableSendCoordinator::sendFile(FileSendTask task)
{
    const QString eventId = task.uploadId;
    const auto onFailed = task.onFailed;
    Callbacks callbacks;
    callbacks.success = task.onSuccess;
    callbacks.failure = onFailed;
    m_callbacks.insert(eventId, std::move(callbacks));

    const LifetimeToken alive = m_lifetime.token();
    QString stagedPath;
    bool stagedHere = false;
    std::exception_ptr failure;
    try {
        stagedPath = m_store->createStagedFilePath(eventId, task.fileName);
        // Asked before staging, since afterwards the file exists in either case and its origin
        // could not be told.
        stagedHere = !QFileInfo::exists(stagedPath);
        std::function<StagedCopy()> stage = [source = task.sourcePath, stagedPath] {
            return stageFile(source, stagedPath);
        };
        const StagedCopy staged = co_await runOnWorkerThread<StagedCopy>(std::move(stage));
        if (!alive)
            co_return;
        // Length and digest come from the staged copy, not the source, so later changes to the
        // source do not affect the upload.
        co_await m_store->enqueueFile(m_api->accountCacheId(), staged.length, eventId, task.fileName, staged.sha256,
                                      m_api->baseUrl(), task.sessionId, stagedPath);
        if (!alive)
            co_return;
        co_await start();
        if (!alive)
            co_return;
        wake();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (alive)
        m_callbacks.remove(eventId);
    // A copy that was there before belongs to the job already queued under
    // this upload id, which still needs it.
    if (stagedHere)
        removeFileIfPresent(stagedPath);
    if (onFailed)
        onFailed(failure);
}

QCoro::Task<void> ReliableSendCoordinator::dispose()
{
    // From here wake and fillAvailableSlots return at once, so what remains is to wait for the
    // work already started.
    m_disposed = true;
    // The timer's callback captures this and must not fire once the object is gone.
    m_wakeTimer.cancel();
    m_wakeTimer = ClockTimer();
    m_hasWakeTimer = false;
    const LifetimeToken alive = m_lifetime.token();
    while (m_filling || !m_inFlight.isEmpty()) {
        const Completer<void> idle;
        m_idleWaiters.append(idle);
        co_await idle;
        if (!alive)
            co_return;
    }
    // Closed last: a delivery that recorded its outcome afterwards would open the file again.
    m_store->close();
}
