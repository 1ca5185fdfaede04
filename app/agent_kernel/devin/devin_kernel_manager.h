#pragma once

#include "agent_kernel/kernel_account_manager.h"

#include <memory>

class AgentDiagnosticLogService;
class CredentialStore;
class DevinKernelAdapter;
class PreferenceStore;

// The process-wide sign-in state of the Devin kernel, over the process-wide
// Devin adapter (its bindings under the kernel's ".v1" key). The execution
// host and the main shell consult its remote-session marks to decide who
// answers the agent's approval requests.
class DevinKernelManager final : public KernelAccountManager {
public:
    DevinKernelManager(AgentDiagnosticLogService &diagnosticLog, CredentialStore &credentials,
                       PreferenceStore &preferences, Clock &clock = Clock::system());
    ~DevinKernelManager() override;

    DevinKernelAdapter &adapter() const { return *m_adapter; }

private:
    DevinKernelManager(std::shared_ptr<DevinKernelAdapter> adapter, Clock &clock);

    std::shared_ptr<DevinKernelAdapter> m_adapter;
};
