#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "core/clock.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/task_value.h"
#include "services/desktop/runtime_paths.h"
#include "services/diagnostics/agent_diagnostic_redaction.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

namespace {

constexpr int kLevelLimit = 24;
constexpr int kComponentLimit = 80;
constexpr int kEventLimit = 120;
constexpr int kIdLimit = 160;

const QString kLogsFolder = QStringLiteral("logs");
const QString kLogFolder = QStringLiteral("agent-runtime");

void writeStandardError(const QString &message)
{
    // Nothing is left to tell when standard error itself fails.
    const QByteArray line = QByteArrayLiteral("[kelvra-agent-log] ") + message.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

QString temporaryFolder(const EnvironmentMap &environment, PathStyle style)
{
    if (style == PathStyle::windows) {
        for (const QString &name : {QStringLiteral("TEMP"), QStringLiteral("TMP")}) {
            if (const auto temp = nonBlankEnvironmentValue(environment, name, style))
                return *temp;
        }
        return QStringLiteral("C:\\Windows\\Temp");
    }
    if (const auto temp = nonBlankEnvironmentValue(environment, QStringLiteral("TMPDIR"), style))
        return *temp;
    return QStringLiteral("/tmp");
}

// The per-user data root is known: LOCALAPPDATA on Windows, and on other
// systems its stand-in, XDG_DATA_HOME or its default under HOME.
bool knowsUserDataRoot(const EnvironmentMap &environment, PathStyle style)
{
    if (style == PathStyle::windows)
        return nonBlankEnvironmentValue(environment, QStringLiteral("LOCALAPPDATA"), style).has_value();
    const auto dataHome = nonBlankEnvironmentValue(environment, QStringLiteral("XDG_DATA_HOME"), style);
    return (dataHome && dataHome->startsWith(QLatin1Char('/')))
        || nonBlankEnvironmentValue(environment, QStringLiteral("HOME"), style).has_value();
}

QString twoDigits(int value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

qint64 modifiedMicroseconds(const QFileInfo &info)
{
    const QDateTime modified = info.lastModified();
    if (!modified.isValid())
        throw FileSystemError(QStringLiteral("Cannot read the modification time of ") + info.filePath(),
                              info.filePath());
    return modified.toMSecsSinceEpoch() * 1000;
}

void removeFile(const QFileInfo &info)
{
    QFile file(info.filePath());
    if (!file.remove())
        throw FileSystemError(QStringLiteral("Cannot delete ") + info.filePath() + QStringLiteral(": ")
                                  + file.errorString(),
                              info.filePath());
}

// The UTC day of a time, as a day number: what the daily file and the daily
// clean-up go by.
qint64 utcDay(const DateTime &time)
{
    constexpr qint64 kDay = qint64(24) * 3600 * 1'000'000;
    const qint64 micros = time.microsecondsSinceEpoch();
    return micros / kDay - (micros % kDay < 0 ? 1 : 0);
}

} // namespace

struct AgentDiagnosticLogService::Writer {
    Writer(std::optional<EnvironmentMap> environment, QString fixedDirectory)
        : environment(std::move(environment))
        , fixedDirectory(std::move(fixedDirectory))
    {
    }

    // None reads the live process environment.
    std::optional<EnvironmentMap> environment;
    QString fixedDirectory;
    // The UTC day of the last clean-up.
    std::optional<qint64> lastCleanupDay;

    struct Line {
        QByteArray bytes;
        DateTime time;
    };
    // Lines handed in and not yet written, oldest first.
    std::deque<Line> queue;
    // A drain of the queue waits on the event loop.
    bool drainPosted = false;
    bool disposed = false;
    std::vector<Completer<void>> idleWaiters;

    // What is known of the folder and the day's files; an empty folder means
    // "look again" (the first line, a new day, a failed line).
    QString folder;
    qint64 day = 0;
    // Sizes of the day's files 0, 1, ... looked at so far (-1: no file),
    // kept up to date with the bytes written since.
    std::vector<qint64> sizes;
    int openIndex = -1;
    QFile file;

    QString userProfile() const
    {
        if (!environment)
            return qEnvironmentVariable("USERPROFILE");
        return environmentValue(*environment, QStringLiteral("USERPROFILE"), hostPathStyle()).value_or(QString());
    }

    QString directory() const
    {
        if (!fixedDirectory.isEmpty())
            return fixedDirectory;
        return directoryFor(environment ? *environment : currentEnvironment(), hostPathStyle());
    }

    // At most once per UTC day; the day is stored first, so that a clean-up
    // that fails is not tried again until the next day.
    void cleanupIfNeeded(const QString &folder, const DateTime &time)
    {
        const qint64 today = utcDay(time);
        if (lastCleanupDay == today)
            return;
        lastCleanupDay = today;

        struct Entry {
            QFileInfo info;
            qint64 modified;
        };
        std::vector<Entry> kept;
        const qint64 cutoff = time.microsecondsSinceEpoch() - qint64(kRetentionDays) * 24 * 3600 * 1'000'000;
        const QFileInfoList entries =
            QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot,
                                       QDir::Name);
        for (const QFileInfo &info : entries) {
            if (!info.fileName().startsWith(QLatin1String(kFilePrefix)))
                continue;
            const qint64 modified = modifiedMicroseconds(info);
            if (modified < cutoff)
                removeFile(info);
            else
                kept.push_back({info, modified});
        }
        if (kept.size() <= size_t(kMaxFileCount))
            return;
        std::stable_sort(kept.begin(), kept.end(),
                         [](const Entry &a, const Entry &b) { return a.modified < b.modified; });
        for (size_t i = 0; i < kept.size() - size_t(kMaxFileCount); ++i)
            removeFile(kept[i].info);
    }

    // The first of the day's files with room for the line; one that does
    // not exist yet always has room, so a line is never split.
    int selectFile(const DateTime &time, qint64 lineBytes)
    {
        for (int n = 0; n <= kMaxOverflowFiles; ++n) {
            if (size_t(n) == sizes.size()) {
                const QFileInfo info(QDir(folder).filePath(fileName(time, n)));
                sizes.push_back(info.exists() ? info.size() : -1);
            }
            const qint64 size = sizes[size_t(n)];
            if (size < 0 || size + lineBytes <= kMaxFileBytes)
                return n;
        }
        throw StateError(QStringLiteral("Agent diagnostic log rotation exhausted"));
    }

    // Writes the line at the front of the queue, and with it the lines after
    // it that go to the same file, in one write to the system; every line
    // taken leaves the queue, written or not.
    void appendFront()
    {
        const DateTime time = queue.front().time;
        QByteArray bytes = std::move(queue.front().bytes);
        queue.pop_front();
        if (folder.isEmpty() || utcDay(time) != day) {
            forget();
            const QString directory = this->directory();
            if (!QDir().mkpath(directory))
                throw FileSystemError(QStringLiteral("Cannot create ") + directory, directory);
            cleanupIfNeeded(directory, time);
            folder = directory;
            day = utcDay(time);
        }
        const int n = selectFile(time, bytes.size());
        if (n != openIndex) {
            file.close();
            openIndex = -1;
            file.setFileName(QDir(folder).filePath(fileName(time, n)));
            // Unbuffered: every line reaches the system at once and survives
            // a crash of the application. It is not synced to the disk: a
            // sync per line would stall the event loop the whole application
            // shares.
            if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
                throw FileSystemError(QStringLiteral("Cannot open ") + file.fileName() + QStringLiteral(": ")
                                          + file.errorString(),
                                      file.fileName());
            openIndex = n;
        }
        // The lines that the same choice of file would take one by one.
        const qint64 before = std::max<qint64>(sizes[size_t(n)], 0);
        sizes[size_t(n)] = before + bytes.size();
        while (!queue.empty() && utcDay(queue.front().time) == day
               && selectFile(queue.front().time, queue.front().bytes.size()) == n) {
            bytes += queue.front().bytes;
            sizes[size_t(n)] += queue.front().bytes.size();
            queue.pop_front();
        }
        if (file.write(bytes) != bytes.size() || !file.flush()) {
            sizes[size_t(n)] = before;
            throw FileSystemError(QStringLiteral("Cannot write ") + file.fileName() + QStringLiteral(": ")
                                      + file.errorString(),
                                  file.fileName());
        }
    }

    // Closes the file and drops what is known of the folder.
    void forget()
    {
        file.close();
        openIndex = -1;
        folder.clear();
        sizes.clear();
    }

    // Writes every waiting line, those bound for the same file together; a
    // line that finds no file, or a failed write, is reported on standard
    // error and lost, and the folder is looked at again for the next line.
    void drain()
    {
        drainPosted = false;
        while (!queue.empty()) {
            try {
                appendFront();
            } catch (const std::exception &error) {
                forget();
                writeStandardError(errorMessage(error));
            } catch (...) {
                forget();
                writeStandardError(QStringLiteral("unknown error"));
            }
        }
        for (const Completer<void> &waiter : std::exchange(idleWaiters, {}))
            waiter.complete();
    }

    // The file work waits for the next turn of the event loop, where one
    // drain writes every line handed in by then. Without an application
    // object there is no loop, and the line is written at once.
    static void post(const std::shared_ptr<Writer> &writer)
    {
        if (writer->drainPosted)
            return;
        QCoreApplication *application = QCoreApplication::instance();
        if (!application) {
            writer->drain();
            return;
        }
        writer->drainPosted = true;
        const std::weak_ptr<Writer> weak = writer;
        QMetaObject::invokeMethod(
            application,
            [weak] {
                if (const std::shared_ptr<Writer> alive = weak.lock())
                    alive->drain();
            },
            Qt::QueuedConnection);
    }
};

AgentDiagnosticLogService::AgentDiagnosticLogService(Clock &clock)
    : m_clock(clock)
    , m_writer(std::make_shared<Writer>(std::nullopt, QString()))
{
}

AgentDiagnosticLogService::AgentDiagnosticLogService(Clock &clock, EnvironmentMap environment, QString directory)
    : m_clock(clock)
    , m_writer(std::make_shared<Writer>(std::move(environment), std::move(directory)))
{
}

AgentDiagnosticLogService::~AgentDiagnosticLogService()
{
    // Nothing may stay posted or awaited past the log.
    dispose();
}

void AgentDiagnosticLogService::record(const QString &component, const QString &event)
{
    record(component, event, Json::object());
}

void AgentDiagnosticLogService::recordFailure(const QString &component, const QString &event,
                                              const std::exception_ptr &failure, AgentDiagnosticRecordOptions options)
{
    Json fields = Json::object();
    fields["error"] = json::fromString(errorMessage(failure));
    options.level = QStringLiteral("error");
    record(component, event, fields, options);
}

void AgentDiagnosticLogService::record(const QString &component, const QString &event, const Json &fields,
                                       const AgentDiagnosticRecordOptions &options)
{
    const DateTime time = m_clock.now().toUtc();
    const QString profile = m_writer->userProfile();
    const auto clean = [&](const QString &text, int limit) {
        return json::fromString(AgentDiagnosticRedaction::cleanText(text, limit, profile));
    };

    Json entry = Json::object();
    // Room for every member a record may have, so that adding them copies
    // none of those before.
    entry.get_ref<Json::object_t &>().reserve(10);
    entry["schema"] = 1;
    entry["timestamp"] = json::fromString(time.toIso8601());
    entry["level"] = clean(options.level, kLevelLimit);
    entry["component"] = clean(component, kComponentLimit);
    entry["event"] = clean(event, kEventLimit);
    const std::pair<const char *, const QString *> ids[] = {{"session_id", &options.sessionId},
                                                            {"thread_id", &options.threadId},
                                                            {"turn_id", &options.turnId},
                                                            {"command_id", &options.commandId}};
    for (const auto &[key, id] : ids) {
        if (!id->trimmed().isEmpty())
            entry[key] = clean(*id, kIdLimit);
    }
    if (fields.is_object() && !fields.empty())
        entry["fields"] = AgentDiagnosticRedaction::sanitizeMap(fields, profile);

    const QByteArray line = json::dump(entry) + '\n';
    const JsonObject kept(std::move(entry));
    m_recent.append(kept);
    while (m_recent.size() > kMaxRecentRecords)
        m_recent.removeFirst();
    try {
        m_records.publish(kept);
    } catch (const std::exception &error) {
        // A listener's failure is not the caller's; the line is still written.
        writeStandardError(errorMessage(error));
    }

    if (m_writer->disposed)
        return;
    m_writer->queue.push_back({line, time});
    Writer::post(m_writer);
}

QString AgentDiagnosticLogService::directory() const
{
    return m_writer->directory();
}

QString AgentDiagnosticLogService::directoryFor(const EnvironmentMap &environment, PathStyle style)
{
    if (knowsUserDataRoot(environment, style))
        return joinPath(style, {RuntimePaths::dataDirFor(environment, style), kLogsFolder, kLogFolder});
    if (const auto home = nonBlankEnvironmentValue(environment, QStringLiteral("HOME"), style))
        return joinPath(style, {*home, QStringLiteral(".kelvra"), kLogsFolder, kLogFolder});
    return joinPath(style, {temporaryFolder(environment, style), QStringLiteral(".kelvra"), kLogsFolder, kLogFolder});
}

QCoro::Task<void> AgentDiagnosticLogService::whenWritten()
{
    if (m_writer->queue.empty())
        return finishedTask();
    const Completer<void> written;
    m_writer->idleWaiters.push_back(written);
    return written.task();
}

void AgentDiagnosticLogService::dispose()
{
    // A waiter resumed by the drain may destroy the service; the writer
    // stays until the drain is over.
    const std::shared_ptr<Writer> writer = m_writer;
    writer->disposed = true;
    writer->drain();
    writer->forget();
}

QString AgentDiagnosticLogService::fileName(const DateTime &time, int n)
{
    const DateTime::Fields f = time.toUtc().fields();
    QString name = QLatin1String(kFilePrefix) + QStringLiteral("%1").arg(f.year, 4, 10, QLatin1Char('0'))
        + QLatin1Char('-') + twoDigits(f.month) + QLatin1Char('-') + twoDigits(f.day) + QStringLiteral(".jsonl");
    if (n > 0)
        name += QLatin1Char('.') + QString::number(n);
    return name;
}
