#pragma once

#include "agent_kernel/jsonrpc/json_rpc_line_stream.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

// The line-delimited standard streams of one agent process that speaks
// JSON-RPC, one message a line.
class JsonRpcTransport {
public:
    virtual ~JsonRpcTransport() = default;

    // Standard output, decoded as UTF-8 and split into lines.
    virtual JsonRpcLineStream &outputLines() = 0;
    // The same for standard error.
    virtual JsonRpcLineStream &errorLines() = 0;
    // The child's exit code, once it has ended. Any number of callers may
    // wait; it fails only when the transport is destroyed first.
    virtual QCoro::Task<int> exitCode() = 0;
    // Writes one line (a line feed is added) to the child's standard input.
    virtual QCoro::Task<void> writeLine(QString line) = 0;
    // Shuts the child down. Every call shares the first call's operation.
    virtual QCoro::Task<void> close() = 0;
};
