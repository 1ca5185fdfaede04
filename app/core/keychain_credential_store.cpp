#include "core/keychain_credential_store.h"

#include "core/clock.h"
#include "core/with_timeout.h"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <memory>
#include <type_traits>

namespace {

// Deleted on the event loop, never inside a call of its own: a job still
// runs code of its own after it has emitted finished().
struct JobDeleter {
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};
template<typename J>
using JobPtr = std::unique_ptr<J, JobDeleter>;

template<typename J>
JobPtr<J> makeJob(const QString &service, const QString &key)
{
    JobPtr<J> job(new J(service));
    // The coroutine owns the job; with auto-delete QtKeychain would free it
    // before the result is read.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

using Answer = KeychainBackend::Answer;

QString describe(const QKeychain::Job &job)
{
    if (!job.errorString().isEmpty())
        return job.errorString();
    switch (job.error()) {
    case QKeychain::NoError:
        return QStringLiteral("no error");
    case QKeychain::EntryNotFound:
        return QStringLiteral("entry not found");
    case QKeychain::CouldNotDeleteEntry:
        return QStringLiteral("could not delete the entry");
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("access denied by the user");
    case QKeychain::AccessDenied:
        return QStringLiteral("access denied");
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("no keychain service available");
    case QKeychain::NotImplemented:
        return QStringLiteral("not implemented on this platform");
    case QKeychain::OtherError:
        break;
    }
    return QStringLiteral("unknown error");
}

// Owns the job until it has finished, however long that takes, even when
// nobody waits for it any more: the Secret Service backend keeps a raw
// pointer to the job until its reply arrives, so a job deleted early would
// be written to after it was freed.
template<typename J>
QCoro::Task<Answer> run(JobPtr<J> job)
{
    job->start(); // queued, so the connection below is made before it runs
    co_await qCoro(static_cast<QKeychain::Job *>(job.get()), &QKeychain::Job::finished);
    Answer answer;
    switch (job->error()) {
    case QKeychain::NoError:
        if constexpr (std::is_same_v<J, QKeychain::ReadPasswordJob>)
            answer.text = job->textData();
        break;
    case QKeychain::EntryNotFound:
        answer.kind = Answer::Kind::notFound;
        answer.reason = describe(*job);
        break;
    default:
        answer.kind = Answer::Kind::failed;
        answer.reason = describe(*job);
    }
    co_return answer;
}

class QtKeychainBackend final : public KeychainBackend {
public:
    QCoro::Task<Answer> read(QString service, QString key) override
    {
        return run(makeJob<QKeychain::ReadPasswordJob>(service, key));
    }
    QCoro::Task<Answer> write(QString service, QString key, QString value) override
    {
        auto job = makeJob<QKeychain::WritePasswordJob>(service, key);
        job->setTextData(value);
        return run(std::move(job));
    }
    QCoro::Task<Answer> remove(QString service, QString key) override
    {
        return run(makeJob<QKeychain::DeletePasswordJob>(service, key));
    }
};

// Free functions rather than members: nothing after a suspension may reach
// the store, which may be gone by then. Each operation holds the backend.
QCoro::Task<Answer> finish(Clock &clock, std::chrono::milliseconds limit, QCoro::Task<Answer> running,
                           QString operation, QString key)
{
    try {
        co_return co_await withTimeout(clock, limit, std::move(running), QString());
    } catch (const TimeoutError &) {
        throw CredentialStoreError::of(
            operation, key, QStringLiteral("the keychain did not answer within %1 s").arg(double(limit.count()) / 1000.0));
    }
}

QCoro::Task<std::optional<QString>> readEntry(std::shared_ptr<KeychainBackend> backend, QString service, QString key,
                                              Clock &clock, std::chrono::milliseconds limit)
{
    const QString operation = QStringLiteral("read");
    QCoro::Task<Answer> running = backend->read(service, key);
    const Answer answer = co_await finish(clock, limit, std::move(running), operation, key);
    if (answer.kind == Answer::Kind::notFound)
        co_return std::nullopt;
    if (answer.kind == Answer::Kind::failed)
        throw CredentialStoreError::of(operation, key, answer.reason);
    co_return answer.text;
}

QCoro::Task<void> writeEntry(std::shared_ptr<KeychainBackend> backend, QString service, QString key, QString value,
                             Clock &clock, std::chrono::milliseconds limit)
{
    const QString operation = QStringLiteral("write");
    QCoro::Task<Answer> running = backend->write(service, key, value);
    const Answer answer = co_await finish(clock, limit, std::move(running), operation, key);
    if (answer.kind != Answer::Kind::done)
        throw CredentialStoreError::of(operation, key, answer.reason);
}

QCoro::Task<void> removeEntry(std::shared_ptr<KeychainBackend> backend, QString service, QString key, Clock &clock,
                              std::chrono::milliseconds limit)
{
    const QString operation = QStringLiteral("delete");
    QCoro::Task<Answer> running = backend->remove(service, key);
    const Answer answer = co_await finish(clock, limit, std::move(running), operation, key);
    if (answer.kind == Answer::Kind::failed)
        throw CredentialStoreError::of(operation, key, answer.reason);
}

} // namespace

std::shared_ptr<KeychainBackend> qtKeychainBackend()
{
    return std::make_shared<QtKeychainBackend>();
}

KeychainCredentialStore::KeychainCredentialStore(QString service)
    : KeychainCredentialStore(std::move(service), Clock::system())
{
}

KeychainCredentialStore::KeychainCredentialStore(QString service, Clock &clock, std::chrono::milliseconds answerLimit,
                                                 std::shared_ptr<KeychainBackend> backend)
    : m_service(std::move(service))
    , m_clock(clock)
    , m_answerLimit(answerLimit)
    , m_backend(std::move(backend))
{
}

QCoro::Task<std::optional<QString>> KeychainCredentialStore::read(QString key)
{
    return readEntry(m_backend, m_service, std::move(key), m_clock, m_answerLimit);
}

QCoro::Task<void> KeychainCredentialStore::write(QString key, QString value)
{
    return writeEntry(m_backend, m_service, std::move(key), std::move(value), m_clock, m_answerLimit);
}

QCoro::Task<void> KeychainCredentialStore::remove(QString key)
{
    return removeEntry(m_backend, m_service, std::move(key), m_clock, m_answerLimit);
}
