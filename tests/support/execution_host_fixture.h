#pragma once

#include "core/broadcast.h"
#include "core/json.h"
#include "services/execution_host/execution_host_config.h"
#include "services/execution_host/execution_host_state.h"
#include "services/execution_host/worker/worker_frame_sink.h"
#include "services/execution_host/agent_events/worker_receipt_service.h"

#include "support/agent_event_fixture.h"
#include "support/fake_execution_host_neighbours.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

// The frames a collaborator sent, as {type, data}.
class RecordingFrameSink final : public WorkerFrameSink {
public:
    // While false, every send fails as without a link.
    bool linkUp = true;
    QList<Json> frames;

    bool sendWorkerFrame(const QString &type, const Json &data) override;
    // The data of the frames of that type, in order.
    QList<Json> ofType(const QString &type) const;
};

// One collaborator of the execution host on its own: the shared host state
// over the fixture's fake cloud, receipts and fakes of every neighbour, with
// the console lines and all diagnostic records kept for the test.
class ExecutionHostFixture : public WorkerReceiptFixture {
public:
    ExecutionHostFixture();
    ~ExecutionHostFixture() override;

    // Rebuilds the state (and receipts) for another configuration.
    void configure(const ExecutionHostConfig &config);
    static ExecutionHostConfig cloudMachineConfig();

    // Diagnostic records of that event, oldest first.
    QList<Json> records(const QString &event) const;
    // The "runtime_log" messages, oldest first.
    QStringList logLines() const;
    // Starts the receipt queue for the worker and records the id in the state.
    void startReceipts(const QString &workerId = QStringLiteral("w1"));

    FakeExecutionHostNeighbours fakes;
    RecordingFrameSink sink;
    std::unique_ptr<WorkerReceiptService> receipts;
    std::unique_ptr<ExecutionHostState> state;
    QStringList console;

private:
    QList<Json> m_records;
    BroadcastSubscription m_recordSubscription;
};
