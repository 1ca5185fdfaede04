#include "services/desktop/single_instance_lock.h"

#include "core/path_style.h"
#include "core/secure_random.h"
#include "platform/private_temp_folder.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace {

// 32 random bytes in hex.
constexpr qsizetype kInstanceKeyLength = 64;

bool isInstanceKey(const QByteArray &text)
{
    if (text.size() != kInstanceKeyLength)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

QString SingleInstanceLock::defaultFolder(const EnvironmentMap &environment)
{
    const std::optional<QString> runtime =
        nonBlankEnvironmentValue(environment, QStringLiteral("XDG_RUNTIME_DIR"), hostPathStyle());
    if (runtime && QDir::isAbsolutePath(*runtime) && QFileInfo(*runtime).isDir())
        return QDir::cleanPath(*runtime);
    const PrivateTempFolder folder =
        preparePrivateTempFolder(QDir::tempPath().toStdString(), std::string("tovira-runtime"));
    // A folder someone else made first is no place for the lock: none, and
    // the lock is unavailable.
    if (folder.error)
        return QString();
    return QString::fromStdString(folder.path.string());
}

QString SingleInstanceLock::fileName(quint16 port)
{
    return QStringLiteral("tovira-instance-%1.lock").arg(port);
}

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::acquire(const QString &folder, quint16 port)
{
    std::unique_ptr<SingleInstanceLock> lock(new SingleInstanceLock);
    const QString path = QDir(folder).filePath(fileName(port));
    if (!QFileInfo(folder).isDir()) {
        lock->m_error = QStringLiteral("no runtime folder at ") + folder;
        return lock;
    }
    ExclusiveFileLock file = ExclusiveFileLock::acquire(path.toStdString());
    switch (file.state()) {
    case ExclusiveFileLock::State::held: {
        const QByteArray key = secureRandomBytes(32).toHex();
        if (const std::error_code error = file.replaceContent(std::string_view(key.constData(), size_t(key.size())))) {
            // Held all the same: the rule holds, only the proof is missing.
            lock->m_error = QStringLiteral("cannot write ") + path + QStringLiteral(": ")
                            + QString::fromStdString(error.message());
        } else {
            lock->m_key = key;
        }
        lock->m_outcome = Outcome::acquired;
        lock->m_lock.emplace(std::move(file));
        return lock;
    }
    case ExclusiveFileLock::State::heldElsewhere: {
        lock->m_outcome = Outcome::heldByAnother;
        QFile note(path);
        if (note.open(QIODevice::ReadOnly)) {
            const QByteArray text = note.read(kInstanceKeyLength + 1);
            if (isInstanceKey(text))
                lock->m_key = text;
        }
        return lock;
    }
    case ExclusiveFileLock::State::failed:
        lock->m_error = QStringLiteral("cannot lock ") + path + QStringLiteral(": ")
                        + QString::fromStdString(file.error().message());
        return lock;
    }
    return lock;
}

SingleInstanceLock::~SingleInstanceLock() = default;
