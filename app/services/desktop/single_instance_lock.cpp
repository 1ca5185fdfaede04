/*
 * Picks folders private to the user and takes a per-port file lock in the first usable one, which
 * decides whether this start is the running instance. A caller gets the candidates first and
 * passes them to acquireFirst, which tries acquire on each. Failures are not thrown: the returned
 * object carries an outcome and, when unavailable, an error text.
 */
#include "services/desktop/single_instance_lock.h"

#include "core/path_style.h"
#include "platform/private_temp_folder.h"
#include "platform/user_only_folder.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

QStringList SingleInstanceLock::candidateFolders(const EnvironmentMap &environment, QStringList *refused)
{
    QStringList folders;
    const std::optional<QString> runtime =
        nonBlankEnvironmentValue(environment, QStringLiteral("XDG_RUNTIME_DIR"), hostPathStyle());
    if (runtime) {
        const QString folder = QDir::cleanPath(*runtime);
        // A relative path would depend on the working folder, so two starts could look in
        // different places; it is refused without being checked.
        const std::error_code error =
            QDir::isAbsolutePath(folder) ? checkUserOnlyFolder(folder.toStdString())
                                         : std::make_error_code(std::errc::invalid_argument);
        if (!error)
            folders << folder;
        else if (refused)
            *refused << folder + QStringLiteral(": ") + QString::fromStdString(error.message());
    }
    // Prepared even when the runtime folder was accepted, so that acquireFirst has a second choice
    // if locking fails there.
    const PrivateTempFolder temp =
        preparePrivateTempFolder(QDir::tempPath().toStdString(), std::string("tovira-runtime"));
    const QString tempFolder = QString::fromStdString(temp.path.string());
    // A folder someone else made first is no place for the lock.
    if (!temp.error)
        folders << tempFolder;
    else if (refused)
        *refused << tempFolder + QStringLiteral(": ") + QString::fromStdString(temp.error.message());
    return folders;
}

// Port 8080 gives "tovira-instance-8080.lock", so instances on different ports do not exclude each
// other.
QString SingleInstanceLock::fileName(quint16 port)
{
    return QStringLiteral("tovira-instance-%1.lock").arg(port);
}

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquire(const QString &folder, quint16 port)
{
    // A new object starts as unavailable, so the failure paths below set only the error.
    std::unique_ptr<SingleInstanceLock> lock(new SingleInstanceLock);
    lock->m_folder = folder;
    const QString path = QDir(folder).filePath(fileName(port));
    if (!QFileInfo(folder).isDir()) {
        lock->m_error = QStringLiteral("no runtime folder at ") + folder;
        return lock;
    }
    ExclusiveFileLock file = ExclusiveFileLock::acquire(path.toStdString());
    switch (file.state()) {
    case ExclusiveFileLock::State::held:
        lock->m_outcome = Outcome::acquired;
        // The returned object now owns the file lock; the caller must keep it for as long as the
        // instance runs.
        lock->m_lock.emplace(std::move(file));
        return lock;
    case ExclusiveFileLock::State::heldElsewhere:
        lock->m_outcome = Outcome::heldByAnother;
        return lock;
    case ExclusiveFileLock::State::failed:
        lock->m_error = QStringLiteral("cannot lock ") + path + QStringLiteral(": ")
                        + QString::fromStdString(file.error().message());
        return lock;
    }
    return lock;
}

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquireFirst(const QStringList &folders, quint16 port)
{
    QStringList errors;
    for (const QString &folder : folders) {
        std::unique_ptr<SingleInstanceLock> lock = acquire(folder, port);
        // A lock held by another start ends the search as well. Going on to the next folder could
        // succeed there and let a second instance run.
        if (lock->outcome() != Outcome::unavailable)
            return lock;
        errors << lock->error();
    }
    std::unique_ptr<SingleInstanceLock> none(new SingleInstanceLock);
    // With no folders to try there are no reasons to join, so a fixed text keeps the error from
    // being empty.
    none->m_error = errors.isEmpty() ? QStringLiteral("no private runtime folder") : errors.join(QStringLiteral("; "));
    return none;
}

SingleInstanceLock::~SingleInstanceLock() = default;
