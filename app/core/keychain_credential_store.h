#pragma once

#include "core/credential_store.h"

#include <QtCore/QString>

#include <chrono>
#include <memory>

class Clock;

// What the store asks of the platform keychain: one operation at a time,
// answered whenever the keychain answers, which may be never.
class KeychainBackend {
public:
    struct Answer {
        enum class Kind { done, notFound, failed };
        Kind kind = Kind::done;
        QString text;   // the value that was read
        QString reason; // why it failed
    };

    virtual ~KeychainBackend() = default;
    virtual QCoro::Task<Answer> read(QString service, QString key) = 0;
    virtual QCoro::Task<Answer> write(QString service, QString key, QString value) = 0;
    virtual QCoro::Task<Answer> remove(QString service, QString key) = 0;
};

// The keychain through QtKeychain: the Secret Service (or KWallet) on Linux,
// the Credential Manager on Windows, with the library's plain-text fallback
// off. Its operations may wait forever: on Linux the Secret Service answers
// through GLib's main loop, which a Qt event loop without GLib never runs;
// unlock prompts wait for the user; and QtKeychain runs all jobs of the
// process one at a time, so one stuck job holds up every later one.
std::shared_ptr<KeychainBackend> qtKeychainBackend();

// The platform keychain as the application's credential store. Entries live
// under the service name, one per key. Secrets are never written anywhere
// else. Every operation ends within the answer limit, whatever the keychain
// does.
//
// The store may be destroyed while operations run: they finish on their own
// and touch nothing of the store after they have started.
class KeychainCredentialStore final : public CredentialStore {
public:
    static constexpr std::chrono::milliseconds kDefaultAnswerLimit = std::chrono::seconds(60);

    explicit KeychainCredentialStore(QString service);
    KeychainCredentialStore(QString service, Clock &clock,
                            std::chrono::milliseconds answerLimit = kDefaultAnswerLimit,
                            std::shared_ptr<KeychainBackend> backend = qtKeychainBackend());

    const QString &service() const { return m_service; }

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString m_service;
    Clock &m_clock;
    std::chrono::milliseconds m_answerLimit;
    std::shared_ptr<KeychainBackend> m_backend;
};
