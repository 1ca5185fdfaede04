#pragma once

#include "agent_kernel/codex/codex_rpc_transport.h"
#include "core/clock.h"

#include <memory>

class NativeWindowsJobHandle;
class QProcess;
class WindowsProcessJob;

// The Codex app server as a child process held in a WindowsProcessJob with
// everything it starts. Standard output and standard error become line
// streams; writes to standard input are serialized, so concurrent requests
// and answers never interleave.
class ProcessCodexRpcTransport final : public CodexRpcTransport {
public:
    // Takes over a started child and its job. The child's standard output
    // and standard error must be captured as separate channels; otherwise
    // this fails with the StateError "stdio is not connected".
    ProcessCodexRpcTransport(std::unique_ptr<QProcess> process, std::shared_ptr<WindowsProcessJob> job,
                             Clock &clock = Clock::system());
    // Without a close, the child and its tree are killed.
    ~ProcessCodexRpcTransport() override;
    ProcessCodexRpcTransport(const ProcessCodexRpcTransport &) = delete;
    ProcessCodexRpcTransport &operator=(const ProcessCodexRpcTransport &) = delete;

    // Puts a started child into a new job and builds the transport over it.
    // The child must have been prepared with WindowsProcessJob::prepareChild
    // before it started. When the job cannot be made (or the streams are
    // missing), the child is killed, its end is awaited for up to 5 s, and
    // the job's error is raised.
    static QCoro::Task<std::shared_ptr<ProcessCodexRpcTransport>> attach(std::unique_ptr<QProcess> process,
                                                                         Clock &clock = Clock::system());
    // The same with a job handle the caller made.
    static QCoro::Task<std::shared_ptr<ProcessCodexRpcTransport>> attach(
        std::unique_ptr<QProcess> process, std::unique_ptr<NativeWindowsJobHandle> jobHandle,
        Clock &clock = Clock::system());

    CodexRpcLineStream &outputLines() override;
    CodexRpcLineStream &errorLines() override;
    QCoro::Task<int> exitCode() override;
    // Fails with the StateError "Codex App Server transport is closed" once
    // a close has begun, or "stdio is not connected" when standard input is
    // gone. Completes when the line has reached the pipe.
    QCoro::Task<void> writeLine(QString line) override;
    // Waits up to 250 ms for the queued writes and closes standard input,
    // closes the job (which ends the tree), then waits up to 5 s for the
    // child's exit code; a child that does not end makes it fail with a
    // TimeoutError.
    QCoro::Task<void> close() override;

    bool isClosed() const;

private:
    struct State;
    static QCoro::Task<std::shared_ptr<ProcessCodexRpcTransport>> adopt(
        std::unique_ptr<QProcess> process, std::shared_ptr<WindowsProcessJob> job, std::exception_ptr failure,
        Clock &clock);
    static QCoro::Task<void> runWrite(std::shared_ptr<State> state, QString line);
    static QCoro::Task<void> runClose(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;
};
