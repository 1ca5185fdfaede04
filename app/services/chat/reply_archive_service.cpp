/*
 * Writes an agent's final reply into a numbered Markdown file, one per turn, and finds turns that
 * already have theirs. archive() picks the folder and queues the work on the chain that the shared
 * ReplyArchiveFolders keeps for it; archiveLocked() then filters the text, looks the turn up by
 * token, takes the next number and writes. The index it consults is built by loadState() from file
 * names on the first write to a folder and kept in memory from then on. The file names are
 * therefore the only lasting record, and the code that builds them must agree with the pattern
 * that reads them.
 */
#include "services/chat/reply_archive_service.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/folders.h"
#include "core/sha256.h"
#include "models/safe_relative_path.h"
#include "services/chat/reply_body_filter.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <filesystem>
#include <system_error>

namespace {

constexpr qint64 kRangeSize = 100;
// Must equal the {24} in loadState()'s pattern; otherwise files from earlier runs go unrecognised,
// their turns are archived again and numbering restarts at 1.
constexpr qsizetype kTurnTokenLength = 24;

// Links are not listed, because symlink_status() looks at the link itself. An entry whose status
// cannot be read is skipped, while a failure to open or advance the walk ends the loop and raises.
QStringList listFilesRecursively(const QString &folder)
{
    namespace fs = std::filesystem;
    QStringList files;
    std::error_code error;
    const fs::path root(folder.toStdU16String());
    fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
    const fs::recursive_directory_iterator end;
    for (; !error && it != end; it.increment(error)) {
        std::error_code statusError;
        if (it->symlink_status(statusError).type() == fs::file_type::regular && !statusError)
            files << QString::fromStdU16String(it->path().u16string());
    }
    // A partial list must not pass for a full one: missing names would lower the next number and
    // let archived turns be written twice.
    if (error)
        throw FileSystemError(QStringLiteral("Cannot list ") + folder + QStringLiteral(": ")
                                  + QString::fromStdString(error.message()),
                              folder);
    return files;
}

QString twoDigitField(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

ReplyArchiveFolders::ReplyArchiveFolders(Clock &clock, ListFiles listFiles)
    : m_clock(clock)
    , m_listFiles(listFiles ? std::move(listFiles) : ListFiles(listFilesRecursively))
{
}

ReplyArchiveFolders::~ReplyArchiveFolders() = default;

ReplyArchiveService::ReplyArchiveService(QString root, ReplyArchiveFolders &folders)
    : m_root(std::move(root))
    , m_folders(folders)
{
}

QString ReplyArchiveService::sessionRoot(const QString &dataDir, const QString &sessionId)
{
    return QDir(dataDir).filePath(QStringLiteral("sessions/") + pathSegmentForId(sessionId));
}

QString ReplyArchiveService::archiveRoot() const
{
    return QDir::cleanPath(QFileInfo(QDir(m_root).filePath(QStringLiteral("data/replies"))).absoluteFilePath());
}

QString ReplyArchiveService::turnToken(const QString &sessionId, const QString &turnId)
{
    // The NUL keeps the two ids apart: without it "ab" + "c" and "a" + "bc" would give the same
    // token.
    return sha256Hex((sessionId + QChar(u'\0') + turnId).toUtf8()).left(kTurnTokenLength);
}

QString ReplyArchiveService::timestamp(const DateTime &time)
{
    // 5 March 2024, 07:08:09.004 local time becomes "20240305_070809_004". The zero-padding gives
    // the fixed widths that loadState()'s pattern expects.
    const DateTime::Fields f = time.toLocal().fields();
    return QStringLiteral("%1%2%3_%4%5%6_%7")
        .arg(f.year, 4, 10, QLatin1Char('0'))
        .arg(twoDigitField(f.month), twoDigitField(f.day), twoDigitField(f.hour), twoDigitField(f.minute), twoDigitField(f.second))
        .arg(f.millisecond, 3, 10, QLatin1Char('0'));
}

QString ReplyArchiveService::sequenceLabel(qint64 sequence)
{
    return QStringLiteral("%1").arg(sequence, 6, 10, QLatin1Char('0'));
}

QCoro::Task<std::optional<ReplyArchiveRecord>> ReplyArchiveService::archive(ReplyArchiveEntry entry)
{
    if (m_root.trimmed().isEmpty())
        co_return std::nullopt;
    // This path is the key of both the write chain and the loaded index, so services on the same
    // folder must arrive at the same string.
    const QString folder = archiveRoot();
    // The chain and the state belong to the folders object, which outlives
    // the service: a queued write does not need the service any more.
    ReplyArchiveFolders *folders = &m_folders;
    std::function<QCoro::Task<std::optional<ReplyArchiveRecord>>()> write =
        [folders, folder, entry]() -> QCoro::Task<std::optional<ReplyArchiveRecord>> {
        // archiveLocked() never suspends, so the lookup, the numbering and the write of one entry
        // are not interleaved with another coroutine on this thread.
        co_return archiveLocked(*folders, folder, entry);
    };
    co_return co_await folders->m_writeQueues.run(folder, std::move(write));
}

// Runs in the folder's turn on the write chain. Blank ids and replies that filter to nothing leave
// before the first makeFolder(), so they create nothing on disk.
std::optional<ReplyArchiveRecord> ReplyArchiveService::archiveLocked(ReplyArchiveFolders &folders,
                                                                     const QString &folder,
                                                                     const ReplyArchiveEntry &entry)
{
    const QString sessionId = entry.sessionId.trimmed();
    const QString turnId = entry.turnId.trimmed();
    if (sessionId.isEmpty() || turnId.isEmpty())
        return std::nullopt;
    const QString body = ReplyBodyFilter::filter(entry.text);
    if (body.isEmpty())
        return std::nullopt;
    makeFolder(folder);

    std::shared_ptr<ReplyArchiveFolders::ArchiveState> state = folders.m_states.value(folder);
    if (!state) {
        state = std::make_shared<ReplyArchiveFolders::ArchiveState>(loadState(folders, folder));
        folders.m_states.insert(folder, state);
    }

    const QString token = turnToken(sessionId, turnId);
    // An index entry counts only while its file exists; a turn whose file was removed is written
    // again under a new number.
    if (const auto found = state->files.constFind(token);
        found != state->files.cend() && QFileInfo::exists(found->path))
        return ReplyArchiveRecord{};
    state->files.remove(token);
    // The number is spent before the write. If writing 7 fails, the next attempt in this process
    // takes 8, leaving a gap.
    const qint64 sequence = state->nextSequence++;

    // Integer division finds the range: 100 gives 99 / 100 * 100 + 1 = 1, so "000001-000100"; 101
    // gives 101, so "000101-000200".
    const qint64 first = (sequence - 1) / kRangeSize * kRangeSize + 1;
    const QString range = QDir(folder).filePath(sequenceLabel(first) + QLatin1Char('-')
                                                + sequenceLabel(first + kRangeSize - 1));
    makeFolder(range);
    const QString path = QDir(range).filePath(sequenceLabel(sequence) + QLatin1Char('_') + timestamp(entry.createdAt)
                                              + QLatin1Char('_') + token + QStringLiteral(".md"));
    // Another process may write into the same folder: its temporary names
    // carry its own process id.
    const QString temporary = path + QLatin1Char('.') + QString::number(QCoreApplication::applicationPid())
                              + QLatin1Char('_')
                              + QString::number(folders.m_clock.now().microsecondsSinceEpoch())
                              + QStringLiteral(".tmp");
    const QByteArray content = (body + QLatin1Char('\n')).toUtf8();
    // The final name appears only once the content is complete. NewOnly refuses an existing
    // temporary file, QFile::rename() refuses an existing target, and a leftover ".tmp" does not
    // match loadState()'s pattern.
    QFile file(temporary);
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::NewOnly) && file.write(content) == content.size()
                         && file.flush();
    file.close();
    if (!written || !QFile::rename(temporary, path)) {
        QFile::remove(temporary);
        throw FileSystemError(QStringLiteral("Cannot write the reply archive file ") + path, path);
    }
    // Indexed only after the rename, so a turn whose write failed can be tried again.
    state->files.insert(token, {path, sequence});
    return ReplyArchiveRecord{};
}

// Rebuilds the index from names alone, without opening files or checking which range folder they
// lie in. A missing folder gives an empty index that starts at 1.
ReplyArchiveFolders::ArchiveState ReplyArchiveService::loadState(ReplyArchiveFolders &folders, const QString &folder)
{
    ReplyArchiveFolders::ArchiveState state;
    if (!QFileInfo(folder).isDir())
        return state;
    static const QRegularExpression pattern(QStringLiteral("^(\\d{6})_\\d{8}_\\d{6}_\\d{3}_([0-9a-f]{24})\\.md$"));
    qint64 highest = 0;
    for (const QString &path : folders.m_listFiles(folder)) {
        const QRegularExpressionMatch match = pattern.match(QFileInfo(path).fileName());
        if (!match.hasMatch())
            continue;
        const qint64 sequence = match.captured(1).toLongLong();
        if (sequence <= 0)
            continue;
        // If two files carry the same token, the first one listed is kept, but both numbers count
        // towards the highest.
        if (!state.files.contains(match.captured(2)))
            state.files.insert(match.captured(2), {path, sequence});
        highest = std::max(highest, sequence);
    }
    // Gaps are not filled: files 1, 2 and 7 make the next number 8.
    state.nextSequence = highest + 1;
    return state;
}
