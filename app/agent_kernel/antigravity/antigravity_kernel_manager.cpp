/*
 * Wires the Antigravity adapter into the shared account management. The public constructor creates
 * one adapter over the default session store and delegates to the private one, so the base class
 * and `adapter()` work on the same object.
 */
#include "agent_kernel/antigravity/antigravity_kernel_manager.h"

#include "agent_kernel/antigravity/antigravity_kernel_adapter.h"

AntigravityKernelManager::AntigravityKernelManager(AgentDiagnosticLogService &diagnosticLog,
                                                   CredentialStore &credentials, PreferenceStore &preferences,
                                                   Clock &clock)
    : AntigravityKernelManager(
          std::make_shared<AntigravityKernelAdapter>(diagnosticLog, credentials,
                                                     AntigravityKernelAdapter::defaultSessionStore(preferences),
                                                     AntigravityKernelAdapterOptions{.clock = &clock}),
          clock)
{
}

// The base is initialised before `m_adapter`, so it copies the pointer before the move empties the
// parameter.
AntigravityKernelManager::AntigravityKernelManager(std::shared_ptr<AntigravityKernelAdapter> adapter, Clock &clock)
    : KernelAccountManager(KernelAccountProfile::antigravity(), adapter, clock)
    , m_adapter(std::move(adapter))
{
}

AntigravityKernelManager::~AntigravityKernelManager() = default;
