/*
 * Builds the host state that one collaborator is tested against and collects what comes out:
 * frames in the sink, log records and console lines. The constructor subscribes to the log and
 * applies a default configuration; a test may call configure() again and then startReceipts().
 * Records and console lines pile up across configurations, since configure() clears neither.
 */
#include "support/execution_host_fixture.h"

#include "support/event_loop.h"

#include <nlohmann/json.hpp>

bool RecordingFrameSink::sendWorkerFrame(const QString &type, const Json &data)
{
    // A refused frame is not recorded, so frames holds only accepted ones.
    if (!linkUp)
        return false;
    Json frame = Json::object();
    frame["type"] = json::fromString(type);
    frame["data"] = data;
    frames.append(frame);
    return true;
}

QList<Json> RecordingFrameSink::ofType(const QString &type) const
{
    QList<Json> found;
    for (const Json &frame : frames) {
        if (json::text(frame, "type") == type)
            found.append(frame["data"]);
    }
    return found;
}

ExecutionHostFixture::ExecutionHostFixture()
{
    // Subscribed before configure(), so that records logged while the state is built are kept too.
    m_recordSubscription = log.records().listen([this](const JsonObject &record) { m_records.append(record.json()); });
    configure(ExecutionHostConfig{});
}

ExecutionHostFixture::~ExecutionHostFixture() = default;

void ExecutionHostFixture::configure(const ExecutionHostConfig &config)
{
    // The old state was built on the old receipts, so it goes before the assignment below destroys
    // them.
    state.reset();
    receipts = makeReceipts(config.isCloudMachine());
    state = std::make_unique<ExecutionHostState>(*api, config, clock, log, *receipts);
    state->consoleWriter = [this](const QString &line) { console.append(line); };
}

ExecutionHostConfig ExecutionHostFixture::cloudMachineConfig()
{
    ExecutionHostConfig config;
    config.kind = QString::fromLatin1(ExecutionHostConfig::kCloudVm);
    config.workerId = QStringLiteral("w1");
    config.workerToken = QStringLiteral("worker-token");
    config.dataRoot = QStringLiteral("/data");
    return config;
}

QList<Json> ExecutionHostFixture::records(const QString &event) const
{
    QList<Json> found;
    for (const Json &record : m_records) {
        if (json::text(record, "event") == event)
            found.append(record);
    }
    return found;
}

QStringList ExecutionHostFixture::logLines() const
{
    QStringList lines;
    for (const Json &record : records(QStringLiteral("runtime_log")))
        lines.append(json::text(record["fields"], "message"));
    return lines;
}

void ExecutionHostFixture::startReceipts(const QString &workerId)
{
    state->workerId = workerId;
    waitForTask(receipts->start(workerId));
}
