#pragma once

#include "core/broadcast.h"
#include "core/environment.h"
#include "core/json.h"
#include "core/json_object.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>

class Clock;
class DateTime;

// The optional parts of one diagnostic record. Every member has an explicit
// initializer, so that callers can name only the ones they set
// ({.sessionId = id}) without a missing-initializer warning.
struct AgentDiagnosticRecordOptions {
    QString commandId{};
    QString level = QStringLiteral("info");
    QString sessionId{};
    QString threadId{};
    QString turnId{};
};

// The process-wide diagnostic log. A record is cleaned of secrets, kept among
// the latest records, published, and appended as one JSON line to a daily
// file. Recording never blocks or fails its caller: the file work runs on a
// later turn of the event loop (at once when there is no application
// object), in call order. A line that finds no file costs only that line, a
// failed write the lines it held.
//
// The day's file stays open between lines, and its size is counted from the
// bytes written; the lines waiting for one turn of the loop that go to the
// same file reach the system in one write. The folder is
// worked out and created, the clean-up run and the files looked at again
// only when that can have changed: on the first line, on a new UTC day and
// after a failed line. Nothing coordinates two writers of one folder.
class AgentDiagnosticLogService {
public:
    static constexpr qint64 kMaxFileBytes = 10 * 1024 * 1024;
    static constexpr int kRetentionDays = 7;
    static constexpr int kMaxFileCount = 32;
    static constexpr int kMaxRecentRecords = 32;
    // Overflow files of a day are numbered 1 to this.
    static constexpr int kMaxOverflowFiles = 999;
    static constexpr const char *kFilePrefix = "agent-runtime-";

    // Reads the process environment afresh for every record and every line.
    explicit AgentDiagnosticLogService(Clock &clock);
    // A fixed environment; with a directory, that folder in place of the one
    // worked out from the environment.
    AgentDiagnosticLogService(Clock &clock, EnvironmentMap environment, QString directory = {});
    ~AgentDiagnosticLogService();
    AgentDiagnosticLogService(const AgentDiagnosticLogService &) = delete;
    AgentDiagnosticLogService &operator=(const AgentDiagnosticLogService &) = delete;

    // `fields` is a JSON object (anything else counts as empty). On return
    // the record is among recentRecords() and every listener has seen it;
    // its line is written later.
    void record(const QString &component, const QString &event);
    void record(const QString &component, const QString &event, const Json &fields,
                const AgentDiagnosticRecordOptions &options = {});
    // An error record of a caught failure, with the failure's text in
    // "error"; the level in the options is not used.
    void recordFailure(const QString &component, const QString &event, const std::exception_ptr &failure,
                       AgentDiagnosticRecordOptions options = {});

    // Listeners receive each record inside the record() call that made it.
    Broadcast<JsonObject> &records() { return m_records; }
    // The latest records (at most 32), oldest first.
    QList<JsonObject> recentRecords() const { return m_recent; }

    // The log folder worked out from the environment now.
    QString directory() const;
    static QString directoryFor(const EnvironmentMap &environment, PathStyle style);

    // Completes once every line handed in so far has been written or lost.
    QCoro::Task<void> whenWritten();

    // Writes the lines still waiting, closes the file and completes every
    // whenWritten(); nothing is left waiting on the event loop. Later records
    // are still kept and published, but no longer written.
    void dispose();

    // The day's file (n = 0) or its overflow file n, for a UTC time.
    static QString fileName(const DateTime &time, int n = 0);

private:
    struct Writer;

    Clock &m_clock;
    std::shared_ptr<Writer> m_writer;
    QList<JsonObject> m_recent;
    Broadcast<JsonObject> m_records{BroadcastDelivery::synchronous};
};
