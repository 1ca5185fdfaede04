#pragma once

#include "agent_kernel/jsonrpc/json_rpc_transport.h"
#include "core/completer.h"
#include "core/errors.h"

#include <QtCore/QStringList>

#include <memory>
#include <vector>

// A transport without a child: the test plays the agent by adding output
// lines and ending its exit, and reads what the client wrote. With held
// writes, each write waits for its own gate, which the test opens (or fails)
// in any order.
class FakeJsonRpcTransport final : public JsonRpcTransport {
public:
    // Like the process transport, fails what still waits on it: the exit of
    // a child that never ended and writes whose gate was never opened.
    ~FakeJsonRpcTransport() override
    {
        const StateError closed(QStringLiteral("transport closed"));
        m_exit.completeError(closed);
        for (const Completer<void> &gate : gates)
            gate.completeError(closed);
    }

    JsonRpcLineStream &outputLines() override { return m_output; }
    JsonRpcLineStream &errorLines() override { return m_error; }
    QCoro::Task<int> exitCode() override { return m_exit.task(); }

    // Records the line when the write begins.
    QCoro::Task<void> writeLine(QString line) override
    {
        written.append(line);
        if (!holdWrites)
            co_return;
        const Completer<void> gate;
        gates.push_back(gate);
        co_await gate;
    }

    QCoro::Task<void> close() override
    {
        ++closes;
        co_return;
    }

    void exit(int code) { m_exit.complete(code); }

    QStringList written;
    bool holdWrites = false;
    std::vector<Completer<void>> gates;
    int closes = 0;

private:
    JsonRpcLineStream m_output;
    JsonRpcLineStream m_error;
    Completer<int> m_exit;
};
