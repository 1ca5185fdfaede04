#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/completer.h"
#include "core/lifetime.h"
#include "core/serial_chain.h"
#include "models/model_ref.h"
#include "models/session_agent_profile_state.h"
#include "providers/composer/composer_hooks.h"
#include "providers/composer/composer_model_selection.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <map>
#include <optional>

class ModelPreferencesService;
class PreferenceStore;

// What the composer's model choice reaches outside the screen: the signed-in
// account, the cloud's profile routes, the account database's copy, the
// preferences and the kernels' model lists. Faked in tests.
class ComposerModelServices {
public:
    virtual ~ComposerModelServices() = default;
    virtual bool isLoggedIn() const = 0;
    virtual bool hasRestorableSession() const = 0;
    virtual QString accountEmail() const = 0;
    virtual QString apiBaseUrl() const = 0;
    virtual PreferenceStore &preferences() = 0;
    virtual ModelPreferencesService &modelPreferences() = 0;
    // The account database's copy; none when it has none.
    virtual QCoro::Task<std::optional<SessionAgentProfileState>> loadDatabaseProfile(QString sessionId) = 0;
    virtual QCoro::Task<SessionAgentProfileState> getSessionAgentProfile(QString sessionId) = 0;
    // ApiRequestException 409 for a stale expected revision.
    virtual QCoro::Task<SessionAgentProfileState> updateSessionAgentProfile(QString sessionId, AiKernel kernel,
                                                                            QString modelSource, QString modelId,
                                                                            QString effort,
                                                                            qint64 expectedRevision) = 0;
    virtual QCoro::Task<void> updateAccountAgentDefault(AiKernel kernel, QString modelSource, QString modelId,
                                                        QString effort) = 0;
    // The kernel's own list.
    virtual QCoro::Task<QList<KernelModelOption>> listModels(AiKernel kernel) = 0;
    // The kernel's first account check (its manager publishes the status),
    // and the status its manager holds now.
    virtual QCoro::Task<KernelAccountStatus> initializeAccount(AiKernel kernel) = 0;
    virtual KernelAccountStatus accountStatus(AiKernel kernel) = 0;
    virtual QCoro::Task<void> startLogin(AiKernel kernel) = 0;
    // The cloud's platform models into the preferences; failures are kept
    // to itself.
    virtual QCoro::Task<void> refreshKelvraModels() = 0;
    virtual void reportAccountError(AiKernel kernel, std::exception_ptr failure) = 0;
    // The screen's local model runtimes stop (a user-endpoint model came or
    // went).
    virtual QCoro::Task<void> stopLocalRuntimes() = 0;
};

// The composer's model choice: the offered models, the kernels' option
// lists and account states, the selection and the selected session's agent
// profile with its pending change. A change the user made on this device
// wins over every other copy until the cloud accepts it; otherwise the
// higher revision wins. Every choice raises a generation, so a choice whose
// wait outlives a later one leaves its results unapplied.
class ToviraComposerModels : public QObject {
    Q_OBJECT

public:
    static inline const QString kDefaultPlatformModel = QStringLiteral("qwen3.8-max");
    static constexpr const char *kProfileConflict = "session AI profile changed on another device";

    struct Services {
        ComposerModelServices &services;
        ComposerHooks hooks = {};
        // The installed skills are loaded again (skills follow the kernel).
        std::function<void()> reloadSkills = [] {};
    };

    explicit ToviraComposerModels(Services services, QObject *parent = nullptr);
    ~ToviraComposerModels() override;

    // --- what the selector shows ---
    const ComposerModelSelection &selection() const { return m_selection; }
    const QList<ModelRef> &visibleModels() const { return m_visibleModels; }
    const QList<KernelModelOption> &codexModelOptions() const { return m_codexOptions; }
    const QList<KernelModelOption> &devinModelOptions() const { return m_devinOptions; }
    const QList<KernelModelOption> &claudeModelOptions() const { return m_claudeOptions; }
    KernelAccountState status(AiKernel kernel) const;
    bool profilePending() const { return m_profilePending; }
    quint64 modelSelectionGeneration() const { return m_generation; }
    QStringList activeReasoningEffortOptions() const;
    QStringList effortOptions(AiKernel kernel) const;

    // --- the lists ---
    // The first entry of each identity, none with a blank model id.
    static QList<ModelRef> mergeModelRefs(const QList<ModelRef> &refs);
    // A kernel that is not signed in offers no models and no efforts.
    void setKernelStatus(AiKernel kernel, KernelAccountState state);
    // The kernels' accounts, their model lists and the remembered choice, as
    // the preferences hold them; the newest run applies what it finds.
    QCoro::Task<void> initializeModels();
    void setVisibleModels(QList<ModelRef> models);
    QCoro::Task<void> loadClaudeModels(bool refresh = false);
    QCoro::Task<void> loadDevinModels();
    QCoro::Task<void> loadAntigravityModels();
    void handleCodexModelCatalogUpdate(const QList<KernelModelOption> &options);

    // --- choices ---
    QCoro::Task<void> setSelectedModel(ModelRef model);
    QCoro::Task<void> setActiveReasoningEffort(QString effort);
    // Restores what a message was sent with, without storing it anywhere.
    void applyMessageExecutionSelection(const PushMessage &message);

    // --- the selected session's agent profile ---
    ModelRef modelForAgentProfile(const SessionAgentProfileState &profile,
                                  const QList<KernelModelOption> &codexOptions,
                                  const QList<ModelRef> &userApiModels) const;
    QCoro::Task<void> loadSessionAgentProfile(QString sessionId);
    // A session the composer made for what it showed (a send or an
    // attachment with no session selected) runs on that choice: it stays
    // shown and becomes the session's profile. False when there was no
    // choice to carry; the session's own profile is then loaded as usual.
    bool carrySelectionInto(const QString &sessionId, const ComposerModelSelection &shown);
    void restoreRememberedSessionProfile(const QString &sessionId);
    QCoro::Task<void> applySynchronizedAgentProfile(SessionAgentProfileState profile, bool allowPending = false,
                                                    bool cache = true, bool force = false);
    void handleSynchronizedAgentProfile(const SessionAgentProfileState &profile);
    QCoro::Task<bool> persistSelectedSessionAgentProfile(AiKernel kernel, QString modelId, QString modelSource,
                                                         QString effort);
    QCoro::Task<bool> syncPendingSelectedProfile();

    // Nothing changes after this.
    void dispose();

Q_SIGNALS:
    // Anything the selector shows changed.
    void changed();

private:
    struct ProfileApply {
        SessionAgentProfileState profile;
        ModelRef model;
        QString effort;
        QList<KernelModelOption> codexOptions;
        QList<KernelModelOption> devinOptions;
        QList<ModelRef> userApiModels;
    };
    QString selectedSessionId() const { return m_services.hooks.selectedSessionId(); }
    bool signedIn() const { return m_services.services.isLoggedIn(); }
    void refreshKernelModels(ModelSource source, const QList<KernelModelOption> &options);
    void applyProfile(const ProfileApply &apply);
    ProfileApply cloudProfileApply(const SessionAgentProfileState &profile);
    QCoro::Task<void> cacheAgentProfile(SessionAgentProfileState profile);
    QCoro::Task<bool> syncPendingSelectedProfileOnce();
    QCoro::Task<void> setKernelEffort(AiKernel kernel, QString effort);
    // The account check's answer; the manager's status when it fails.
    QCoro::Task<KernelAccountStatus> initializedStatus(AiKernel kernel);
    QString newChangeId() const;
    void emitChanged();

    Services m_services;
    ComposerModelSelection m_selection;
    QList<ModelRef> m_visibleModels;
    QList<KernelModelOption> m_codexOptions;
    QList<KernelModelOption> m_devinOptions;
    QList<KernelModelOption> m_claudeOptions;
    std::map<AiKernel, KernelAccountState> m_statuses;
    quint64 m_generation = 0;
    quint64 m_initGeneration = 0;
    bool m_profilePending = false;
    QHash<QString, SessionAgentProfileState> m_remembered;
    QSet<QString> m_pendingSessions;
    SerialChain m_profileSaveChain;
    std::optional<Completer<bool>> m_syncInFlight;
    bool m_disposed = false;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
