#pragma once

#include "services/execution_host/execution_host_neighbours.h"

class ApiEndpointService;
class ModelPreferencesService;

// The execution host's view of the model preferences and the user's own
// endpoint: the Codex catalogue and its stream, the catalogues it saves for
// Claude Code and Antigravity, and the endpoint with its models, which it
// publishes as this desktop's own catalogue.
class ExecutionHostModelPreferences final : public HostModelPreferences {
public:
    // Both outlive this view.
    ExecutionHostModelPreferences(ModelPreferencesService &models, ApiEndpointService &endpoint);

    Broadcast<QList<KernelModelOption>> &codexModelUpdates() override;
    QList<KernelModelOption> readCodexModelOptions() override;
    QList<KernelModelOption> combineCodexModelOptions(const QList<KernelModelOption> &listed,
                                                      const QList<KernelModelOption> &stored) override;
    QStringList readUserApiModelIds() override;
    QCoro::Task<HostUserEndpoint> readStoredCurrentEndpoint() override;
    QCoro::Task<void> saveClaudeModelOptions(QList<KernelModelOption> options) override;
    QCoro::Task<void> saveAntigravityModelOptions(QList<KernelModelOption> options) override;

private:
    ModelPreferencesService &m_models;
    ApiEndpointService &m_endpoint;
};
