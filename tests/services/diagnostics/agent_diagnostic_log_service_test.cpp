#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "core/virtual_clock.h"
#include "support/event_loop.h"
#include "support/file_lines.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace {

constexpr qint64 kLimit = AgentDiagnosticLogService::kMaxFileBytes;

// A sparse file of the given size, last modified at the given time.
void makeFile(const QString &path, qint64 size, const DateTime &modified)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite)) << path.toStdString();
    ASSERT_TRUE(file.resize(size));
    ASSERT_TRUE(file.setFileTime(QDateTime::fromMSecsSinceEpoch(modified.millisecondsSinceEpoch(), Qt::UTC),
                                 QFileDevice::FileModificationTime));
}

QStringList keysOf(const Json &object)
{
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.append(QString::fromStdString(it.key()));
    return keys;
}

Json fieldsWith(const char *key, Json value)
{
    Json fields = Json::object();
    fields[key] = std::move(value);
    return fields;
}

class AgentDiagnosticLogTest : public ::testing::Test {
protected:
    ~AgentDiagnosticLogTest() override
    {
        // Nothing may still be writing when the folder goes away.
        waitForTask(log.whenWritten());
    }

    void flush() { waitForTask(log.whenWritten()); }
    QString file(int n = 0) const
    {
        return QDir(folder).filePath(AgentDiagnosticLogService::fileName(clock.nowUtc(), n));
    }
    // The size of the line that record(component, "e") writes at the
    // present time, measured on a log of its own.
    qint64 lineSize(const QString &component = QStringLiteral("c"))
    {
        AgentDiagnosticLogService scratch(clock, EnvironmentMap{}, temp.filePath(QStringLiteral("scratch")));
        scratch.record(component, QStringLiteral("e"));
        return json::dump(scratch.recentRecords().last().json()).size() + 1;
    }

    VirtualClock clock;
    TempDir temp;
    QString folder = temp.filePath(QStringLiteral("logs"));
    AgentDiagnosticLogService log{clock, EnvironmentMap{{QStringLiteral("USERPROFILE"), QStringLiteral("C:\\Users\\Ann")}},
                                  folder};
};

} // namespace

TEST_F(AgentDiagnosticLogTest, BuildsRecordsInKeyOrder)
{
    clock.advance(1234us);
    Json fields = Json::object();
    fields["path"] = "C:\\Users\\Ann\\notes.txt";
    fields["n"] = 1;
    log.record(QStringLiteral("codex.adapter"), QStringLiteral("turn_started"), fields,
               {.commandId = QStringLiteral("c1"), .level = QStringLiteral("warning"), .sessionId = QStringLiteral(" s1 "),
                .threadId = QStringLiteral("t1"), .turnId = QStringLiteral("u1")});

    ASSERT_EQ(log.recentRecords().size(), 1);
    EXPECT_EQ(json::dumpText(log.recentRecords().first().json()),
              QStringLiteral(R"({"schema":1,"timestamp":"2026-01-01T00:00:00.001234Z","level":"warning",)"
                             R"("component":"codex.adapter","event":"turn_started","session_id":"s1","thread_id":"t1",)"
                             R"("turn_id":"u1","command_id":"c1","fields":{"path":"%USERPROFILE%\\notes.txt","n":1}})"));
}

TEST_F(AgentDiagnosticLogTest, LeavesOutBlankIdsAndEmptyFields)
{
    log.record(QStringLiteral("c"), QStringLiteral("e"));
    log.record(QStringLiteral("c"), QStringLiteral("e"), Json::object(),
               {.sessionId = QStringLiteral("  "), .threadId = QStringLiteral("\t")});

    const QStringList expected{QStringLiteral("schema"), QStringLiteral("timestamp"), QStringLiteral("level"),
                               QStringLiteral("component"), QStringLiteral("event")};
    for (const JsonObject &record : log.recentRecords()) {
        EXPECT_EQ(keysOf(record.json()), expected);
        EXPECT_EQ(json::text(record.json(), "level"), QStringLiteral("info"));
        EXPECT_EQ(json::text(record.json(), "timestamp"), QStringLiteral("2026-01-01T00:00:00.000Z"));
    }
}

TEST_F(AgentDiagnosticLogTest, CutsEveryTextAtItsLimit)
{
    const auto text = [](int size) -> QString { return QString(size, QLatin1Char('x')); };
    const auto cut = [](int limit) -> QString { return QString(limit, QLatin1Char('x')) + QStringLiteral("..."); };
    log.record(text(90), text(130), fieldsWith("note", json::fromString(text(600))),
               {.commandId = text(170), .level = text(30), .sessionId = text(161), .threadId = text(160),
                .turnId = text(170)});

    const Json record = log.recentRecords().constLast().json();
    EXPECT_EQ(json::text(record, "level"), cut(24));
    EXPECT_EQ(json::text(record, "component"), cut(80));
    EXPECT_EQ(json::text(record, "event"), cut(120));
    EXPECT_EQ(json::text(record, "session_id"), cut(160));
    EXPECT_EQ(json::text(record, "thread_id"), text(160));
    EXPECT_EQ(json::text(record, "turn_id"), cut(160));
    EXPECT_EQ(json::text(record, "command_id"), cut(160));
    EXPECT_EQ(json::text(record.at("fields"), "note"), cut(512));
}

TEST_F(AgentDiagnosticLogTest, PublishesEachRecordInsideTheCallAndKeepsTheLatest32)
{
    QList<JsonObject> received;
    bool inMemoryWhenPublished = true;
    const BroadcastSubscription subscription = log.records().listen([&](const JsonObject &record) {
        inMemoryWhenPublished = inMemoryWhenPublished && log.recentRecords().last() == record;
        received.append(record);
    });

    for (int i = 0; i < 33; ++i) {
        log.record(QStringLiteral("c"), QStringLiteral("e%1").arg(i));
        ASSERT_EQ(received.size(), i + 1) << "delivered before record() returned";
    }

    EXPECT_TRUE(inMemoryWhenPublished);
    const QList<JsonObject> recent = log.recentRecords();
    ASSERT_EQ(recent.size(), 32);
    EXPECT_EQ(json::text(recent.first().json(), "event"), QStringLiteral("e1"));
    EXPECT_EQ(json::text(recent.last().json(), "event"), QStringLiteral("e32"));
    EXPECT_EQ(recent, received.mid(1));
}

TEST_F(AgentDiagnosticLogTest, WritesLinesInCallOrderOnlyAfterRecordReturns)
{
    log.record(QStringLiteral("c"), QStringLiteral("first"));
    log.record(QStringLiteral("c"), QStringLiteral("second"),
               fieldsWith("ratio", std::numeric_limits<double>::quiet_NaN()));
    clock.advance(1ms);
    log.record(QStringLiteral("c"), QStringLiteral("third"));
    EXPECT_FALSE(QFileInfo::exists(folder)) << "no file work on the caller's path";

    flush();

    const QList<QByteArray> lines = fileLines(file());
    ASSERT_EQ(lines.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines[i], json::dump(log.recentRecords()[i].json()));
    EXPECT_EQ(json::parse(lines[1]).value_or(Json())["fields"]["ratio"], "NaN");
    QFile written(file());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().endsWith('\n'));
}

// How full a file is before the new line: with exactly room for it, one
// byte short of room, or at the limit.
enum class Fill { fits, over, full };

struct RotationCase {
    const char *name;
    std::vector<Fill> files; // the day's file, then its overflow files
    int expectedFile;
};

void PrintTo(const RotationCase &c, std::ostream *out)
{
    *out << c.name;
}

class AgentDiagnosticLogRotation : public AgentDiagnosticLogTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(AgentDiagnosticLogRotation, AppendsToTheFirstFileWithRoom)
{
    const qint64 lineSize = this->lineSize();
    ASSERT_TRUE(QDir().mkpath(folder));
    const RotationCase &c = GetParam();
    std::vector<qint64> sizes(size_t(std::max<int>(int(c.files.size()), c.expectedFile + 1)), -1);
    for (size_t n = 0; n < c.files.size(); ++n) {
        sizes[n] = c.files[n] == Fill::fits ? kLimit - lineSize : c.files[n] == Fill::over ? kLimit - lineSize + 1 : kLimit;
        makeFile(file(int(n)), sizes[n], clock.nowUtc());
    }

    log.record(QStringLiteral("c"), QStringLiteral("e"));
    flush();

    sizes[size_t(c.expectedFile)] = std::max<qint64>(sizes[size_t(c.expectedFile)], 0) + lineSize;
    for (size_t n = 0; n < sizes.size(); ++n) {
        const QFileInfo info(file(int(n)));
        EXPECT_EQ(info.exists() ? info.size() : -1, sizes[n]) << "file " << n;
    }
    EXPECT_FALSE(QFileInfo::exists(file(int(sizes.size()))));
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentDiagnosticLogRotation, ::testing::Values(
    RotationCase{"new_day", {}, 0},
    RotationCase{"fits_exactly", {Fill::fits}, 0},
    RotationCase{"one_byte_over", {Fill::over}, 1},
    RotationCase{"overflow_also_full", {Fill::full, Fill::over}, 2},
    RotationCase{"room_in_an_overflow_file", {Fill::full, Fill::fits, Fill::fits}, 1}));

TEST_F(AgentDiagnosticLogTest, KeepsCountingTheDaysFilesAcrossItsOwnLines)
{
    const qint64 small = lineSize();
    const qint64 large = lineSize(QString(200, QLatin1Char('c')));
    ASSERT_TRUE(QDir().mkpath(folder));
    makeFile(file(0), kLimit - small, clock.nowUtc());

    // The large line does not fit the day's file and opens overflow file 1;
    // a small one still fits the day's file, and the next no longer does.
    log.record(QString(200, QLatin1Char('c')), QStringLiteral("e"));
    log.record(QStringLiteral("c"), QStringLiteral("e"));
    log.record(QStringLiteral("c"), QStringLiteral("e"));
    flush();

    EXPECT_EQ(QFileInfo(file(0)).size(), kLimit);
    EXPECT_EQ(QFileInfo(file(1)).size(), large + small);
    EXPECT_FALSE(QFileInfo::exists(file(2)));
}

TEST_F(AgentDiagnosticLogTest, LosesOnlyTheLineWhenEveryFileOfTheDayIsFull)
{
    // Links to one full file stand for the day's 1000 full files: the
    // clean-up leaves links alone, so they survive the day's first line.
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString full = temp.filePath(QStringLiteral("full"));
    makeFile(full, kLimit, clock.nowUtc());
    for (int n = 0; n <= AgentDiagnosticLogService::kMaxOverflowFiles; ++n)
        ASSERT_TRUE(QFile::link(full, file(n)));

    testing::internal::CaptureStderr();
    log.record(QStringLiteral("c"), QStringLiteral("lost"));
    flush();
    const std::string standardError = testing::internal::GetCapturedStderr();

    EXPECT_EQ(standardError, "[kelvra-agent-log] Agent diagnostic log rotation exhausted\n");
    EXPECT_EQ(QFileInfo(full).size(), kLimit);
    EXPECT_FALSE(QFileInfo::exists(file(1000)));
    EXPECT_EQ(json::text(log.recentRecords().last().json(), "event"), QStringLiteral("lost"));

    // After a failed line the files are looked at again: once there is
    // room, later records are written normally.
    QFile::remove(file(7));
    log.record(QStringLiteral("c"), QStringLiteral("after"));
    flush();
    EXPECT_EQ(fileLines(file(7)).size(), 1);
}

TEST_F(AgentDiagnosticLogTest, DisposeWritesWhatWasHandedInAndLeavesNothingWaiting)
{
    log.record(QStringLiteral("c"), QStringLiteral("handed in"));
    const auto written = startTask(log.whenWritten());
    ASSERT_FALSE(written->done);

    log.dispose();

    EXPECT_TRUE(written->done);
    EXPECT_EQ(fileLines(file()).size(), 1);

    // Later records are kept and published, not written.
    int published = 0;
    const BroadcastSubscription subscription = log.records().listen([&](const JsonObject &) { ++published; });
    log.record(QStringLiteral("c"), QStringLiteral("after dispose"));
    drainEvents();
    EXPECT_EQ(published, 1);
    EXPECT_EQ(json::text(log.recentRecords().last().json(), "event"), QStringLiteral("after dispose"));
    EXPECT_EQ(fileLines(file()).size(), 1);
}

// An owner that goes while its lines are still queued: the lines reach the
// file, its waiters end, and the drain it posted finds nothing to touch.
TEST_F(AgentDiagnosticLogTest, ALogDestroyedWithLinesQueuedWritesThemAndEndsItsWaiters)
{
    const QString otherFolder = temp.filePath(QStringLiteral("other"));
    std::shared_ptr<detail::TaskOutcome<void>> written;
    {
        AgentDiagnosticLogService doomed(clock, EnvironmentMap{}, otherFolder);
        doomed.record(QStringLiteral("c"), QStringLiteral("first"));
        doomed.record(QStringLiteral("c"), QStringLiteral("second"));
        written = startTask(doomed.whenWritten());
        ASSERT_FALSE(written->done);
    }
    EXPECT_TRUE(written->done);
    EXPECT_EQ(fileLines(QDir(otherFolder).filePath(AgentDiagnosticLogService::fileName(clock.nowUtc()))).size(), 2);
    drainEvents();
}

TEST_F(AgentDiagnosticLogTest, CleansUpOldFilesThenTheOldestBeyond32)
{
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir().mkpath(QDir(folder).filePath(QStringLiteral("agent-runtime-folder"))));
    const DateTime now = clock.nowUtc();
    const auto path = [&](const QString &name) { return QDir(folder).filePath(name); };
    const auto ago = [&](std::chrono::microseconds age) { return now.minus(age); };

    makeFile(path(QStringLiteral("agent-runtime-old.jsonl")), 10, ago(7 * 24h + 1s));
    makeFile(path(QStringLiteral("agent-runtime-week.jsonl")), 10, ago(7 * 24h));
    makeFile(path(QStringLiteral("notes.txt")), 10, ago(30 * 24h));
    makeFile(temp.filePath(QStringLiteral("outside.jsonl")), 10, ago(30 * 24h));
    ASSERT_TRUE(QFile::link(temp.filePath(QStringLiteral("outside.jsonl")), path(QStringLiteral("agent-runtime-link"))));
    // 34 recent files plus the week-old one: three too many.
    for (int i = 1; i <= 34; ++i)
        makeFile(path(QStringLiteral("agent-runtime-x%1.jsonl").arg(i)), 10, ago(std::chrono::hours(i)));

    log.record(QStringLiteral("c"), QStringLiteral("e"));
    flush();

    for (const char *gone : {"agent-runtime-old.jsonl", "agent-runtime-week.jsonl", "agent-runtime-x34.jsonl",
                             "agent-runtime-x33.jsonl"})
        EXPECT_FALSE(QFileInfo::exists(path(QString::fromUtf8(gone)))) << gone;
    for (const char *kept : {"agent-runtime-x32.jsonl", "agent-runtime-x1.jsonl", "notes.txt", "agent-runtime-folder"})
        EXPECT_TRUE(QFileInfo::exists(path(QString::fromUtf8(kept)))) << kept;
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("agent-runtime-link"))).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(temp.filePath(QStringLiteral("outside.jsonl"))));
    // The clean-up runs before the line is appended: 32 kept plus the new day's file.
    const QStringList logs = QDir(folder).entryList({QStringLiteral("agent-runtime-*")}, QDir::Files | QDir::NoSymLinks);
    EXPECT_EQ(logs.size(), 33);
    EXPECT_TRUE(logs.contains(QFileInfo(file()).fileName()));
}

TEST_F(AgentDiagnosticLogTest, CleansUpOnTheFirstLineOfEachUtcDay)
{
    log.record(QStringLiteral("c"), QStringLiteral("e"));
    flush();
    const QString old = QDir(folder).filePath(QStringLiteral("agent-runtime-old.jsonl"));
    makeFile(old, 10, clock.nowUtc().minus(8 * 24h));

    clock.advance(23h);
    log.record(QStringLiteral("c"), QStringLiteral("same day"));
    flush();
    EXPECT_TRUE(QFileInfo::exists(old));

    clock.advance(1h);
    log.record(QStringLiteral("c"), QStringLiteral("next day"));
    flush();
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_EQ(QFileInfo(file()).fileName(), QStringLiteral("agent-runtime-2026-01-02.jsonl"));
    EXPECT_EQ(fileLines(file()).size(), 1);
}

TEST(AgentDiagnosticLogFailure, AFolderThatCannotBeWrittenNeverFailsTheCaller)
{
    VirtualClock clock;
    TempDir temp;
    const QString blocker = temp.write(QStringLiteral("blocker"), "a file where a folder should be");
    const QString folder = temp.filePath(QStringLiteral("blocker/logs"));
    AgentDiagnosticLogService log(clock, EnvironmentMap{}, folder);
    int published = 0;
    const BroadcastSubscription subscription = log.records().listen([&](const JsonObject &) { ++published; });

    testing::internal::CaptureStderr();
    log.record(QStringLiteral("c"), QStringLiteral("lost"));
    waitForTask(log.whenWritten());
    const std::string standardError = testing::internal::GetCapturedStderr();

    EXPECT_EQ(standardError.rfind("[kelvra-agent-log] ", 0), 0u) << standardError;
    EXPECT_EQ(std::count(standardError.begin(), standardError.end(), '\n'), 1);
    EXPECT_EQ(published, 1);
    EXPECT_EQ(log.recentRecords().size(), 1);

    ASSERT_TRUE(QFile::remove(blocker));
    log.record(QStringLiteral("c"), QStringLiteral("written"));
    waitForTask(log.whenWritten());
    const QList<QByteArray> lines =
        fileLines(QDir(folder).filePath(AgentDiagnosticLogService::fileName(clock.nowUtc())));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(json::text(json::parse(lines[0]).value_or(Json()), "event"), QStringLiteral("written"));
}

struct DirectoryCase {
    const char *name;
    PathStyle style;
    EnvironmentMap environment;
    const char *expected;
};

void PrintTo(const DirectoryCase &c, std::ostream *out)
{
    *out << c.name;
}

class AgentDiagnosticLogDirectory : public ::testing::TestWithParam<DirectoryCase> {};

TEST_P(AgentDiagnosticLogDirectory, FallsBackThroughTheEnvironment)
{
    EXPECT_EQ(AgentDiagnosticLogService::directoryFor(GetParam().environment, GetParam().style),
              QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentDiagnosticLogDirectory, ::testing::Values(
    DirectoryCase{"windows_local_app_data", PathStyle::windows,
                  {{"LOCALAPPDATA", "C:\\L"}, {"HOME", "C:\\H"}}, "C:\\L\\Kelvra\\logs\\agent-runtime"},
    DirectoryCase{"windows_home", PathStyle::windows,
                  {{"LOCALAPPDATA", " "}, {"HOME", "C:\\H"}, {"USERPROFILE", "C:\\U"}}, "C:\\H\\.kelvra\\logs\\agent-runtime"},
    DirectoryCase{"windows_temp", PathStyle::windows, {{"HOME", ""}, {"TEMP", "C:\\T"}}, "C:\\T\\.kelvra\\logs\\agent-runtime"},
    DirectoryCase{"windows_nothing", PathStyle::windows, {}, "C:\\Windows\\Temp\\.kelvra\\logs\\agent-runtime"},
    DirectoryCase{"posix_data_home", PathStyle::posix,
                  {{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/d/Kelvra/logs/agent-runtime"},
    DirectoryCase{"posix_home_default_data_home", PathStyle::posix,
                  {{"XDG_DATA_HOME", "  "}, {"HOME", "/h"}}, "/h/.local/share/Kelvra/logs/agent-runtime"},
    DirectoryCase{"posix_temp", PathStyle::posix, {{"HOME", " "}, {"TMPDIR", "/t"}}, "/t/.kelvra/logs/agent-runtime"},
    DirectoryCase{"posix_nothing", PathStyle::posix, {}, "/tmp/.kelvra/logs/agent-runtime"}));

TEST(AgentDiagnosticLogFolder, WritesIntoTheFolderWorkedOutFromTheEnvironment)
{
    VirtualClock clock;
    TempDir temp;
    const QString home = temp.filePath(QStringLiteral("home"));
    const EnvironmentMap environment{{QStringLiteral("HOME"), home}, {QStringLiteral("LOCALAPPDATA"), QString()},
                                     {QStringLiteral("XDG_DATA_HOME"), QString()}};
    AgentDiagnosticLogService log(clock, environment);

    log.record(QStringLiteral("c"), QStringLiteral("e"));
    waitForTask(log.whenWritten());

    EXPECT_EQ(log.directory(), AgentDiagnosticLogService::directoryFor(environment, hostPathStyle()));
    EXPECT_TRUE(log.directory().startsWith(home));
    EXPECT_EQ(fileLines(QDir(log.directory()).filePath(AgentDiagnosticLogService::fileName(clock.nowUtc()))).size(), 1);
}
