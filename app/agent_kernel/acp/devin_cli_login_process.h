#pragma once

#include "agent_kernel/acp/devin_acp_transport.h"
#include "core/completer.h"

#include <qcoro/qcorotask.h>

#include <memory>

class QProcess;

// A running command-line sign-in of an agent (the Devin CLI's "auth login",
// also Claude Code's): what the adapters see of it.
class DevinCliLoginProcess {
public:
    virtual ~DevinCliLoginProcess() = default;

    // Standard output, decoded as strict UTF-8 and split into lines; a line
    // that is not valid UTF-8, or longer than 1 MiB, is refused alone on the
    // stream.
    virtual DevinAcpLineStream &outputLines() = 0;
    // Ends the process (not the processes it started).
    virtual void kill() = 0;
    // The exit code once the process has ended; any number of waiters.
    virtual QCoro::Task<int> exitCode() = 0;

protected:
    DevinCliLoginProcess() = default;
    DevinCliLoginProcess(const DevinCliLoginProcess &) = delete;
    DevinCliLoginProcess &operator=(const DevinCliLoginProcess &) = delete;
};

// A sign-in process started with its standard streams piped. Its output is
// read once the first listener subscribes; a line past 1 MiB is one error,
// after which nothing more is taken. Its standard error is read and dropped,
// so that the process never stalls on a full pipe.
class ProcessDevinCliLoginProcess final : public DevinCliLoginProcess {
public:
    // Raises the StateError "stdio is not connected" when the process's
    // standard output is not a pipe of its own.
    explicit ProcessDevinCliLoginProcess(std::unique_ptr<QProcess> process);
    // A process still running is left running: the sign-in is the user's
    // and may outlive the application. Its object goes once it ends.
    ~ProcessDevinCliLoginProcess() override;

    DevinAcpLineStream &outputLines() override;
    void kill() override;
    QCoro::Task<int> exitCode() override;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
