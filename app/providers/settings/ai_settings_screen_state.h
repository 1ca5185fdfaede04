#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_account.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/broadcast.h"
#include "core/serial_chain.h"
#include "l10n/tovira_localizations.h"
#include "models/model_ref.h"
#include "providers/settings/settings_text.h"
#include "services/codex_runtime/codex_runtime_update_snapshot.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class AiSettingsKernel;
class AiSettingsServices;
class ApiEndpointService;
class ModelPreferencesService;

// A refresh asked for while its panel was busy, run once the panel is free.
struct AiPendingRefresh {
    bool pending = false;
    bool reread = false;

    void queue(bool refreshAccount)
    {
        pending = true;
        reread = reread || refreshAccount;
    }
    // The re-read flag of the refresh to start now; none when nothing waits.
    std::optional<bool> take()
    {
        if (!pending)
            return std::nullopt;
        pending = false;
        return std::exchange(reread, false);
    }
};

// The tabs of the AI settings page, in the tab bar's order.
enum class AiSettingsSource {
    kelvra,
    userApi,
    codex,
    devin,
    claude,
    antigravity,
};

inline constexpr std::array<AiSettingsSource, 6> kAiSettingsSources{
    AiSettingsSource::kelvra, AiSettingsSource::userApi, AiSettingsSource::codex,
    AiSettingsSource::devin,  AiSettingsSource::claude,  AiSettingsSource::antigravity};

// The tab's label, shown as it is.
QString aiSettingsSourceLabel(AiSettingsSource source);
// The title of the runtime row for the updater's snapshot, in the language
// of the localization.
QString codexRuntimeRowTitle(const CodexRuntimeUpdateSnapshot &snapshot, const ToviraLocalizations &l10n);
// The e-mail and the plan, those not empty, joined by " · ".
QString accountLine(const KernelAccountStatus &status);
// Each id trimmed, empty ones and repeats dropped, order kept.
QStringList mergeModels(const QStringList &ids);
// The first id naming gpt-5, opus or sonnet, else the first; "" for none.
QString pickPreferredModel(const QStringList &ids);
// The selected id, then up to eight well-known model families in order.
QStringList defaultVisibleModels(const QStringList &ids, const QString &selected);
// The host of the base URL, else "我的 API".
QString customApiEndpointNameOf(const QString &baseUrl);

// The state of the AI settings page: which models the chat offers, the
// user's own endpoint and each agent kernel's account. Every choice is
// written at once; kernel account actions go to the kernels. Results that
// arrive after the page was disposed, or after a newer choice, are dropped.
//
// Asynchronous operations may be awaited (tests do) or started and left
// (the view does); each guards itself against the state going away.
class AISettingsScreenState : public QObject {
    Q_OBJECT

public:
    static constexpr char kWorkerIdPrefix[] = "local_desktop_";

    explicit AISettingsScreenState(AiSettingsServices &services, QObject *parent = nullptr);
    ~AISettingsScreenState() override;

    // Subscribes and runs the load; the task is the load's.
    QCoro::Task<void> initState();
    // Drops every subscription; later results leave the page alone.
    void dispose();
    bool isShown() const { return !m_disposed; }

    // Frame.
    AiSettingsSource source() const { return m_source; }
    const SettingsText &statusText() const { return m_status; }
    std::optional<bool> statusSuccess() const { return m_statusSuccess; }
    void setStatus(const SettingsText &text, std::optional<bool> success);
    void openModelSettingsSource(AiSettingsSource source);

    // Platform panel.
    const QStringList &toviraModels() const { return m_toviraModels; }
    const QStringList &visibleToviraModels() const { return m_visibleTovira; }
    const QString &selectedToviraModel() const { return m_selectedTovira; }
    bool fetchingToviraModels() const { return m_fetchingTovira; }
    QCoro::Task<void> selectToviraModel(QString id);
    QCoro::Task<void> setVisibleToviraModels(QStringList ids);
    QCoro::Task<void> refreshToviraModels();

    // Kernel model visibility.
    const QList<KernelModelOption> &catalogOf(ModelSource source) const;
    const QStringList &visibleModelsOf(ModelSource source) const;
    // Signed in and a catalogue to choose from.
    bool showsVisibilitySection(ModelSource source) const;
    // The first option marked default, else the first; "" for none.
    static QString defaultModelOf(const QList<KernelModelOption> &catalog);
    QCoro::Task<void> setKernelModelVisible(ModelSource source, QList<KernelModelOption> catalog, QStringList ids);

    // User API panel.
    QString baseUrlField;
    QString apiKeyField;
    QString addModelField;
    bool apiKeyShown = false;
    const QStringList &userApiCandidates() const { return m_candidates; }
    const QStringList &visibleUserApiModels() const { return m_visibleUserApi; }
    const QString &selectedUserApiModel() const { return m_selectedUserApi; }
    bool fetchingUserApiModels() const { return m_fetchingUserApi; }
    bool testing() const { return m_testing; }
    bool saving() const { return m_saving; }
    QString customApiEndpointName() const { return customApiEndpointNameOf(baseUrlField); }
    QStringList candidateModels() const;
    QStringList dropdownModels() const;
    QCoro::Task<void> addCustomModel();
    QCoro::Task<void> selectUserApiModel(QString id);
    QCoro::Task<void> setVisibleModels(QStringList ids);
    QCoro::Task<void> saveUserApiModels(bool selectModel = false);
    QCoro::Task<void> publishUserApiCatalog();
    QCoro::Task<void> saveCustomApi();
    QCoro::Task<void> testConnection();
    QCoro::Task<void> fetchModels();

    // Codex panel.
    const KernelAccountStatus &codexAccount() const { return m_codexAccount; }
    const QList<KernelModelOption> &codexCatalog() const { return m_codexCatalog; }
    const QString &codexModel() const { return m_codexModel; }
    const QString &codexEffort() const { return m_codexEffort; }
    bool codexBusy() const { return m_codexBusy; }
    std::optional<KernelModelOption> activeCodexModel() const;
    const CodexRuntimeUpdateSnapshot &runtimeSnapshot() const { return m_runtime; }
    bool hasRuntimeUpdater() const { return m_hasUpdater; }
    QCoro::Task<void> refreshCodex(bool refreshAccount = false);
    void queueCodexRefresh(bool refreshAccount = false);
    void drainCodexRefresh();
    QCoro::Task<void> loginCodex();
    QCoro::Task<void> logoutCodex();
    QCoro::Task<void> selectCodexModel(QString id);
    QCoro::Task<void> selectCodexEffort(QString effort);
    void queueCodexDefaultSync();
    QCoro::Task<void> syncCodexDefault();
    QCoro::Task<void> restoreCodexSelection();
    QCoro::Task<void> checkCodexRuntimeUpdate();
    // Default syncs queued or running; tests wait on it.
    int pendingDefaultSyncs() const { return m_defaultSyncChain.pending(); }

    // Devin panel.
    QString devinKeyField;
    bool devinKeyShown = false;
    const KernelAccountStatus &devinAccount() const { return m_devinAccount; }
    const QList<KernelModelOption> &devinCatalog() const { return m_devinCatalog; }
    const QString &devinModel() const { return m_devinModel; }
    const QString &devinEffort() const { return m_devinEffort; }
    bool devinBusy() const { return m_devinBusy; }
    bool devinKeyStored() const { return m_devinKeyStored; }
    QCoro::Task<void> refreshDevin(bool refreshAccount = false);
    void queueDevinRefresh(bool refreshAccount = false);
    void drainDevinRefresh();
    QCoro::Task<void> loginDevin();
    QCoro::Task<void> logoutDevin();
    QCoro::Task<void> saveDevinApiKey();
    QCoro::Task<void> clearDevinApiKey();
    QCoro::Task<void> selectDevinModel(QString id);
    QCoro::Task<void> selectDevinEffort(QString effort);

    // Claude Code panel.
    QString claudeKeyField;
    QString claudeBaseUrlField;
    bool claudeKeyShown = false;
    const KernelAccountStatus &claudeAccount() const { return m_claudeAccount; }
    const QList<KernelModelOption> &claudeCatalog() const { return m_claudeCatalog; }
    const QString &claudeModel() const { return m_claudeModel; }
    const QString &claudeEffort() const { return m_claudeEffort; }
    bool claudeBusy() const { return m_claudeBusy; }
    bool claudeKeyStored() const { return m_claudeKeyStored; }
    QCoro::Task<void> refreshClaude(bool refreshAccount = false);
    QCoro::Task<void> loginClaudeConsole();
    QCoro::Task<void> logoutClaude();
    QCoro::Task<void> saveClaudeApiKey();
    QCoro::Task<void> clearClaudeApiKey();
    QCoro::Task<void> selectClaudeModel(QString id);
    QCoro::Task<void> selectClaudeEffort(QString effort);

    // Antigravity panel.
    const KernelAccountStatus &antigravityAccount() const { return m_antigravityAccount; }
    const QList<KernelModelOption> &antigravityCatalog() const { return m_antigravityCatalog; }
    bool antigravityBusy() const { return m_antigravityBusy; }
    QCoro::Task<void> refreshAntigravity();
    QCoro::Task<void> loginAntigravity();
    QCoro::Task<void> logoutAntigravity();

Q_SIGNALS:
    void changed();

private:
    using KernelAction = std::function<QCoro::Task<void>()>;

    QCoro::Task<void> load();
    void listen();
    void handleCodexStatus(const KernelAccountStatus &status);
    void handleDevinStatus(const KernelAccountStatus &status);
    void handleClaudeStatus(const KernelAccountStatus &status);
    void handleAntigravityStatus(const KernelAccountStatus &status);
    void handleCodexCatalog(const QList<KernelModelOption> &catalog);
    // Starts a task nobody awaits; its failure is printed.
    void startDetached(QCoro::Task<void> task);
    bool hasToken() const;
    QString workerId();
    QCoro::Task<void> publishCatalog(AiKernel kernel, bool signedIn, QList<KernelModelOption> catalog);
    // Runs the action under the panel's busy flag, a failure becoming the
    // status; false when the panel was busy or the state went away.
    QCoro::Task<bool> runPanelAction(bool AISettingsScreenState::*busy, KernelAction action);
    QCoro::Task<void> runClaudeAction(KernelAction action, bool refreshAfter, bool reread);
    QCoro::Task<void> runAntigravityAction(KernelAction action);
    QCoro::Task<void> afterDevinAction();
    // The steps of the account actions take the page by a guard, so that a
    // step resumed after the page went away touches nothing.
    static QCoro::Task<void> claudeLoginStep(QPointer<AISettingsScreenState> self, AiSettingsKernel &claude);
    static QCoro::Task<void> claudeLogoutStep(QPointer<AISettingsScreenState> self, AiSettingsKernel &claude);
    static QCoro::Task<void> claudeSaveStep(QPointer<AISettingsScreenState> self, AiSettingsKernel &claude,
                                            QString key, QString baseUrl);
    static QCoro::Task<void> claudeClearStep(QPointer<AISettingsScreenState> self, AiSettingsKernel &claude);
    static QCoro::Task<void> antigravityLoginStep(QPointer<AISettingsScreenState> self,
                                                  AiSettingsKernel &antigravity);
    QStringList visibleIds(ModelSource source, const QList<ModelRef> &refs) const;
    QStringList &visibleOf(ModelSource source);

    AiSettingsServices &m_services;
    std::unique_ptr<ApiEndpointService> m_endpoint;
    std::shared_ptr<ModelPreferencesService> m_preferences;
    bool m_disposed = false;
    bool m_loaded = false;

    bool m_fetchingTovira = false;
    bool m_fetchingUserApi = false;
    bool m_testing = false;
    bool m_saving = false;
    SettingsText m_status;
    std::optional<bool> m_statusSuccess;

    QStringList m_toviraModels;
    QStringList m_visibleTovira;
    QString m_selectedTovira;
    QStringList m_candidates;
    QStringList m_visibleUserApi;
    QString m_selectedUserApi;

    AiSettingsSource m_source = AiSettingsSource::kelvra;
    quint64 m_sourceGeneration = 0;

    KernelAccountStatus m_codexAccount;
    QList<KernelModelOption> m_codexCatalog;
    QString m_codexModel;
    QString m_codexEffort;
    bool m_codexBusy = false;
    AiPendingRefresh m_codexPending;
    quint64 m_codexAccountGeneration = 0;
    quint64 m_codexCatalogGeneration = 0;
    quint64 m_codexSelectionGeneration = 0;
    quint64 m_codexVisibilityGeneration = 0;
    SerialChain m_codexSaveChain;
    SerialChain m_defaultSyncChain;
    SerialChain m_visibilityChain;

    KernelAccountStatus m_devinAccount;
    QList<KernelModelOption> m_devinCatalog;
    QString m_devinModel;
    QString m_devinEffort;
    QStringList m_visibleCodex;
    QStringList m_visibleDevin;
    bool m_devinBusy = false;
    bool m_devinKeyStored = false;
    bool m_devinAutoLoginTried = false;
    bool m_devinAutoLoginDue = false;
    AiPendingRefresh m_devinPending;
    quint64 m_devinAccountGeneration = 0;

    KernelAccountStatus m_claudeAccount;
    QList<KernelModelOption> m_claudeCatalog;
    QString m_claudeModel;
    QString m_claudeEffort;
    QStringList m_visibleClaude;
    bool m_claudeBusy = false;
    bool m_claudeKeyStored = false;

    KernelAccountStatus m_antigravityAccount;
    QList<KernelModelOption> m_antigravityCatalog;
    QStringList m_visibleAntigravity;
    bool m_antigravityBusy = false;

    bool m_hasUpdater = false;
    CodexRuntimeUpdateSnapshot m_runtime;

    BroadcastSubscription m_runtimeSubscription;
    BroadcastSubscription m_codexSubscription;
    BroadcastSubscription m_codexCatalogSubscription;
    BroadcastSubscription m_devinSubscription;
    BroadcastSubscription m_claudeSubscription;
    BroadcastSubscription m_antigravitySubscription;
};
