#pragma once

#include "core/completer.h"
#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "providers/settings/ai_settings_services.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <exception>
#include <map>
#include <memory>

// A recorder of calls shared by the fake kernels and the fake page services:
// every asynchronous call is recorded as "name" or "name:argument", may be
// held at a gate until the test completes it, and fails with the exception
// set for its name.
struct AiSettingsCallLog {
    QStringList calls;
    QMap<QString, std::exception_ptr> failures;
    QMap<QString, Completer<void>> gates;

    int count(const QString &name) const;
    QCoro::Task<void> enter(QString name, QString argument = {});
};

// One kernel in memory. Its status stream is queued like a manager's.
class FakeAiSettingsKernel final : public AiSettingsKernel {
public:
    explicit FakeAiSettingsKernel(QString name, AiSettingsCallLog &log);

    KernelAccountStatus status;
    // What a read answers; the status when none.
    std::optional<KernelAccountStatus> readAnswer;
    QList<KernelModelOption> catalog;
    KernelLoginChallenge challenge;
    // What startLogin leaves the account in; unchanged when none.
    std::optional<KernelAccountStatus> afterLogin;
    QString storedKey;
    QString storedBaseUrl;

    // Makes the status current and tells the listeners.
    void publish(const KernelAccountStatus &next);

    KernelAccountStatus accountStatus() const override { return status; }
    Broadcast<KernelAccountStatus> &accountStatuses() override { return m_statuses; }
    QCoro::Task<KernelAccountStatus> initializeAccount() override;
    QCoro::Task<KernelAccountStatus> refreshAccount(bool force) override;
    QCoro::Task<KernelAccountStatus> retryAccount() override;
    QCoro::Task<KernelLoginChallenge> startLogin() override;
    QCoro::Task<void> logout() override;
    void reportAccountError(const std::exception_ptr &error) override;
    QCoro::Task<QList<KernelModelOption>> listModels() override;
    QCoro::Task<QString> readApiKey() override;
    QCoro::Task<void> storeApiKey(QString key) override;
    QCoro::Task<KernelAccountStatus> saveApiKey(QString key) override;
    QCoro::Task<QString> readBaseUrl() override;
    QCoro::Task<void> saveBaseUrl(QString url) override;

private:
    QCoro::Task<KernelAccountStatus> read(QString call);

    QString m_name;
    AiSettingsCallLog &m_log;
    Broadcast<KernelAccountStatus> m_statuses{BroadcastDelivery::queued};
};

// The AI settings page's process in memory: real in-memory stores, a
// virtual clock, four fake kernels and a recorded cloud.
class FakeAiSettingsServices final : public AiSettingsServices {
public:
    FakeAiSettingsServices();
    ~FakeAiSettingsServices() override;

    AiSettingsCallLog log;
    MemoryPreferenceStore preferenceStore;
    MemoryCredentialStore credentialStore;
    VirtualClock virtualClock;
    ModelPreferencesService::CodexModelUpdates codexUpdates{BroadcastDelivery::queued};
    FakeAiSettingsKernel codex{QStringLiteral("codex"), log};
    FakeAiSettingsKernel devin{QStringLiteral("devin"), log};
    FakeAiSettingsKernel claude{QStringLiteral("claude"), log};
    FakeAiSettingsKernel antigravity{QStringLiteral("antigravity"), log};

    QString token = QStringLiteral("user-token");
    QString device = QStringLiteral("dev-1");
    QStringList toviraModels;
    AccountAgentDefaultState agentDefault;
    struct Update {
        AiKernel kernel;
        QString modelSource;
        QString modelId;
        QString effort;
        std::optional<qint64> revision;
    };
    QList<Update> updates;
    struct Publish {
        QString workerId;
        AiKernel kernel;
        QString authState;
        QList<KernelModelOption> models;
    };
    QList<Publish> publishes;
    // Null: no updater.
    std::unique_ptr<Broadcast<CodexRuntimeUpdateSnapshot>> updater;
    CodexRuntimeUpdateSnapshot snapshot;
    QList<QUrl> openedUrls;
    bool launcherWorks = true;
    // Stands in for the fake Codex kernel when set (a real program's).
    AiSettingsKernel *codexKernel = nullptr;

    // The publishes of one kernel, in order.
    QList<Publish> publishesOf(AiKernel kernel) const;

    AiSettingsKernel &kernel(AiKernel kernel) override;
    PreferenceStore &preferences() override { return preferenceStore; }
    CredentialStore &credentials() override { return credentialStore; }
    Clock &clock() override { return virtualClock; }
    ModelPreferencesService::CodexModelUpdates &codexModelUpdates() override { return codexUpdates; }
    QString authToken() const override { return token; }
    QString deviceId() override { return device; }
    QCoro::Task<QStringList> getToviraModels() override;
    QCoro::Task<AccountAgentDefaultState> getAccountAgentDefault() override;
    QCoro::Task<AccountAgentDefaultState> updateAccountAgentDefault(AiKernel kernel, QString modelSource,
                                                                    QString modelId, QString reasoningEffort,
                                                                    std::optional<qint64> revision) override;
    QCoro::Task<void> upsertWorkerKernelCatalog(QString workerId, AiKernel kernel, QString authState,
                                                QList<KernelModelOption> models) override;
    Broadcast<CodexRuntimeUpdateSnapshot> *runtimeUpdates() override { return updater.get(); }
    CodexRuntimeUpdateSnapshot runtimeSnapshot() const override { return snapshot; }
    QCoro::Task<void> checkRuntimeNow() override;
    bool openUrl(const QUrl &url) override;
};

KernelAccountStatus aiSettingsSignedIn(const char *email = "ada@example.com");
KernelAccountStatus aiSettingsSignedOut();
KernelModelOption aiSettingsOption(const char *id, QStringList efforts = {}, bool isDefault = false);
