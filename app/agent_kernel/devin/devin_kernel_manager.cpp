/*
 * Builds the Devin account manager around one adapter: the public constructor creates it and
 * delegates to the private one, which shares it with the base class.
 */
#include "agent_kernel/devin/devin_kernel_manager.h"

#include "agent_kernel/devin/devin_kernel_adapter.h"

DevinKernelManager::DevinKernelManager(AgentDiagnosticLogService &diagnosticLog, CredentialStore &credentials,
                                       PreferenceStore &preferences, Clock &clock)
    : DevinKernelManager(std::make_shared<DevinKernelAdapter>(diagnosticLog, credentials,
                                                              DevinKernelAdapter::defaultSessionStore(preferences),
                                                              DevinKernelAdapterOptions{.clock = &clock}),
                         clock)
{
}

// The base is initialised first and reads the parameter, so the move into m_adapter must come
// after it.
DevinKernelManager::DevinKernelManager(std::shared_ptr<DevinKernelAdapter> adapter, Clock &clock)
    : KernelAccountManager(KernelAccountProfile::devin(), adapter, clock)
    , m_adapter(std::move(adapter))
{
}

DevinKernelManager::~DevinKernelManager() = default;
