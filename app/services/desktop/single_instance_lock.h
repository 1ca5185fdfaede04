#pragma once

#include "core/environment.h"
#include "platform/exclusive_file_lock.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

// The lock behind the one-instance rule: "tovira-instance-<port>.lock" in a
// runtime folder of the user's own, held by the running instance for its
// whole life and dropped by the system when it ends, however it ends. Its
// folder also holds the running instance's endpoint (SingleInstanceService),
// which only this user can reach.
class SingleInstanceLock {
public:
    enum class Outcome {
        acquired,
        // This user's program runs already.
        heldByAnother,
        // The folder or the file cannot be used (see error()).
        unavailable,
    };

    // The folders the lock may lie in, best first: XDG_RUNTIME_DIR when the
    // environment names a folder that is this user's alone (owned by the
    // user, open to nobody else); then a folder of the user's own under the
    // temporary location, unless someone else made it first. A folder that
    // fails these checks is never used; `refused` gets why, one line each.
    static QStringList candidateFolders(const EnvironmentMap &environment, QStringList *refused = nullptr);
    static QString fileName(quint16 port);

    // Takes the lock of the port's endpoint in the folder without waiting.
    static std::unique_ptr<SingleInstanceLock> acquire(const QString &folder, quint16 port);
    // The first of the folders where the lock can be had, or is held by
    // another start; unavailable (with every folder's reason) when none.
    static std::unique_ptr<SingleInstanceLock> acquireFirst(const QStringList &folders, quint16 port);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock &) = delete;
    SingleInstanceLock &operator=(const SingleInstanceLock &) = delete;

    Outcome outcome() const { return m_outcome; }
    QString error() const { return m_error; }
    // The folder of the lock (and of the endpoint).
    const QString &folder() const { return m_folder; }

private:
    SingleInstanceLock() = default;

    Outcome m_outcome = Outcome::unavailable;
    QString m_error;
    QString m_folder;
    std::optional<ExclusiveFileLock> m_lock;
};
