/*
 * Gives the general process transport its Codex wording and its ways of being built: both attach
 * forms end in the base's attachTransport, which is told the type to construct, while the
 * constructor passes on a process and a job that already exist.
 */
#include "agent_kernel/codex/process_codex_rpc_transport.h"

#include "agent_kernel/devin/native_windows_job_handle.h"
#include "agent_kernel/devin/windows_process_job.h"

#include <QtCore/QProcess>

namespace {

ProcessJsonRpcTransport::Texts codexTexts()
{
    return {QStringLiteral("Codex App Server transport is closed"), QStringLiteral("Codex App Server did not exit")};
}

} // namespace

ProcessCodexRpcTransport::ProcessCodexRpcTransport(std::unique_ptr<QProcess> process,
                                                   std::shared_ptr<WindowsProcessJob> job, Clock &clock)
    : ProcessJsonRpcTransport(std::move(process), std::move(job), codexTexts(), clock)
{
}

QCoro::Task<std::shared_ptr<ProcessCodexRpcTransport>> ProcessCodexRpcTransport::attach(
    std::unique_ptr<QProcess> process, Clock &clock)
{
    // Null means that the caller made no job handle, the case in which a new job is created.
    return attach(std::move(process), nullptr, clock);
}

QCoro::Task<std::shared_ptr<ProcessCodexRpcTransport>> ProcessCodexRpcTransport::attach(
    std::unique_ptr<QProcess> process, std::unique_ptr<NativeWindowsJobHandle> jobHandle, Clock &clock)
{
    return attachTransport<ProcessCodexRpcTransport>(std::move(process), std::move(jobHandle), clock);
}
