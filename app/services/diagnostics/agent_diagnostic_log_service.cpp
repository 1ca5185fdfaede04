#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "core/clock.h"
#include "core/completer.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "services/desktop/runtime_paths.h"
#include "services/diagnostics/agent_diagnostic_redaction.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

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

// The file work of a record must not run inside record(): it waits for the
// next turn of the event loop.
QCoro::Task<void> nextLoopTurn()
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        co_return;
    const Completer<void> turn;
    QMetaObject::invokeMethod(application, [turn] { turn.complete(); }, Qt::QueuedConnection);
    co_await turn;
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

QString selectFile(const QString &directory, const DateTime &time, qint64 lineBytes)
{
    const QDir dir(directory);
    for (int n = 0; n <= AgentDiagnosticLogService::kMaxOverflowFiles; ++n) {
        const QFileInfo info(dir.filePath(AgentDiagnosticLogService::fileName(time, n)));
        // A line larger than the limit still goes to a new file: it is
        // never split across files.
        if (!info.exists() || info.size() + lineBytes <= AgentDiagnosticLogService::kMaxFileBytes)
            return info.filePath();
    }
    throw StateError(QStringLiteral("Agent diagnostic log rotation exhausted"));
}

// Flushed to the operating system, not synced to the disk: the line then
// survives a crash of the application, and a sync per line would stall the
// event loop that the whole application shares.
void appendBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw FileSystemError(QStringLiteral("Cannot open ") + path + QStringLiteral(": ") + file.errorString(), path);
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw FileSystemError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + file.errorString(), path);
    file.close();
    if (file.error() != QFileDevice::NoError)
        throw FileSystemError(QStringLiteral("Cannot write ") + path + QStringLiteral(": ") + file.errorString(), path);
}

} // namespace

struct AgentDiagnosticLogService::Writer {
    // None reads the live process environment.
    std::optional<EnvironmentMap> environment;
    QString fixedDirectory;
    // The UTC day ("YYYY-MM-DD") of the last clean-up.
    QString lastCleanupDay;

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
        const QString day = time.toUtc().toIso8601().left(10);
        if (day == lastCleanupDay)
            return;
        lastCleanupDay = day;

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

    void append(const QByteArray &line, const DateTime &time)
    {
        const QString folder = directory();
        if (!QDir().mkpath(folder))
            throw FileSystemError(QStringLiteral("Cannot create ") + folder, folder);
        cleanupIfNeeded(folder, time);
        appendBytes(selectFile(folder, time, line.size()), line);
    }

    // One link of the write chain: it catches its own failure, so the chain
    // never ends failed and only this line is lost.
    static QCoro::Task<void> writeLine(std::shared_ptr<Writer> writer, QByteArray line, DateTime time)
    {
        try {
            co_await nextLoopTurn();
            writer->append(line, time);
        } catch (const std::exception &error) {
            writeStandardError(errorMessage(error));
        } catch (...) {
            writeStandardError(QStringLiteral("unknown error"));
        }
    }
};

AgentDiagnosticLogService::AgentDiagnosticLogService(Clock &clock)
    : m_clock(clock)
    , m_writer(std::make_shared<Writer>())
{
}

AgentDiagnosticLogService::AgentDiagnosticLogService(Clock &clock, EnvironmentMap environment, QString directory)
    : m_clock(clock)
    , m_writer(std::make_shared<Writer>(Writer{std::move(environment), std::move(directory), {}}))
{
}

AgentDiagnosticLogService::~AgentDiagnosticLogService() = default;

AgentDiagnosticLogService &AgentDiagnosticLogService::instance()
{
    // Never destroyed: records may come from anywhere until the process ends.
    static auto *service = new AgentDiagnosticLogService(Clock::system());
    return *service;
}

void AgentDiagnosticLogService::record(const QString &component, const QString &event)
{
    record(component, event, Json::object());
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

    m_writes.run([writer = m_writer, line, time] { return Writer::writeLine(writer, line, time); });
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
    return m_writes.run([] { return finishedTask(); });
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
