/*
 * Builds the kernel's account manager around one shared adapter: the public constructor creates
 * it, and the private one hands it to the base class and keeps it for adapter().
 */
#include "agent_kernel/claude/claude_kernel_manager.h"

#include "agent_kernel/claude/claude_kernel_adapter.h"
#include <nlohmann/json.hpp>

ClaudeKernelManager::ClaudeKernelManager(AgentDiagnosticLogService &diagnosticLog, CredentialStore &credentials,
                                         PreferenceStore &preferences, Clock &clock,
                                         GatewayModels fetchGatewayModels)
    : ClaudeKernelManager(
          std::make_shared<ClaudeKernelAdapter>(
              diagnosticLog, credentials, preferences, ClaudeKernelAdapter::defaultSessionStore(preferences),
              ClaudeKernelAdapterOptions{.clock = &clock, .fetchGatewayModels = std::move(fetchGatewayModels)}),
          clock)
{
}

// The base is initialised before the member, so it gets a copy of the pointer; a move there would
// leave m_adapter empty.
ClaudeKernelManager::ClaudeKernelManager(std::shared_ptr<ClaudeKernelAdapter> adapter, Clock &clock)
    : KernelAccountManager(KernelAccountProfile::claudeCode(), adapter, clock)
    , m_adapter(std::move(adapter))
{
}

ClaudeKernelManager::~ClaudeKernelManager() = default;
