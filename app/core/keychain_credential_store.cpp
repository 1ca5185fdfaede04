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

struct Outcome {
    QKeychain::Error error = QKeychain::NoError;
    QString reason;
    QString text;
};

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
QCoro::Task<Outcome> run(JobPtr<J> job)
{
    job->start(); // queued, so the connection below is made before it runs
    co_await qCoro(static_cast<QKeychain::Job *>(job.get()), &QKeychain::Job::finished);
    Outcome outcome;
    outcome.error = job->error();
    if (outcome.error != QKeychain::NoError)
        outcome.reason = describe(*job);
    if constexpr (std::is_same_v<J, QKeychain::ReadPasswordJob>) {
        if (outcome.error == QKeychain::NoError)
            outcome.text = job->textData();
    }
    co_return outcome;
}

// Free functions rather than members: nothing after a suspension may reach
// the store, which may be gone by then.
QCoro::Task<Outcome> finish(Clock &clock, std::chrono::milliseconds limit, QCoro::Task<Outcome> running,
                            QString operation, QString key)
{
    try {
        co_return co_await withTimeout(clock, limit, std::move(running), QString());
    } catch (const TimeoutError &) {
        throw CredentialStoreError::of(operation, key,
                      QStringLiteral("the keychain did not answer within %1 s").arg(double(limit.count()) / 1000.0));
    }
}

QCoro::Task<std::optional<QString>> readEntry(QString service, QString key, Clock &clock,
                                              std::chrono::milliseconds limit)
{
    const QString operation = QStringLiteral("read");
    const Outcome outcome =
        co_await finish(clock, limit, run(makeJob<QKeychain::ReadPasswordJob>(service, key)), operation, key);
    if (outcome.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (outcome.error != QKeychain::NoError)
        throw CredentialStoreError::of(operation, key, outcome.reason);
    co_return outcome.text;
}

QCoro::Task<void> writeEntry(QString service, QString key, QString value, Clock &clock,
                             std::chrono::milliseconds limit)
{
    const QString operation = QStringLiteral("write");
    auto job = makeJob<QKeychain::WritePasswordJob>(service, key);
    job->setTextData(value);
    const Outcome outcome = co_await finish(clock, limit, run(std::move(job)), operation, key);
    if (outcome.error != QKeychain::NoError)
        throw CredentialStoreError::of(operation, key, outcome.reason);
}

QCoro::Task<void> removeEntry(QString service, QString key, Clock &clock, std::chrono::milliseconds limit)
{
    const QString operation = QStringLiteral("delete");
    const Outcome outcome =
        co_await finish(clock, limit, run(makeJob<QKeychain::DeletePasswordJob>(service, key)), operation, key);
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        throw CredentialStoreError::of(operation, key, outcome.reason);
}

} // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service)
    : KeychainCredentialStore(std::move(service), Clock::system())
{
}

KeychainCredentialStore::KeychainCredentialStore(QString service, Clock &clock,
                                                 std::chrono::milliseconds answerLimit)
    : m_service(std::move(service))
    , m_clock(clock)
    , m_answerLimit(answerLimit)
{
}

QCoro::Task<std::optional<QString>> KeychainCredentialStore::read(QString key)
{
    return readEntry(m_service, std::move(key), m_clock, m_answerLimit);
}

QCoro::Task<void> KeychainCredentialStore::write(QString key, QString value)
{
    return writeEntry(m_service, std::move(key), std::move(value), m_clock, m_answerLimit);
}

QCoro::Task<void> KeychainCredentialStore::remove(QString key)
{
    return removeEntry(m_service, std::move(key), m_clock, m_answerLimit);
}
