#pragma once

#include "core/credential_store.h"

#include <QtCore/QString>

#include <chrono>

class Clock;

// The platform keychain through QtKeychain: the Secret Service (or KWallet)
// on Linux, the Credential Manager on Windows. Entries live under the
// service name, one per key. Secrets are never written anywhere else: the
// library's plain-text fallback stays off.
//
// Every operation ends within the answer limit. QtKeychain itself may wait
// forever: on Linux the Secret Service answers through GLib's main loop,
// which a Qt event loop without GLib never runs; unlock prompts wait for the
// user; and QtKeychain runs all jobs of the process one at a time, so one
// stuck job holds up every later one.
//
// The store may be destroyed while operations run: they finish on their own
// and touch nothing of the store after they have started.
class KeychainCredentialStore final : public CredentialStore {
public:
    static constexpr std::chrono::milliseconds kDefaultAnswerLimit = std::chrono::seconds(60);

    explicit KeychainCredentialStore(QString service);
    KeychainCredentialStore(QString service, Clock &clock,
                            std::chrono::milliseconds answerLimit = kDefaultAnswerLimit);

    const QString &service() const { return m_service; }

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString m_service;
    Clock &m_clock;
    std::chrono::milliseconds m_answerLimit;
};
