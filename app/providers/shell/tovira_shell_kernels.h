#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_approval_request.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <optional>

// The account state of each local kernel as the composer shows it, the
// queue of local approval requests waiting for their dialog, and the error
// line above the composer.
class ToviraShellKernels : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    KernelAccountStatus status(AiKernel kernel) const { return m_statuses.value(kernel); }
    // True when it changed.
    bool setStatus(AiKernel kernel, const KernelAccountStatus &status);

    const QList<KernelApprovalRequest> &pendingApprovals() const { return m_pending; }
    void enqueue(const KernelApprovalRequest &request);
    std::optional<KernelApprovalRequest> takeFirst();
    QList<KernelApprovalRequest> takeAll();
    bool draining() const { return m_draining; }
    void setDraining(bool draining) { m_draining = draining; }

    const QString &inlineError() const { return m_inlineError; }
    void setInlineError(const QString &error);

Q_SIGNALS:
    void statusesChanged();
    void approvalsChanged();
    void inlineErrorChanged();

private:
    QMap<AiKernel, KernelAccountStatus> m_statuses;
    QList<KernelApprovalRequest> m_pending;
    bool m_draining = false;
    QString m_inlineError;
};
