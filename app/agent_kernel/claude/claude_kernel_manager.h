#pragma once

#include "agent_kernel/kernel_account_manager.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class AgentDiagnosticLogService;
class ClaudeKernelAdapter;
class CredentialStore;
class PreferenceStore;

// The process-wide sign-in state of the Claude Code kernel, over the
// process-wide Claude Code adapter (default launcher, bindings under the
// kernel's ".v1" key), which also serves the model list, the stored key and
// base URL and the stop button.
class ClaudeKernelManager final : public KernelAccountManager {
public:
    // The model ids of a user's gateway (base URL, key); none: no gateway
    // catalogue.
    using GatewayModels = std::function<QCoro::Task<QStringList>(QString baseUrl, QString apiKey)>;

    ClaudeKernelManager(AgentDiagnosticLogService &diagnosticLog, CredentialStore &credentials,
                        PreferenceStore &preferences, Clock &clock = Clock::system(),
                        GatewayModels fetchGatewayModels = {});
    ~ClaudeKernelManager() override;

    ClaudeKernelAdapter &adapter() const { return *m_adapter; }

private:
    ClaudeKernelManager(std::shared_ptr<ClaudeKernelAdapter> adapter, Clock &clock);

    std::shared_ptr<ClaudeKernelAdapter> m_adapter;
};
