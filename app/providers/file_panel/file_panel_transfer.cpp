/*
 * Creates files exclusively and fills them in steps, so that a target appears complete or not at
 * all. A download first reserves a free name, then writes to a part file that commit() renames
 * over the target. A local upload instead copies straight into a new file and removes it on
 * failure. Failures leave as FileSystemError with the path in native form where there is one.
 */
#include "providers/file_panel/file_panel_transfer.h"

#include "core/completer.h"
#include "core/errors.h"
#include "services/workspace/workspace_file_rules.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTimer>

#include <filesystem>
#include <system_error>

namespace {

// Gives the loop a turn, so that a long copy leaves the window alive.
QCoro::Task<void> nextFilePanelLoopTurn()
{
    // A zero timer fires only when control is back in the event loop, so waiting events are
    // handled before the copy goes on.
    const Completer<void> turn;
    QTimer::singleShot(0, [turn] { turn.complete(); });
    co_await turn;
}

FileSystemError filePanelFileFailure(const QString &what, const QFile &file)
{
    return FileSystemError(what + QDir::toNativeSeparators(file.fileName()) + QStringLiteral(": ") + file.errorString(),
                           file.fileName());
}

// Bounds the loop, since an ask that keeps giving a taken name would otherwise never end.
constexpr int kMaxReserveTries = 20;

} // namespace

std::optional<QString> reserveFilePanelTarget(const std::function<std::optional<QString>()> &ask)
{
    for (int tries = 0; tries < kMaxReserveTries; ++tries) {
        const std::optional<QString> path = ask();
        if (!path || path->trimmed().isEmpty())
            return std::nullopt;
        QFile file(*path);
        // NewOnly checks and creates in one step: a file that appeared after the ask makes the
        // open fail instead of being truncated.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return path;
        // Nothing is at the path, so no other file took the name; the folder itself refuses, and
        // asking again would not help.
        if (!workspaceEntryExists(*path))
            throw filePanelFileFailure(QStringLiteral("Cannot create "), file);
    }
    throw FileSystemError(QStringLiteral("No free file name in the download folder"), QString());
}

FilePanelPartFile::FilePanelPartFile(QString target)
    : m_target(std::move(target))
    , m_file(m_target + QStringLiteral(".part"))
{
    if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return;
    // Left by a download that never ended; unlinking never follows a link.
    if (workspaceEntryExists(m_file.fileName()) && !QFileInfo(m_file.fileName()).isDir())
        QFile::remove(m_file.fileName());
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw filePanelFileFailure(QStringLiteral("Cannot create "), m_file);
}

FilePanelPartFile::~FilePanelPartFile()
{
    if (m_committed)
        return;
    // Closed before the removal because Windows does not delete a file that is still open.
    m_file.close();
    QFile::remove(m_file.fileName());
}

void FilePanelPartFile::commit()
{
    // close() returns no result, so the flush is the last place to notice a full disk before the
    // target is replaced. A part file already closed for another writer skips it.
    if (m_file.isOpen() && !m_file.flush())
        throw filePanelFileFailure(QStringLiteral("Cannot write "), m_file);
    m_file.close();
    std::error_code error;
    // Replaces the target in one step, also on Windows.
    std::filesystem::rename(std::filesystem::path(m_file.fileName().toStdU16String()),
                            std::filesystem::path(m_target.toStdU16String()), error);
    if (error)
        throw FileSystemError(QStringLiteral("Cannot rename ") + QDir::toNativeSeparators(m_file.fileName()) + QStringLiteral(": ")
                                  + QString::fromStdString(error.message()),
                              m_target);
    // Set only after the rename worked, so a throw above leaves the destructor to remove the part
    // file.
    m_committed = true;
}

QCoro::Task<qint64> copyFileInSteps(QString source, QFile *sink, FilePanelProgress onProgress)
{
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        throw filePanelFileFailure(QStringLiteral("Cannot read "), input);
    const qint64 total = input.size();
    if (onProgress && total > 0)
        onProgress(0, total);
    qint64 copied = 0;
    for (;;) {
        // A file of 2.5 MiB takes three steps of 1, 1 and 0.5 MiB, then an empty read ends the
        // loop. An empty read also follows an error, which is why error() is asked before
        // stopping.
        const QByteArray chunk = input.read(kFilePanelCopyChunk);
        if (chunk.isEmpty()) {
            if (input.error() != QFileDevice::NoError)
                throw filePanelFileFailure(QStringLiteral("Cannot read "), input);
            break;
        }
        if (sink->write(chunk) != chunk.size())
            throw filePanelFileFailure(QStringLiteral("Cannot write "), *sink);
        copied += chunk.size();
        if (onProgress)
            onProgress(copied, total);
        co_await nextFilePanelLoopTurn();
    }
    if (!sink->flush())
        throw filePanelFileFailure(QStringLiteral("Cannot write "), *sink);
    co_return copied;
}

QCoro::Task<bool> copyIntoNewFile(QString source, QString target)
{
    QFile output(target);
    // O_CREAT with O_EXCL neither follows nor replaces a link at the name.
    if (!output.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        if (workspaceEntryExists(target))
            co_return false;
        throw filePanelFileFailure(QStringLiteral("Cannot create "), output);
    }
    bool copied = false;
    try {
        const FilePanelProgress silent;
        QCoro::Task<qint64> copying = copyFileInSteps(source, &output, silent);
        co_await std::move(copying);
        output.close();
        copied = true;
    } catch (...) {
        // The output is closed before it is removed, and the exception goes on to the caller after
        // the clean-up.
        output.close();
        QFile::remove(target);
        throw;
    }
    co_return copied;
}
