/*
 * Adapts a bundle of process services to the AiSettingsServices interface, through which the AI
 * settings page works. The caller fills a struct of references, the adapter keeps a copy of it,
 * and the plain getters answer straight from that copy. Beside the borrowed services the adapter
 * owns four AiSettingsKernel objects of its own, and kernel() returns a kernel by reference, so
 * its caller must not delete it.
 */
#pragma once

#include "providers/settings/ai_settings_services.h"

#include <memory>

// Forward declarations are enough here, since the struct holds these types only by reference or
// pointer.
class AntigravityKernelManager;
class ApiService;
class ClaudeKernelManager;
class CodexKernelManager;
class CodexRuntimeUpdateService;
class DevinKernelManager;
class DeviceRegistryService;

// The process's services as the AI settings page sees them.
struct AppAiSettingsServiceParts {
    // A reference cannot be empty or reseated, so each of these services must exist before the
    // struct is filled and must outlive the adapter.
    Clock &clock;
    PreferenceStore &preferences;
    CredentialStore &credentials;
    ModelPreferencesService::CodexModelUpdates &codexModelUpdates;
    ApiService &api;
    DeviceRegistryService &devices;
    CodexKernelManager &codex;
    DevinKernelManager &devin;
    ClaudeKernelManager &claude;
    AntigravityKernelManager &antigravity;
    // None when the process has no updater.
    CodexRuntimeUpdateService *runtimeUpdater = nullptr;
};

class AppAiSettingsServices final : public AiSettingsServices {
public:
    explicit AppAiSettingsServices(AppAiSettingsServiceParts parts);
    ~AppAiSettingsServices() override;

    AiSettingsKernel &kernel(AiKernel kernel) override;
    PreferenceStore &preferences() override { return m_parts.preferences; }
    CredentialStore &credentials() override { return m_parts.credentials; }
    Clock &clock() override { return m_parts.clock; }
    ModelPreferencesService::CodexModelUpdates &codexModelUpdates() override { return m_parts.codexModelUpdates; }
    QString authToken() const override;
    QString deviceId() override;
    QCoro::Task<QStringList> getToviraModels() override;
    QCoro::Task<AccountAgentDefaultState> getAccountAgentDefault() override;
    QCoro::Task<AccountAgentDefaultState> updateAccountAgentDefault(AiKernel kernel, QString modelSource,
                                                                    QString modelId, QString reasoningEffort,
                                                                    std::optional<qint64> revision) override;
    QCoro::Task<void> upsertWorkerKernelCatalog(QString workerId, AiKernel kernel, QString authState,
                                                QList<KernelModelOption> models) override;
    Broadcast<CodexRuntimeUpdateSnapshot> *runtimeUpdates() override;
    CodexRuntimeUpdateSnapshot runtimeSnapshot() const override;
    QCoro::Task<void> checkRuntimeNow() override;
    bool openUrl(const QUrl &url) override;

private:
    // Copying the struct copies references, not services, so destroying the adapter leaves the
    // services alone.
    AppAiSettingsServiceParts m_parts;
    // Owned here, unlike the services above. Members are destroyed in reverse order, so the
    // kernels go before m_parts.
    std::unique_ptr<AiSettingsKernel> m_codex;
    std::unique_ptr<AiSettingsKernel> m_devin;
    std::unique_ptr<AiSettingsKernel> m_claude;
    std::unique_ptr<AiSettingsKernel> m_antigravity;
};
