/*
 * Loads the saved download records, drops those whose file is gone, and removes old files from the
 * markdown cache. init() does the first two at once, then hands the cache folder and a cut-off
 * time to a detached task that walks the folder on a worker thread. A shared completer links that
 * task to whenCacheCleaned(). The walk works on copied values and a static method, so it never
 * touches the service.
 */
#include "services/desktop/download_service.h"

#include "core/clock.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/worker_thread.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>

namespace {

// Gives the initial value of m_cacheCleaned, so that waiting before init() returns at once instead
// of hanging.
Completer<void> completed()
{
    Completer<void> done;
    done.complete();
    return done;
}

// All or nothing: one value that is not a text rejects the whole set, so init() never prunes and
// saves a partly read one.
QMap<QString, QString> decodeRecords(const QString &text)
{
    const auto value = json::parse(text);
    if (!value || !value->is_object())
        throw FormatError(QStringLiteral("download_records is not a JSON object"));
    QMap<QString, QString> records;
    for (const auto &[name, location] : value->items()) {
        const auto path = json::asString(location);
        if (!path)
            throw FormatError(QStringLiteral("download_records holds a value that is not a text"));
        records.insert(QString::fromStdString(name), *path);
    }
    return records;
}

Json encodeRecords(const QMap<QString, QString> &records)
{
    Json object = Json::object();
    for (auto it = records.cbegin(); it != records.cend(); ++it)
        object[json::key(it.key())] = json::fromString(it.value());
    return object;
}

bool locationExists(const QString &location)
{
    // A content address cannot be checked from here; its record goes.
    if (DownloadService::isContentUri(location))
        return false;
    // A folder at the location counts as missing too, and its record is dropped.
    return QFileInfo(location).isFile();
}

// A link or junction is never entered or deleted: its target may lie
// anywhere, and the clean-up must not reach outside the cache.
bool isLink(const QFileInfo &entry)
{
    return entry.isSymLink() || entry.isJunction();
}

// False when the walk has to stop.
bool cleanFolder(const QString &folder, const QString &root, qint64 cutoffMs, int &deleted)
{
    const QDir dir(folder);
    // A false result passes up through each level of the recursion, so one unreadable subfolder
    // ends the whole walk.
    if (!dir.isReadable())
        return false;
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        if (isLink(entry))
            continue;
        if (entry.isDir()) {
            if (!cleanFolder(entry.filePath(), root, cutoffMs, deleted))
                return false;
            continue;
        }
        if (!entry.isFile())
            continue;
        const QDateTime modified = entry.lastModified();
        if (!modified.isValid())
            return false;
        // A file modified exactly at the cut-off stays; one a millisecond older goes on to the
        // path check.
        if (modified.toMSecsSinceEpoch() >= cutoffMs)
            continue;
        // The canonical path is empty when the file no longer exists, for example when something
        // else deleted it after the listing.
        const QString real = entry.canonicalFilePath();
        if (real.isEmpty())
            return false;
        // The added slash makes the comparison end at a folder boundary: with root /d/md_cache,
        // the path /d/md_cache2/a.md does not match.
        if (!real.startsWith(root + QLatin1Char('/')))
            continue;
        if (!QFile::remove(entry.filePath()))
            return false;
        ++deleted;
    }
    return true;
}

// Completes `cleaned` in every case and then passes a failure on, to be
// recorded: the clean-up is housekeeping, and the next start tries again.
QCoro::Task<void> runCleanup(QString folder, DateTime cutoff, Completer<void> cleaned)
{
    // Captures copies rather than the service, which may be destroyed while the worker is still
    // running.
    std::function<int()> work = [folder, cutoff] { return DownloadService::cleanMarkdownCache(folder, cutoff); };
    std::exception_ptr failure;
    try {
        co_await runOnWorkerThread<int>(std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    // Must come before the rethrow, which leaves the coroutine; a waiter would otherwise never
    // resume.
    cleaned.complete();
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace

DownloadService::DownloadService(PreferenceStore &preferences, Clock &clock, AgentDiagnosticLogService &diagnosticLog,
                                 QString documentsFolder)
    : m_preferences(preferences)
    , m_clock(clock)
    , m_diagnosticLog(diagnosticLog)
    , m_documentsFolder(documentsFolder.isEmpty()
                            ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                            : std::move(documentsFolder))
    , m_cacheCleaned(completed())
{
}

DownloadService::~DownloadService() = default;

bool DownloadService::isContentUri(const QString &location)
{
    return location.startsWith(QLatin1String("content://"));
}

QString DownloadService::markdownCacheFolder(const QString &documentsFolder)
{
    return documentsFolder + QStringLiteral("/Kelvra/md_cache");
}

QCoro::Task<void> DownloadService::init()
{
    if (m_initialized)
        co_return;
    const QString key = QString::fromLatin1(kRecordsKey);
    QMap<QString, QString> records;
    if (m_preferences.contains(key)) {
        const auto text = m_preferences.string(key);
        if (!text)
            throw FormatError(QStringLiteral("download_records is not a JSON object"));
        records = decodeRecords(*text);
    }
    bool removed = false;
    // erase() returns the next valid iterator, so the loop advances by itself only for records it
    // keeps.
    for (auto it = records.begin(); it != records.end();) {
        if (locationExists(it.value())) {
            ++it;
        } else {
            it = records.erase(it);
            removed = true;
        }
    }
    // Writes only when something was pruned. Members are assigned after this point, so a failed
    // save leaves the service uninitialised and a later init() starts over.
    if (removed && !m_preferences.setString(key, json::dumpText(encodeRecords(records))))
        throw StateError(QStringLiteral("download_records could not be saved"));
    m_records = std::move(records);
    m_initialized = true;

    const QString folder = markdownCacheFolder(m_documentsFolder);
    // Seven days of 24 hours, so files last modified 168 hours ago or less are kept.
    const DateTime cutoff = m_clock.now().minus(std::chrono::hours(24 * kCacheRetentionDays));
    const Completer<void> cleaned;
    m_cacheCleaned = cleaned;
    startDetached(m_diagnosticLog, m_lifetime.token(), QStringLiteral("downloads"),
                  QStringLiteral("markdown_cache_cleanup_failed"), runCleanup(folder, cutoff, cleaned));
}

QCoro::Task<void> DownloadService::whenCacheCleaned() const
{
    // The copy in the coroutine's own frame lets the wait go on without reading the member again.
    const Completer<void> cleaned = m_cacheCleaned;
    co_await cleaned;
}

int DownloadService::cleanMarkdownCache(const QString &cacheFolder, const DateTime &cutoff)
{
    const QFileInfo folder(cacheFolder);
    if (!folder.isDir())
        return 0;
    // The walk starts from the canonical path because each file's canonical path is compared with
    // it; a link in the given path would otherwise make the prefixes differ.
    const QString root = folder.canonicalFilePath();
    if (root.isEmpty())
        return 0;
    int deleted = 0;
    // The result is ignored on purpose of the contract: after an early stop, `deleted` still holds
    // the files removed so far.
    cleanFolder(root, root, cutoff.millisecondsSinceEpoch(), deleted);
    return deleted;
}
