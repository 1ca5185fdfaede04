#pragma once

#include "agent_kernel/kernel_account_manager.h"

#include <memory>

class AgentDiagnosticLogService;
class AntigravityKernelAdapter;
class CredentialStore;
class PreferenceStore;

// The process-wide sign-in state of the Antigravity kernel, over the
// process-wide Antigravity adapter (default launcher, bindings under the
// kernel's ".v1" key), which also serves the model list.
class AntigravityKernelManager final : public KernelAccountManager {
public:
    AntigravityKernelManager(AgentDiagnosticLogService &diagnosticLog, CredentialStore &credentials,
                             PreferenceStore &preferences, Clock &clock = Clock::system());
    ~AntigravityKernelManager() override;

    AntigravityKernelAdapter &adapter() const { return *m_adapter; }

private:
    AntigravityKernelManager(std::shared_ptr<AntigravityKernelAdapter> adapter, Clock &clock);

    std::shared_ptr<AntigravityKernelAdapter> m_adapter;
};
