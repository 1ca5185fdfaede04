/*
 * Adapts two settings services to the interface the execution host expects. Catalogue calls are
 * forwarded to the model preferences and the endpoint call to the endpoint service, with values
 * converted where the host uses its own types. It holds references and no state of its own.
 */
#include "services/settings/execution_host_model_preferences.h"

#include "services/settings/api_endpoint_service.h"
#include "services/settings/model_preferences_service.h"

ExecutionHostModelPreferences::ExecutionHostModelPreferences(ModelPreferencesService &models,
                                                             ApiEndpointService &endpoint)
    : m_models(models)
    , m_endpoint(endpoint)
{
}

Broadcast<QList<KernelModelOption>> &ExecutionHostModelPreferences::codexModelUpdates()
{
    return m_models.codexModelUpdates();
}

QList<KernelModelOption> ExecutionHostModelPreferences::readCodexModelOptions()
{
    return m_models.readCodexModelOptions();
}

QList<KernelModelOption> ExecutionHostModelPreferences::combineCodexModelOptions(
    const QList<KernelModelOption> &listed, const QList<KernelModelOption> &stored)
{
    return ModelPreferencesService::combineCodexModelOptions(listed, stored);
}

// Keeps only the model id of each reference, in the order read; duplicates are not removed.
QStringList ExecutionHostModelPreferences::readUserApiModelIds()
{
    QStringList ids;
    for (const ModelRef &ref : m_models.readUserApiModelRefs())
        ids.append(ref.modelId);
    return ids;
}

// Not a pure read: the underlying call may move a plain-text key into the credential store, and
// failures of either store reach the caller.
QCoro::Task<HostUserEndpoint> ExecutionHostModelPreferences::readStoredCurrentEndpoint()
{
    QCoro::Task<ApiEndpointValues> reading = m_endpoint.readStoredCurrent();
    const ApiEndpointValues values = co_await std::move(reading);
    // Filled by position, so the order must match the fields of HostUserEndpoint.
    co_return HostUserEndpoint{values.baseUrl, values.authToken, values.model};
}

QCoro::Task<void> ExecutionHostModelPreferences::saveClaudeModelOptions(QList<KernelModelOption> options)
{
    m_models.saveClaudeModelOptions(options);
    // Makes this a coroutine without any wait, so an exception from the save above reaches the
    // caller through the task.
    co_return;
}

QCoro::Task<void> ExecutionHostModelPreferences::saveAntigravityModelOptions(QList<KernelModelOption> options)
{
    m_models.saveAntigravityModelOptions(options);
    co_return;
}
