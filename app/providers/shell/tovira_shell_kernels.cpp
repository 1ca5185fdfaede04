/*
 * Keeps the account states, the approval queue (oldest out first) and the error line, and signals
 * when a status or error differs or the queue gains or loses requests.
 */
#include "providers/shell/tovira_shell_kernels.h"

bool ToviraShellKernels::setStatus(AiKernel kernel, const KernelAccountStatus &status)
{
    // A missing kernel reads as a default status, so contains() makes a first status count as a
    // change even when it equals that default.
    if (m_statuses.contains(kernel) && m_statuses.value(kernel) == status)
        return false;
    m_statuses.insert(kernel, status);
    Q_EMIT statusesChanged();
    return true;
}

void ToviraShellKernels::enqueue(const KernelApprovalRequest &request)
{
    m_pending.push_back(request);
    Q_EMIT approvalsChanged();
}

std::optional<KernelApprovalRequest> ToviraShellKernels::takeFirst()
{
    if (m_pending.isEmpty())
        return std::nullopt;
    KernelApprovalRequest first = m_pending.takeFirst();
    Q_EMIT approvalsChanged();
    return first;
}

QList<KernelApprovalRequest> ToviraShellKernels::takeAll()
{
    QList<KernelApprovalRequest> all = std::exchange(m_pending, {});
    if (!all.isEmpty())
        Q_EMIT approvalsChanged();
    return all;
}

void ToviraShellKernels::setInlineError(const QString &error)
{
    if (error == m_inlineError)
        return;
    m_inlineError = error;
    Q_EMIT inlineErrorChanged();
}
