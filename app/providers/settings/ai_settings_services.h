#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/broadcast.h"
#include "models/session_agent_profile_state.h"
#include "services/codex_runtime/codex_runtime_update_snapshot.h"
#include "services/settings/model_preferences_service.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

class Clock;
class CredentialStore;
class PreferenceStore;
class QNetworkAccessManager;

// One agent kernel's account, catalogue and stored connection as the AI
// settings page reaches them: the kernel's manager and adapter behind one
// narrow seam, so that the page's state runs in tests against a fake kernel.
// The calls a kernel does not have raise UnsupportedOperationError.
class AiSettingsKernel {
public:
    virtual ~AiSettingsKernel() = default;

    virtual KernelAccountStatus accountStatus() const = 0;
    // Changes only; no replay.
    virtual Broadcast<KernelAccountStatus> &accountStatuses() = 0;
    // The first check; later calls answer the status kept.
    virtual QCoro::Task<KernelAccountStatus> initializeAccount() = 0;
    // A shared re-read; `force` starts a new one where the kernel supports it.
    virtual QCoro::Task<KernelAccountStatus> refreshAccount(bool force) = 0;
    // Forgets a remembered error, then re-reads.
    virtual QCoro::Task<KernelAccountStatus> retryAccount() = 0;
    virtual QCoro::Task<KernelLoginChallenge> startLogin() = 0;
    virtual QCoro::Task<void> logout() = 0;
    // Publishes the error state with the failure's text.
    virtual void reportAccountError(const std::exception_ptr &error) = 0;
    virtual QCoro::Task<QList<KernelModelOption>> listModels() = 0;

    // The stored API key, "" when none.
    virtual QCoro::Task<QString> readApiKey();
    // Stores the key in the adapter alone (an empty key deletes it).
    virtual QCoro::Task<void> storeApiKey(QString key);
    // Stores the key through the manager, which then reads the account
    // afresh (an empty key deletes it).
    virtual QCoro::Task<KernelAccountStatus> saveApiKey(QString key);
    virtual QCoro::Task<QString> readBaseUrl();
    virtual QCoro::Task<void> saveBaseUrl(QString url);
};

// What the AI settings page asks of the process: the four kernels, the
// stores its preference and endpoint services run on, the cloud, the Codex
// runtime updater and the URL launcher. Failures arrive as exceptions.
class AiSettingsServices {
public:
    virtual ~AiSettingsServices() = default;

    // One of codex, devin, claudeCode and antigravity.
    virtual AiSettingsKernel &kernel(AiKernel kernel) = 0;

    virtual PreferenceStore &preferences() = 0;
    virtual CredentialStore &credentials() = 0;
    virtual Clock &clock() = 0;
    virtual ModelPreferencesService::CodexModelUpdates &codexModelUpdates() = 0;
    // The client the endpoint service sends with; null: its own.
    virtual QNetworkAccessManager *endpointClient() { return nullptr; }

    // The cloud. The token is the user's, else the fallback; "" when none.
    virtual QString authToken() const = 0;
    virtual QString deviceId() = 0;
    virtual QCoro::Task<QStringList> getToviraModels() = 0;
    virtual QCoro::Task<AccountAgentDefaultState> getAccountAgentDefault() = 0;
    virtual QCoro::Task<AccountAgentDefaultState> updateAccountAgentDefault(AiKernel kernel, QString modelSource,
                                                                            QString modelId, QString reasoningEffort,
                                                                            std::optional<qint64> revision) = 0;
    virtual QCoro::Task<void> upsertWorkerKernelCatalog(QString workerId, AiKernel kernel, QString authState,
                                                        QList<KernelModelOption> models) = 0;

    // The Codex runtime updater; the stream is null when there is none.
    virtual Broadcast<CodexRuntimeUpdateSnapshot> *runtimeUpdates() = 0;
    virtual CodexRuntimeUpdateSnapshot runtimeSnapshot() const = 0;
    virtual QCoro::Task<void> checkRuntimeNow() = 0;

    // Opens the address in the system's default way; false when it could not.
    virtual bool openUrl(const QUrl &url) = 0;
};

// A sign-in address an agent handed over opens only when it is https, or
// http to a loopback host (a local callback page): anything else (file:,
// custom schemes, plain http to the network) is refused.
bool isOpenableSignInUrl(const QUrl &url);
