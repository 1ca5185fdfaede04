/*
 * Fits the shared JSON-RPC process transport to ACP agents by giving it their error texts and
 * closing option. Both attach forms end in the base's attachTransport, which is told to build this
 * class.
 */
#include "agent_kernel/acp/process_devin_acp_transport.h"

#include "agent_kernel/devin/native_windows_job_handle.h"
#include "agent_kernel/devin/windows_process_job.h"

#include <QtCore/QProcess>

namespace {

ProcessJsonRpcTransport::Texts acpTransportTexts()
{
    return {QStringLiteral("Devin ACP transport is closed"), QStringLiteral("Devin ACP process did not exit")};
}

ProcessJsonRpcTransport::Options acpTransportOptions()
{
    // The job's closing comes after the forced kill of the process tree, so the kill still finds
    // the agent there to start from.
    return {.killTreeBeforeJob = true};
}

} // namespace

ProcessDevinAcpTransport::ProcessDevinAcpTransport(std::unique_ptr<QProcess> process,
                                                   std::shared_ptr<WindowsProcessJob> job, Clock &clock)
    : ProcessJsonRpcTransport(std::move(process), std::move(job), acpTransportTexts(), clock, acpTransportOptions())
{
}

QCoro::Task<std::shared_ptr<ProcessDevinAcpTransport>> ProcessDevinAcpTransport::attach(
    std::unique_ptr<QProcess> process, Clock &clock)
{
    // The null handle stands for a job the caller did not make.
    return attach(std::move(process), nullptr, clock);
}

QCoro::Task<std::shared_ptr<ProcessDevinAcpTransport>> ProcessDevinAcpTransport::attach(
    std::unique_ptr<QProcess> process, std::unique_ptr<NativeWindowsJobHandle> jobHandle, Clock &clock)
{
    return attachTransport<ProcessDevinAcpTransport>(std::move(process), std::move(jobHandle), clock);
}
