#pragma once

#include "agent_kernel/kernel_turn.h"
#include "core/json.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/event_loop.h"
#include "support/kernel_recorder.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <vector>

#include <gtest/gtest.h>

// What the kernel adapter tests share besides a KernelRecorder.

// The lines that are JSON objects with that "method", parsed.
std::vector<Json> messagesWithMethod(const QStringList &lines, const char *method);

// "started <turn id>", or the message of the start's failure.
QCoro::Task<QString> turnStartOutcome(QCoro::Task<KernelTurnHandle> start);

// The turn a test starts unless it says otherwise: "cmd-1" saying "Hello"
// in the working folder.
KernelTurnRequest helloTurn(const QString &sessionId, const QString &workingDirectory);

// The end of an adapter test: disposes the adapter, if the test kept it,
// expecting no failure; stops listening; waits for the log's records to be
// written, which a test that destroyed the adapter could not wait for.
template<typename Adapter>
void finishAdapterTest(Adapter *adapter, KernelRecorder &recorder, AgentDiagnosticLogService *log)
{
    if (adapter) {
        EXPECT_EQ(waitForError(adapter->dispose()), std::nullopt);
    }
    recorder.subscriptions.clear();
    if (log)
        waitForTask(log->whenWritten());
}
