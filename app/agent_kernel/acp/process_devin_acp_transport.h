#pragma once

#include "agent_kernel/acp/devin_acp_transport.h"
#include "agent_kernel/jsonrpc/process_json_rpc_transport.h"
#include "core/clock.h"

#include <memory>

class NativeWindowsJobHandle;
class QProcess;
class WindowsProcessJob;

// An ACP agent (Devin, Claude Code or Antigravity) as a child process held
// in a WindowsProcessJob with everything it starts. Every ACP launcher
// starts its agent with its three standard streams as separate pipes, its
// environment passed through withoutSecretVariables and prepared with
// WindowsProcessJob::prepareChild, and hands it to attach() before anything
// is written to it.
//
// Standard output and standard error become line streams, decoded as strict
// UTF-8 and split at "\n", "\r\n" or a lone "\r"; a line that is not valid
// UTF-8, or longer than the shared transport's line limit, is refused on its
// stream and reading goes on.
//
// A write once a close has begun fails with the StateError "Devin ACP
// transport is closed" (the same text for all three kernels). close() waits
// up to 250 ms for the queued writes and closes standard input, ends the
// agent and its descendants by force while the agent has not yet been
// reaped, closes the job (which may fail with the TimeoutError "ACP process
// tree did not exit"), and waits up to 5 s for the exit code (else the
// TimeoutError "Devin ACP process did not exit"). Every call shares the first
// call's outcome.
class ProcessDevinAcpTransport final : public ProcessJsonRpcTransport {
public:
    // Without a job a close kills the agent alone.
    ProcessDevinAcpTransport(std::unique_ptr<QProcess> process, std::shared_ptr<WindowsProcessJob> job,
                             Clock &clock = Clock::system());

    // Puts a started agent into a new job and builds the transport over it.
    // When the job cannot be made (or the streams are missing), the agent is
    // killed, its end is awaited for up to 5 s, and the job's error is
    // raised.
    static QCoro::Task<std::shared_ptr<ProcessDevinAcpTransport>> attach(std::unique_ptr<QProcess> process,
                                                                         Clock &clock = Clock::system());
    // The same with a job handle the caller made.
    static QCoro::Task<std::shared_ptr<ProcessDevinAcpTransport>> attach(
        std::unique_ptr<QProcess> process, std::unique_ptr<NativeWindowsJobHandle> jobHandle,
        Clock &clock = Clock::system());
};
