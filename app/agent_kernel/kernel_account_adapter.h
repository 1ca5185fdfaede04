#pragma once

#include "agent_kernel/kernel_account.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

// The account calls a kernel account manager makes on its kernel's adapter.
// The calls that only one kernel has answer, on the others, as a kernel
// without that ability would.
class KernelAccountAdapter {
public:
    virtual ~KernelAccountAdapter() = default;

    // The kernel's sign-in status; `refresh` asks for a fresh reading where
    // the kernel caches one.
    virtual QCoro::Task<KernelAccountStatus> accountStatus(bool refresh) = 0;
    virtual QCoro::Task<KernelLoginChallenge> startLogin() = 0;
    virtual QCoro::Task<void> logout() = 0;

    // Signs in with a credential stored on this machine; true when there was
    // one and it worked. Default: there is none.
    virtual QCoro::Task<bool> authenticateWithCredential();
    // Forgets a cached error status, so that the next reading probes again.
    // Default: nothing is cached.
    virtual QCoro::Task<void> retryAccountNow();
    // Stores the kernel's API key; an empty key deletes it. Default: the
    // kernel takes no key (an UnsupportedOperationError).
    virtual QCoro::Task<void> saveApiKey(QString key);

protected:
    KernelAccountAdapter() = default;
};
