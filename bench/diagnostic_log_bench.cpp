// The diagnostic log's cost per record, next to the bare cost of writing the
// same records (a JSON dump and a write to a file kept open), and the time
// the redaction takes on one very long line.
//
//   diagnostic_log_bench [records]

#include "bench_timer.h"

#include "core/clock.h"
#include "core/json.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/agent_diagnostic_redaction.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <nlohmann/json.hpp>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Seconds = std::chrono::duration<double>;

struct Sample {
    QString component;
    QString event;
    Json fields;
    AgentDiagnosticRecordOptions options;
};

// Shapes the kernels record most: a turn start, an accepted turn, a retry
// with an error text, and a bare lifecycle event.
std::vector<Sample> typicalRecords()
{
    std::vector<Sample> samples;
    samples.push_back({QStringLiteral("codex.adapter"), QStringLiteral("turn_start_requested"),
                       Json{{"model", "gpt-5-codex"}, {"reasoning_effort", "medium"}, {"file_count", 2},
                            {"image_count", 0}, {"remote_environment", false}},
                       {.commandId = QStringLiteral("cmd-7f3a"), .sessionId = QStringLiteral("sess-91c2d4")}});
    samples.push_back({QStringLiteral("codex.adapter"), QStringLiteral("turn_start_accepted"),
                       Json{{"logical_turn_id", "turn-0042"}, {"attempt", 1}, {"status", "inProgress"},
                            {"early_completion_received", false}},
                       {.sessionId = QStringLiteral("sess-91c2d4"), .threadId = QStringLiteral("thr-5521"),
                        .turnId = QStringLiteral("turn-0042")}});
    samples.push_back({QStringLiteral("codex.adapter"), QStringLiteral("turn_start_capacity_retry_scheduled"),
                       Json{{"attempt", 2}, {"delay_ms", 1500},
                            {"error", "Codex app-server request turn/start failed: the server is at capacity, "
                                      "retry after 1500 ms (request id 17)"}},
                       {.commandId = QStringLiteral("cmd-7f3a"), .level = QStringLiteral("warning"),
                        .sessionId = QStringLiteral("sess-91c2d4"), .threadId = QStringLiteral("thr-5521")}});
    samples.push_back({QStringLiteral("execution_host"), QStringLiteral("kernel_started"), Json::object(), {}});
    return samples;
}

double microsecondsPer(Seconds elapsed, int count)
{
    return elapsed.count() * 1e6 / count;
}

// The thread's CPU time (the system's share in the writes included), so
// that time spent waiting for a core on a busy machine does not count.
template<typename Work>
Seconds timed(Work &&work)
{
    const double start = threadMicroseconds();
    work();
    return Seconds((threadMicroseconds() - start) / 1e6);
}

// Lines are handed in as a busy kernel does: a few per turn of the event
// loop, each turn delivering the log's posted write of what it holds.
Seconds recordThroughTheService(AgentDiagnosticLogService &log, const std::vector<Sample> &samples, int count)
{
    return timed([&] {
        for (int i = 0; i < count; ++i) {
            const Sample &sample = samples[size_t(i) % samples.size()];
            log.record(sample.component, sample.event, sample.fields, sample.options);
            if (i % 8 == 7)
                QCoreApplication::sendPostedEvents();
        }
        QCoro::waitFor(log.whenWritten());
    });
}

Seconds dumpAndWrite(QFile &file, const std::vector<Json> &records, int count)
{
    return timed([&] {
        for (int i = 0; i < count; ++i) {
            const QByteArray line = json::dump(records[size_t(i) % records.size()]) + '\n';
            if (file.write(line) != line.size() || !file.flush())
                std::fprintf(stderr, "baseline write failed\n");
        }
    });
}

// The best of a few runs, as for the records: the first run also pays for
// the memory the process has not touched yet.
Seconds redactionTime(const QString &text, int rounds)
{
    Seconds best = Seconds::max();
    for (int round = 0; round < rounds; ++round) {
        best = std::min(best, timed([&] {
            const QString cleaned = AgentDiagnosticRedaction::cleanText(text);
            if (cleaned.isEmpty())
                std::fprintf(stderr, "unexpected empty redaction\n");
        }));
    }
    return best;
}

QString repeatedTo(const QString &piece, qsizetype size)
{
    QString text;
    text.reserve(size + piece.size());
    while (text.size() < size)
        text += piece;
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int count = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 20000;
    constexpr int kRounds = 5;

    QTemporaryDir temp;
    if (!temp.isValid()) {
        std::fprintf(stderr, "cannot create a temporary folder\n");
        return 1;
    }
    const std::vector<Sample> samples = typicalRecords();
    AgentDiagnosticLogService log(Clock::system(),
                                  EnvironmentMap{{QStringLiteral("USERPROFILE"), QStringLiteral("C:\\Users\\Ann")}},
                                  temp.filePath(QStringLiteral("service")));

    // The baseline writes exactly the records the service builds.
    std::vector<Json> records;
    for (const Sample &sample : samples) {
        log.record(sample.component, sample.event, sample.fields, sample.options);
        records.push_back(log.recentRecords().last().json());
    }
    QCoro::waitFor(log.whenWritten());
    QFile baselineFile(QDir(temp.path()).filePath(QStringLiteral("baseline.jsonl")));
    if (!baselineFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        std::fprintf(stderr, "cannot open the baseline file\n");
        return 1;
    }

    // Alternate the two and keep the best round of each, so that a busy
    // neighbour on the machine does not decide the comparison.
    Seconds ours = Seconds::max();
    Seconds baseline = Seconds::max();
    for (int round = 0; round < kRounds; ++round) {
        ours = std::min(ours, recordThroughTheService(log, samples, count));
        baseline = std::min(baseline, dumpAndWrite(baselineFile, records, count));
    }
    std::printf("records: %d, best of %d rounds\n", count, kRounds);
    std::printf("ours: %.2f us/record\n", microsecondsPer(ours, count));
    std::printf("baseline: %.2f us/record\n", microsecondsPer(baseline, count));
    std::printf("ratio: %.2f\n", ours / baseline);

    const QString megabyteLine = repeatedTo(
        QStringLiteral("warn: request to https://api.example.com/v1/turns failed for ann@example.com "
                       "in /home/ann/project (token=abc123, attempt 3) "),
        1024 * 1024);
    const QString pairs = repeatedTo(QStringLiteral("k=v "), 4 * 100000);
    std::printf("redaction of a 1 MB line: %.3f ms\n", redactionTime(megabyteLine, kRounds).count() * 1e3);
    std::printf("redaction of 100k k=v pairs: %.3f ms\n", redactionTime(pairs, kRounds).count() * 1e3);
    // The worst case: one secret the size of the line shrinks to a marker,
    // so the whole line has to be looked at.
    const QString token = QStringLiteral("Bearer ") + QString(1024 * 1024, QLatin1Char('a'));
    std::printf("redaction of a 1 MB bearer token (read whole): %.3f ms\n", redactionTime(token, kRounds).count() * 1e3);
    return 0;
}
