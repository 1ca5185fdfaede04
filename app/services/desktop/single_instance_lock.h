#pragma once

#include "core/environment.h"
#include "platform/exclusive_file_lock.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>
#include <optional>

// The lock behind the one-instance rule: "tovira-instance-<port>.lock" in
// the user's own runtime folder, held by the running instance for its whole
// life and dropped by the system when it ends, however it ends. So the rule
// holds whatever happens to the endpoint's port (another user's program on
// it, a listener that never answers). The holder writes a secret key into
// the file; its endpoint proves with that key that an answer is its own,
// and only this user can read it.
class SingleInstanceLock {
public:
    enum class Outcome {
        acquired,
        // This user's program runs already.
        heldByAnother,
        // The folder or the file cannot be used (see error()).
        unavailable,
    };

    // XDG_RUNTIME_DIR when the environment names an existing folder; else a
    // folder of the user's own under the temporary location (none when that
    // cannot be had: another user made it first).
    static QString defaultFolder(const EnvironmentMap &environment);
    static QString fileName(quint16 port);

    // Takes the lock of the port's endpoint without waiting.
    static std::unique_ptr<SingleInstanceLock> acquire(const QString &folder, quint16 port);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock &) = delete;
    SingleInstanceLock &operator=(const SingleInstanceLock &) = delete;

    Outcome outcome() const { return m_outcome; }
    QString error() const { return m_error; }
    // The running instance's key: this process's own when it holds the lock,
    // the holder's as read from the file when another does (empty when the
    // holder has not written it yet, or it cannot be read).
    const QByteArray &key() const { return m_key; }

private:
    SingleInstanceLock() = default;

    Outcome m_outcome = Outcome::unavailable;
    QString m_error;
    QByteArray m_key;
    std::optional<ExclusiveFileLock> m_lock;
};
