#pragma once

#include "core/date_time.h"
#include "core/keyed_serial_chain.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class Clock;

// One final reply of an agent turn.
struct ReplyArchiveEntry {
    QString sessionId;
    QString turnId;
    // The reply as the agent wrote it.
    QString text;
    DateTime createdAt;
};

// The reply is in the archive: written now or found from before.
struct ReplyArchiveRecord {};

// The archives' shared state of the process: one write chain and one loaded
// index per archive folder, keyed by the folder's absolute clean path, so that
// every service writing into a folder takes its turn and its numbers from
// the same place. The composition root holds the one instance; it must
// outlive every service made with it.
class ReplyArchiveFolders {
public:
    // Every file below a folder, recursively, without following links, as
    // absolute paths; raises when the listing fails.
    using ListFiles = std::function<QStringList(const QString &folder)>;

    // The clock names temporary files. The lister is the file system's when
    // none is given.
    explicit ReplyArchiveFolders(Clock &clock, ListFiles listFiles = {});
    ~ReplyArchiveFolders();
    ReplyArchiveFolders(const ReplyArchiveFolders &) = delete;
    ReplyArchiveFolders &operator=(const ReplyArchiveFolders &) = delete;

    struct IndexedArchiveFile {
        QString path;
        qint64 sequence = 0;
    };
    struct ArchiveState {
        qint64 nextSequence = 1;
        // By turn token.
        QHash<QString, IndexedArchiveFile> files;
    };

private:
    friend class ReplyArchiveService;

    Clock &m_clock;
    ListFiles m_listFiles;
    KeyedSerialChain<QString> m_writeQueues;
    // A folder's state once loaded; a failed load leaves no entry, so the
    // next write tries again.
    QHash<QString, std::shared_ptr<ArchiveState>> m_states;
};

// Writes every final reply of a session as a Markdown file under
// "<root>/data/replies": numbered from 1 per folder in range folders of 100
// ("000101-000200"), named "<label>_<yyyyMMdd>_<HHmmss>_<zzz>_<turn token>.md"
// in local time, each turn once. Nothing in the archive is ever rewritten
// or deleted.
class ReplyArchiveService {
public:
    // A blank root disables the service.
    ReplyArchiveService(QString root, ReplyArchiveFolders &folders);

    // "<data folder>/sessions/<session id>", the root of a session's own
    // archive; a session id that is not one safe path segment is replaced by
    // its SHA-256 hex.
    static QString sessionRoot(const QString &dataDir, const QString &sessionId);

    const QString &root() const { return m_root; }
    // The archive folder, absolute and clean.
    QString archiveRoot() const;

    // Archives the reply after the folder's earlier writes. None, with
    // nothing created, for a blank root, a blank session or turn id or a
    // reply that filters to nothing; a record when the turn was archived
    // before. A failed write raises (FileSystemError) and leaves no file.
    QCoro::Task<std::optional<ReplyArchiveRecord>> archive(ReplyArchiveEntry entry);

    // The first 24 hex digits of SHA-256 of "<session id>\0<turn id>".
    static QString turnToken(const QString &sessionId, const QString &turnId);
    // "yyyyMMdd_HHmmss_zzz" of the time in local time.
    static QString timestamp(const DateTime &time);
    // Six digits, zero-padded.
    static QString sequenceLabel(qint64 sequence);

private:
    static std::optional<ReplyArchiveRecord> archiveLocked(ReplyArchiveFolders &folders, const QString &folder,
                                                           const ReplyArchiveEntry &entry);
    static ReplyArchiveFolders::ArchiveState loadState(ReplyArchiveFolders &folders, const QString &folder);

    QString m_root;
    ReplyArchiveFolders &m_folders;
};
