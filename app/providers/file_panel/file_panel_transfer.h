#pragma once

#include <QtCore/QFile>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// How the file panel puts bytes on this disk. Nothing is held whole in
// memory, nothing is written through a link someone placed at a name, and
// a failed transfer leaves no half-written file where the user looks.

// The size of one step of a local copy.
inline constexpr qint64 kFilePanelCopyChunk = qint64(1) << 20;

using FilePanelProgress = std::function<void(qint64 received, qint64 total)>;

// Takes the path the ask gives and creates an empty file there
// exclusively; when something appeared there meanwhile, asks again (the
// ask then gives the next free candidate). None when the ask gives none.
// FileSystemError when no name can be taken.
std::optional<QString> reserveFilePanelTarget(const std::function<std::optional<QString>()> &ask);

// "<target>.part", created exclusively: a stale one left by a crash is
// unlinked first (a link there is removed, never followed). Dropped without
// commit(), it removes the part file.
class FilePanelPartFile {
public:
    // FileSystemError when it cannot be created.
    explicit FilePanelPartFile(QString target);
    ~FilePanelPartFile();
    FilePanelPartFile(const FilePanelPartFile &) = delete;
    FilePanelPartFile &operator=(const FilePanelPartFile &) = delete;

    const QString &target() const { return m_target; }
    QString partPath() const { return m_file.fileName(); }
    QFile &file() { return m_file; }
    // Closes the part file so that another writer may replace it.
    void close() { m_file.close(); }
    // Flushes, closes and renames the part file over the target.
    void commit();

private:
    QString m_target;
    QFile m_file;
    bool m_committed = false;
};

// Copies the source file into the open sink step by step, handing the
// event loop a turn between steps; progress (0, size) first, then after
// every step. Gives the bytes copied. FileSystemError on a read or write
// failure.
QCoro::Task<qint64> copyFileInSteps(QString source, QFile *sink, FilePanelProgress onProgress);

// Copies the source into a new file at the target, created exclusively, so
// that nothing there (a file or a link, dangling or not) is replaced or
// followed. False when something is at the target; on a failure the new
// file is removed and FileSystemError raised.
QCoro::Task<bool> copyIntoNewFile(QString source, QString target);
