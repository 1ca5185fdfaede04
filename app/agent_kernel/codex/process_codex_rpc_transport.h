#pragma once

#include "agent_kernel/codex/codex_rpc_transport.h"
#include "agent_kernel/jsonrpc/process_json_rpc_transport.h"
#include "core/clock.h"

#include <memory>

class NativeWindowsJobHandle;
class QProcess;
class WindowsProcessJob;

// The Codex app server as a child process held in a WindowsProcessJob with
// everything it starts. A write once a close has begun fails with the
// StateError "Codex App Server transport is closed"; a child that has not
// ended 5 s after the job closed makes the close fail with the TimeoutError
// "Codex App Server did not exit".
class ProcessCodexRpcTransport final : public ProcessJsonRpcTransport {
public:
    ProcessCodexRpcTransport(std::unique_ptr<QProcess> process, std::shared_ptr<WindowsProcessJob> job,
                             Clock &clock = Clock::system());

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
};
