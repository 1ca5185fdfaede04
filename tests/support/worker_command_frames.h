#pragma once

#include "core/json.h"
#include "services/execution_host/worker/worker_command.h"

#include <QtCore/QString>

// Commands as the worker link reads them, for tests that hand a command to
// the protocol, the steering or the reply dispatch directly.

// The frame {id, session_id, command, lease_token, params}. The params'
// kernel_type, model_id and reasoning_effort move to the frame's top level,
// where the link takes them from.
Json commandFrame(Json params, const QString &commandId, const QString &command = QStringLiteral("reply"),
                  const QString &sessionId = QStringLiteral("s1"), const QString &leaseToken = QStringLiteral("lease-1"));
// That frame read as a worker_command; the test fails when it is refused.
WorkerCommand workerCommand(Json params, const QString &commandId = QStringLiteral("c1"),
                            const QString &command = QStringLiteral("reply"),
                            const QString &sessionId = QStringLiteral("s1"),
                            const QString &leaseToken = QStringLiteral("lease-1"));
// The same frame without a command name, read as a worker_steer.
WorkerCommand workerSteer(Json params, const QString &commandId = QStringLiteral("st1"),
                          const QString &sessionId = QStringLiteral("s1"),
                          const QString &leaseToken = QStringLiteral("lease-1"));
// Any frame's data read as the given kind; the test fails when it is refused.
WorkerCommand readFrame(const Json &data, WorkerCommandFrame frame = WorkerCommandFrame::command);
