/*
 * Holds the state of the AI settings page as a whole, and the platform and Codex panels in full.
 * initState subscribes to the kernels' status streams and then runs load, which gathers stored,
 * cloud and account values over many waits and applies them in one go. Counters named as
 * generations are raised when the user or an event changes something, and slower work compares
 * them before it writes, so a newer choice is not overwritten. Codex choices are saved on this
 * machine first and then synced to the account, with a stored flag that stays set until the sync
 * is confirmed.
 */
#include "providers/settings/ai_settings_screen_state.h"

#include "core/errors.h"
#include "providers/settings/ai_settings_services.h"
#include "providers/settings/settings_values.h"
#include "services/settings/api_endpoint_service.h"
#include "services/settings/model_preferences_service.h"

#include <QtCore/QPointer>

#include <cmath>

namespace {

// The platform models the page shows before the cloud or the store names any.
QStringList aiSettingsBuiltInToviraModels()
{
    // Must hold at least one id: the constructor takes the first as the selected model.
    return {QStringLiteral("qwen3.8-max"), QStringLiteral("qwen3.8-flash"), QStringLiteral("qwen3.7-plus")};
}

ModelRef aiSettingsPlatformRef(const QString &id)
{
    return ModelRef{ModelSource::kelvra, id, {}, {}};
}

QList<ModelRef> aiSettingsPlatformRefs(const QStringList &ids)
{
    QList<ModelRef> refs;
    for (const QString &id : ids)
        refs.append(aiSettingsPlatformRef(id));
    return refs;
}

// Takes the task by value, so it lives in this frame until it ends. The status it yields is
// dropped, because the panels follow the status streams instead.
QCoro::Task<void> aiSettingsIgnoreStatus(QCoro::Task<KernelAccountStatus> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &) {
        printFailure(QStringLiteral("kernel account check failed: "), std::current_exception());
    }
}

QCoro::Task<void> aiSettingsPrintFailures(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &) {
        printFailure(QStringLiteral("AI settings step failed: "), std::current_exception());
    }
}

// The chains' steps hold the preference service, not the page: a step
// already handed in still writes after the page has gone.
QCoro::Task<void> aiSettingsSaveCodexModelStep(std::shared_ptr<ModelPreferencesService> preferences, QString modelId)
{
    // Choosing a Codex model also makes Codex the selected kernel. The sync flag is written last,
    // so it is not raised for a choice whose save threw.
    preferences->saveSelectedCodexModel(modelId);
    preferences->saveSelectedAiKernel(AiKernel::codex);
    preferences->saveCodexDefaultPendingSync(true);
    co_return;
}

QCoro::Task<void> aiSettingsSaveCodexEffortStep(std::shared_ptr<ModelPreferencesService> preferences,
                                                QString modelId, QString effort)
{
    preferences->saveCodexReasoningEffort(modelId, effort);
    preferences->saveSelectedAiKernel(AiKernel::codex);
    preferences->saveCodexDefaultPendingSync(true);
    co_return;
}

QCoro::Task<void> aiSettingsSaveVisibleStep(std::shared_ptr<ModelPreferencesService> preferences, ModelSource source,
                                            QList<ModelRef> refs)
{
    preferences->saveVisibleModelsForSource(source, refs);
    co_return;
}

// A finished task for a chain step that finds nothing to do, since a step has to return one.
QCoro::Task<void> aiSettingsNothing()
{
    co_return;
}

bool aiSettingsCatalogHas(const QList<KernelModelOption> &catalog, const QString &id)
{
    for (const KernelModelOption &option : catalog) {
        if (option.id == id)
            return true;
    }
    return false;
}

// Keeps the order of first appearance: adding a, b, a gives a, b.
void aiSettingsAddUnique(QStringList &set, const QString &id)
{
    if (!set.contains(id))
        set.append(id);
}

} // namespace

QString aiSettingsSourceLabel(AiSettingsSource source)
{
    switch (source) {
    case AiSettingsSource::kelvra:
        return QStringLiteral("Tovira");
    case AiSettingsSource::userApi:
        return QStringLiteral("我的模型");
    case AiSettingsSource::codex:
        return QStringLiteral("Codex");
    case AiSettingsSource::devin:
        return QStringLiteral("Devin");
    case AiSettingsSource::claude:
        return QStringLiteral("Claude");
    case AiSettingsSource::antigravity:
        return QStringLiteral("Antigravity");
    }
    return {};
}

QString codexRuntimeRowTitle(const CodexRuntimeUpdateSnapshot &snapshot, const ToviraLocalizations &l10n)
{
    switch (snapshot.phase) {
    case CodexRuntimeUpdatePhase::idle:
        return l10n.text(QStringLiteral("检查更新"));
    case CodexRuntimeUpdatePhase::checking:
        return l10n.text(QStringLiteral("正在检查"));
    case CodexRuntimeUpdatePhase::downloading: {
        // Without a figure the title leaves the percent out. With 0.426 the sum is 42.6 + 0.5 =
        // 43.1, shown as 43.
        const std::optional<double> progress = snapshot.progress();
        if (!progress)
            return l10n.text(QStringLiteral("正在下载"));
        // Halves go up, as the percent figure is read.
        const auto percent = qint64(std::floor(*progress * 100.0 + 0.5));
        return l10n.text(QStringLiteral("正在下载 {percent}%"), {{QStringLiteral("percent"), percent}});
    }
    case CodexRuntimeUpdatePhase::preparing:
        return l10n.text(QStringLiteral("正在准备"));
    case CodexRuntimeUpdatePhase::waitingForIdle:
        return l10n.text(QStringLiteral("等待当前工作完成"));
    case CodexRuntimeUpdatePhase::activating:
        return l10n.text(QStringLiteral("正在应用"));
    case CodexRuntimeUpdatePhase::retryWait:
        return l10n.text(QStringLiteral("等待自动重试"));
    }
    return {};
}

// The separator appears only between two known parts: a plan without an e-mail stands alone, and
// with neither the line is empty.
QString accountLine(const KernelAccountStatus &status)
{
    QStringList parts;
    if (!status.email.isEmpty())
        parts.append(status.email);
    if (!status.planType.isEmpty())
        parts.append(status.planType);
    return parts.join(QStringLiteral(" · "));
}

// Starts with the built-in platform models, so the page has something to show until load has run.
// The preference service is shared rather than owned alone, because save steps and refreshes keep
// it beyond the page's life.
AISettingsScreenState::AISettingsScreenState(AiSettingsServices &services, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_endpoint(std::make_unique<ApiEndpointService>(
          services.preferences(), services.credentials(),
          ApiEndpointServiceOptions{&services.clock(), services.endpointClient()}))
    , m_preferences(std::make_shared<ModelPreferencesService>(services.preferences(), services.codexModelUpdates(),
                                                              services.clock()))
    , m_toviraModels(aiSettingsBuiltInToviraModels())
    , m_visibleTovira(aiSettingsBuiltInToviraModels())
    , m_selectedTovira(aiSettingsBuiltInToviraModels().constFirst())
    , m_antigravityAccount(services.kernel(AiKernel::antigravity).accountStatus())
{
}

AISettingsScreenState::~AISettingsScreenState() = default;

void AISettingsScreenState::startDetached(QCoro::Task<void> task)
{
    // A QCoro task starts at once and goes on when its Task object is dropped, so the result need
    // not be kept. The wrapper prints a failure that nobody would otherwise see.
    aiSettingsPrintFailures(std::move(task));
}

QCoro::Task<void> AISettingsScreenState::initState()
{
    // Subscribes before the account checks start, so that the status changes they cause reach the
    // handlers.
    listen();
    AiSettingsKernel &codex = m_services.kernel(AiKernel::codex);
    aiSettingsIgnoreStatus(codex.initializeAccount());
    aiSettingsIgnoreStatus(m_services.kernel(AiKernel::devin).initializeAccount());
    aiSettingsIgnoreStatus(m_services.kernel(AiKernel::claudeCode).initializeAccount());
    AiSettingsKernel &antigravity = m_services.kernel(AiKernel::antigravity);
    // Antigravity is subscribed here and not in listen(); its starting status was already taken in
    // the constructor.
    m_antigravitySubscription = antigravity.accountStatuses().listen(
        [this](const KernelAccountStatus &status) { handleAntigravityStatus(status); });
    aiSettingsIgnoreStatus(antigravity.initializeAccount());
    co_await load();
}

void AISettingsScreenState::listen()
{
    // A null stream means that there is no runtime updater, and checkCodexRuntimeUpdate then does
    // nothing.
    if (Broadcast<CodexRuntimeUpdateSnapshot> *updates = m_services.runtimeUpdates()) {
        m_hasUpdater = true;
        m_runtime = m_services.runtimeSnapshot();
        m_runtimeSubscription = updates->listen([this](const CodexRuntimeUpdateSnapshot &snapshot) {
            if (m_disposed)
                return;
            m_runtime = snapshot;
            Q_EMIT changed();
        });
    } else {
        m_hasUpdater = false;
        m_runtime = CodexRuntimeUpdateSnapshot{};
    }
    AiSettingsKernel &codex = m_services.kernel(AiKernel::codex);
    // The current status is stored before the subscription, because the handler compares each
    // event with it to notice a sign-in.
    m_codexAccount = codex.accountStatus();
    m_codexSubscription =
        codex.accountStatuses().listen([this](const KernelAccountStatus &status) { handleCodexStatus(status); });
    m_codexCatalogSubscription = m_services.codexModelUpdates().listen(
        [this](const QList<KernelModelOption> &catalog) { handleCodexCatalog(catalog); });
    AiSettingsKernel &devin = m_services.kernel(AiKernel::devin);
    m_devinAccount = devin.accountStatus();
    m_devinSubscription =
        devin.accountStatuses().listen([this](const KernelAccountStatus &status) { handleDevinStatus(status); });
    AiSettingsKernel &claude = m_services.kernel(AiKernel::claudeCode);
    m_claudeAccount = claude.accountStatus();
    m_claudeSubscription =
        claude.accountStatuses().listen([this](const KernelAccountStatus &status) { handleClaudeStatus(status); });
}

void AISettingsScreenState::dispose()
{
    // Disposal is not destruction: coroutines may still be waiting and find the object alive. This
    // flag tells them to leave the page state alone, while some of them still finish saving
    // preferences.
    m_disposed = true;
    m_runtimeSubscription.cancel();
    m_codexSubscription.cancel();
    m_codexCatalogSubscription.cancel();
    m_devinSubscription.cancel();
    m_claudeSubscription.cancel();
    m_antigravitySubscription.cancel();
    baseUrlField.clear();
    // The typed keys are dropped with the other fields, so they do not stay in memory until the
    // object is deleted.
    apiKeyField.clear();
    addModelField.clear();
    devinKeyField.clear();
    claudeKeyField.clear();
    claudeBaseUrlField.clear();
}

QCoro::Task<void> AISettingsScreenState::load()
{
    QPointer self(this);
    // Snapshots of what the user or an event may change during the waits below. If a tab is opened
    // meanwhile, m_sourceGeneration goes from, say, 0 to 1, the comparison near the end fails, and
    // the tab worked out here is not applied.
    const quint64 sourceGeneration = m_sourceGeneration;
    const quint64 catalogGeneration = m_codexCatalogGeneration;
    const quint64 selectionGeneration = m_codexSelectionGeneration;
    const quint64 visibilityGeneration = m_codexVisibilityGeneration;
    // What the user types while the stored values load wins over them.
    const QString typedBaseUrl = baseUrlField;
    const QString typedApiKey = apiKeyField;
    const QString typedClaudeBaseUrl = claudeBaseUrlField;
    ModelPreferencesService &preferences = *m_preferences;

    AiKernel kernel = preferences.readSelectedAiKernel();
    ModelRef selectedRef = preferences.readSelectedModelRef();
    const QList<ModelRef> userApiRefs = preferences.readUserApiModelRefs();
    QStringList toviraModels = preferences.readKelvraModels();
    ApiEndpointValues endpoint;
    try {
        endpoint = co_await m_endpoint->readStoredCurrent();
    } catch (const std::exception &) {
        // An unreadable endpoint leaves the default values and does not stop the load.
        printFailure(QStringLiteral("stored endpoint unreadable: "), std::current_exception());
    }
    if (!self)
        co_return;
    QList<KernelModelOption> codexCatalog = preferences.readCodexModelOptions();
    QString codexModel = preferences.readSelectedCodexModel();
    QString codexEffort = preferences.readCodexReasoningEffort(codexModel);
    const bool syncPending = preferences.readCodexDefaultPendingSync();

    // The stored Codex choice is shown early, ahead of the requests below, unless the user has
    // already picked something.
    if (!m_disposed && selectionGeneration == m_codexSelectionGeneration) {
        m_codexCatalog = codexCatalog;
        m_codexModel = codexModel;
        m_codexEffort = codexEffort;
        Q_EMIT changed();
    }

    QString devinModel = preferences.readSelectedDevinModel();
    bool devinKeyStored = false;
    try {
        const QString key = co_await m_services.kernel(AiKernel::devin).readApiKey();
        devinKeyStored = !key.trimmed().isEmpty();
    } catch (const std::exception &) {
        // Any failure of the read counts as no key.
    }
    if (!self)
        co_return;

    try {
        const QStringList cloudModels = co_await m_services.getToviraModels();
        if (!self)
            co_return;
        // An empty answer or a failed request leaves the stored list in use.
        if (!cloudModels.isEmpty()) {
            toviraModels = cloudModels;
            preferences.saveKelvraModels(cloudModels);
        }
    } catch (const std::exception &) {
        if (!self)
            co_return;
    }

    const QList<ModelRef> visibleRefs = preferences.readVisibleModelRefs();
    QString devinEffort = preferences.readDevinReasoningEffort(devinModel);

    try {
        // Awaited here, unlike the check started in initState, because the next step depends on
        // the resulting account state.
        co_await m_services.kernel(AiKernel::codex).initializeAccount();
    } catch (const std::exception &) {
        // The account check's failures are the manager's to show.
    }
    if (!self)
        co_return;
    // Stored models are not offered while the Codex account is not signed in.
    if (m_services.kernel(AiKernel::codex).accountStatus().state != KernelAccountState::signedIn)
        codexCatalog.clear();

    std::optional<AccountAgentDefaultState> profile;
    try {
        profile = co_await m_services.getAccountAgentDefault();
    } catch (const std::exception &) {
        profile.reset();
    }
    if (!self)
        co_return;
    // The account's default replaces the local one only if it has been set, with a revision above
    // 0, and no local Codex choice still waits to be synced. Without the second test an unsynced
    // choice would be undone by the older one from the account.
    if (profile && profile->revision > 0 && !syncPending) {
        kernel = profile->kernel;
        switch (profile->kernel) {
        case AiKernel::codex:
            codexModel = profile->modelId;
            codexEffort = profile->reasoningEffort;
            break;
        case AiKernel::devin:
            devinModel = profile->modelId;
            break;
        // Saved to the preferences rather than kept in a variable, because the Claude model is
        // read from there further down.
        case AiKernel::claudeCode:
            if (!profile->modelId.isEmpty())
                preferences.saveSelectedClaudeModel(profile->modelId);
            break;
        default:
            if (profile->modelSource == QLatin1String("user_api") && !profile->modelId.isEmpty()) {
                std::optional<ModelRef> match;
                // The stored reference is preferred, since it carries its own endpoint. An id
                // unknown on this machine gets a reference to the account's desktop endpoint, so
                // the selection can still be named.
                for (const ModelRef &ref : userApiRefs) {
                    if (ref.modelId == profile->modelId) {
                        match = ref;
                        break;
                    }
                }
                selectedRef = match.value_or(ModelRef{ModelSource::userApi, profile->modelId,
                                                      QString::fromLatin1(ModelPreferencesService::kAccountDesktopEndpointId),
                                                      QStringLiteral("电脑 API")});
            } else if (!profile->modelId.isEmpty()) {
                selectedRef = aiSettingsPlatformRef(profile->modelId);
            }
            break;
        }
    }

    // The endpoint's own model goes first, ahead of the stored user models, and so is first in
    // line when a fallback is needed below.
    QStringList candidateIds;
    if (!endpoint.model.trimmed().isEmpty())
        candidateIds.append(endpoint.model.trimmed());
    for (const ModelRef &ref : userApiRefs)
        candidateIds.append(ref.modelId);
    const QStringList candidates = mergeModels(candidateIds);
    QStringList visibleUserApi;
    for (const ModelRef &ref : visibleRefs) {
        if (ref.source == ModelSource::userApi && candidates.contains(ref.modelId))
            aiSettingsAddUnique(visibleUserApi, ref.modelId);
    }
    QString selectedUserApi = selectedRef.source == ModelSource::userApi ? selectedRef.modelId : endpoint.model;
    // With candidates a and b and a selection of c, a is taken; with no candidates the selection
    // is empty.
    if (!candidates.contains(selectedUserApi))
        selectedUserApi = candidates.isEmpty() ? QString() : candidates.constFirst();

    QStringList visibleTovira;
    for (const ModelRef &ref : visibleRefs) {
        if (ref.source == ModelSource::kelvra && toviraModels.contains(ref.modelId))
            aiSettingsAddUnique(visibleTovira, ref.modelId);
    }
    // None of the stored visible models is on offer any more, or none was stored. All are shown
    // then, and that is saved, so the stored list matches the page.
    if (visibleTovira.isEmpty()) {
        visibleTovira = toviraModels;
        preferences.saveVisibleModelsForSource(ModelSource::kelvra, aiSettingsPlatformRefs(toviraModels));
    }
    QString selectedTovira = selectedRef.source == ModelSource::kelvra ? selectedRef.modelId : QString();
    if (!visibleTovira.contains(selectedTovira))
        selectedTovira = visibleTovira.isEmpty() ? QString() : visibleTovira.constFirst();

    // The selected kernel decides the tab first; the source of the selected model matters only
    // when none of the three kernels tested here is chosen.
    AiSettingsSource tab = AiSettingsSource::kelvra;
    if (kernel == AiKernel::codex)
        tab = AiSettingsSource::codex;
    else if (kernel == AiKernel::devin)
        tab = AiSettingsSource::devin;
    else if (kernel == AiKernel::claudeCode)
        tab = AiSettingsSource::claude;
    else if (selectedRef.source == ModelSource::userApi)
        tab = AiSettingsSource::userApi;

    const QList<KernelModelOption> claudeCatalog = preferences.readClaudeModelOptions();
    // Has to follow the account default above, which may just have changed the stored Claude
    // model.
    const QString claudeModel = preferences.readSelectedClaudeModel();
    const QString claudeEffort = preferences.readClaudeReasoningEffort(claudeModel);
    bool claudeKeyStored = false;
    QString claudeBaseUrl;
    AiSettingsKernel &claude = m_services.kernel(AiKernel::claudeCode);
    try {
        const QString key = co_await claude.readApiKey();
        claudeKeyStored = !key.trimmed().isEmpty();
    } catch (const std::exception &) {
        // Counts as no key, as for Devin.
    }
    if (!self)
        co_return;
    try {
        claudeBaseUrl = co_await claude.readBaseUrl();
    } catch (const std::exception &) {
        claudeBaseUrl.clear();
    }
    // The last wait is over. Everything from here to the end runs without suspending, so the page
    // gets its values in one piece.
    if (!self || m_disposed)
        co_return;

    // Filled only if the text is still what it was when the load began; a field that the user has
    // edited since keeps the new text.
    if (baseUrlField == typedBaseUrl)
        baseUrlField = endpoint.baseUrl;
    if (apiKeyField == typedApiKey)
        apiKeyField = endpoint.authToken;
    if (claudeBaseUrlField == typedClaudeBaseUrl)
        claudeBaseUrlField = claudeBaseUrl;
    m_toviraModels = toviraModels;
    m_visibleTovira = visibleTovira;
    m_selectedTovira = selectedTovira;
    m_candidates = candidates;
    m_visibleUserApi = visibleUserApi;
    m_selectedUserApi = selectedUserApi;
    if (sourceGeneration == m_sourceGeneration)
        m_source = tab;
    // A catalog event during the load brought a newer list than the one read at its start.
    if (catalogGeneration == m_codexCatalogGeneration)
        m_codexCatalog = codexCatalog;
    if (selectionGeneration == m_codexSelectionGeneration) {
        m_codexModel = codexModel;
        m_codexEffort = codexEffort;
    }
    m_devinModel = devinModel;
    m_devinEffort = devinEffort;
    m_devinKeyStored = devinKeyStored;
    if (visibilityGeneration == m_codexVisibilityGeneration)
        m_visibleCodex = visibleIds(ModelSource::codex, visibleRefs);
    m_visibleDevin = visibleIds(ModelSource::devin, visibleRefs);
    m_visibleClaude = visibleIds(ModelSource::claude, visibleRefs);
    m_visibleAntigravity = visibleIds(ModelSource::antigravity, visibleRefs);
    // A signed-out Claude account shows no models, even though a list is stored.
    if (m_claudeAccount.state == KernelAccountState::signedIn)
        m_claudeCatalog = claudeCatalog;
    m_claudeModel = claudeModel;
    m_claudeEffort = claudeEffort;
    m_claudeKeyStored = claudeKeyStored;
    m_loaded = true;
    Q_EMIT changed();

    // Only the kernel in use is refreshed now; the others wait for their tab to be opened or for a
    // sign-in event.
    if (kernel == AiKernel::codex)
        startDetached(refreshCodex());
    else if (kernel == AiKernel::devin)
        startDetached(refreshDevin());
    else if (kernel == AiKernel::claudeCode)
        startDetached(refreshClaude());
    // Retries a sync that an earlier visit to the page left undone.
    if (syncPending)
        queueCodexDefaultSync();
}

QStringList AISettingsScreenState::visibleIds(ModelSource source, const QList<ModelRef> &refs) const
{
    QStringList ids;
    for (const ModelRef &ref : refs) {
        if (ref.source == source)
            aiSettingsAddUnique(ids, ref.modelId);
    }
    return ids;
}

void AISettingsScreenState::setStatus(const SettingsText &text, std::optional<bool> success)
{
    // With this test here, callers may report after an await without asking whether the page was
    // closed.
    if (m_disposed)
        return;
    m_status = text;
    m_statusSuccess = success;
    Q_EMIT changed();
}

void AISettingsScreenState::openModelSettingsSource(AiSettingsSource source)
{
    if (m_disposed)
        return;
    // Tells a load still running that the user has chosen a tab, so it must not switch to its own.
    ++m_sourceGeneration;
    m_source = source;
    m_status = {};
    m_statusSuccess.reset();
    Q_EMIT changed();
    switch (source) {
    case AiSettingsSource::codex:
        // Opening a kernel tab asks for a real reread of the account. If the panel is busy, Codex
        // and Devin queue it, while Claude and Antigravity let the running action do.
        startDetached(refreshCodex(true));
        break;
    case AiSettingsSource::devin:
        startDetached(refreshDevin(true));
        break;
    case AiSettingsSource::claude:
        startDetached(refreshClaude(true));
        break;
    case AiSettingsSource::antigravity:
        startDetached(refreshAntigravity());
        break;
    case AiSettingsSource::kelvra:
    case AiSettingsSource::userApi:
        break;
    }
}

bool AISettingsScreenState::hasToken() const
{
    return !m_services.authToken().trimmed().isEmpty();
}

QString AISettingsScreenState::workerId()
{
    return QString::fromLatin1(kWorkerIdPrefix) + m_services.deviceId();
}

QCoro::Task<void> AISettingsScreenState::publishCatalog(AiKernel kernel, bool signedIn,
                                                        QList<KernelModelOption> catalog)
{
    // Without a sign-in token nothing is sent, and callers need not test for it.
    if (!hasToken())
        co_return;
    const QString authState = signedIn ? QStringLiteral("logged_in") : QStringLiteral("logged_out");
    QList<KernelModelOption> models;
    // A signed-out kernel is published with no models, whatever catalog the caller passes.
    if (signedIn)
        models = std::move(catalog);
    const QString worker = workerId();
    co_await m_services.upsertWorkerKernelCatalog(worker, kernel, authState, models);
}

// ---- Account status events ----

void AISettingsScreenState::handleCodexStatus(const KernelAccountStatus &status)
{
    if (m_disposed)
        return;
    // Lets refreshCodex notice that the account changed while it was listing models.
    ++m_codexAccountGeneration;
    // Worked out before the stored status is overwritten on the next step; afterwards the change
    // could no longer be seen.
    const bool becameSignedIn =
        m_codexAccount.state != KernelAccountState::signedIn && status.state == KernelAccountState::signedIn;
    m_codexAccount = status;
    if (status.state != KernelAccountState::signedIn)
        m_codexCatalog.clear();
    Q_EMIT changed();
    if (becameSignedIn) {
        // Queued first and then drained, so a sign-in during a running refresh is not lost: the
        // drain does nothing while busy, and that refresh drains again at its end.
        queueCodexRefresh(false);
        drainCodexRefresh();
        queueCodexDefaultSync();
    }
}

void AISettingsScreenState::handleDevinStatus(const KernelAccountStatus &status)
{
    if (m_disposed)
        return;
    ++m_devinAccountGeneration;
    const bool becameSignedIn =
        m_devinAccount.state != KernelAccountState::signedIn && status.state == KernelAccountState::signedIn;
    m_devinAccount = status;
    // A sign-in makes the automatic login available again for the next time the account is signed
    // out.
    if (status.state == KernelAccountState::signedIn)
        m_devinAutoLoginTried = false;
    else
        m_devinCatalog.clear();
    Q_EMIT changed();
    if (becameSignedIn) {
        queueDevinRefresh(false);
        drainDevinRefresh();
    }
}

void AISettingsScreenState::handleClaudeStatus(const KernelAccountStatus &status)
{
    // Takes part in no generation count or queue: if the Claude panel is busy, the refresh started
    // at a sign-in simply returns.
    if (m_disposed)
        return;
    const bool becameSignedIn =
        m_claudeAccount.state != KernelAccountState::signedIn && status.state == KernelAccountState::signedIn;
    m_claudeAccount = status;
    if (status.state != KernelAccountState::signedIn)
        m_claudeCatalog.clear();
    Q_EMIT changed();
    if (becameSignedIn)
        startDetached(refreshClaude());
}

void AISettingsScreenState::handleAntigravityStatus(const KernelAccountStatus &status)
{
    if (m_disposed)
        return;
    const bool becameSignedIn =
        m_antigravityAccount.state != KernelAccountState::signedIn && status.state == KernelAccountState::signedIn;
    m_antigravityAccount = status;
    // The list belongs to the account that has just left, so it must not stay on show.
    if (status.state != KernelAccountState::signedIn)
        m_antigravityCatalog.clear();
    Q_EMIT changed();
    if (becameSignedIn)
        startDetached(refreshAntigravity());
}

void AISettingsScreenState::handleCodexCatalog(const QList<KernelModelOption> &catalog)
{
    if (m_disposed || catalog.isEmpty())
        return;
    // Raised before the sign-in test, so that load() does not write its older list over this
    // event's result even when the new one is not shown.
    ++m_codexCatalogGeneration;
    if (m_codexAccount.state != KernelAccountState::signedIn)
        return;
    m_codexCatalog = catalog;
    Q_EMIT changed();
    startDetached(restoreCodexSelection());
}

// ---- Platform panel ----

QCoro::Task<void> AISettingsScreenState::selectToviraModel(QString id)
{
    id = id.trimmed();
    // Only a model that is shown can be selected; other ids are ignored without a message.
    if (id.isEmpty() || !m_visibleTovira.contains(id))
        co_return;
    m_preferences->saveSelectedModelRef(aiSettingsPlatformRef(id));
    m_selectedTovira = id;
    Q_EMIT changed();
}

QCoro::Task<void> AISettingsScreenState::setVisibleToviraModels(QStringList ids)
{
    // Ids that the platform does not offer are left out and repeats are dropped, while the given
    // order is kept.
    QStringList kept;
    for (const QString &id : ids) {
        if (m_toviraModels.contains(id))
            aiSettingsAddUnique(kept, id);
    }
    if (kept.isEmpty()) {
        setStatus(QStringLiteral("至少保留一个 Tovira 模型"), false);
        co_return;
    }
    // With a and b kept and c selected, the selection moves to a. The list is not empty here, so
    // constFirst has an element to give.
    if (!kept.contains(m_selectedTovira))
        m_selectedTovira = kept.constFirst();
    m_visibleTovira = kept;
    Q_EMIT changed();
    m_preferences->saveVisibleModelsForSource(ModelSource::kelvra, aiSettingsPlatformRefs(kept));
    const ModelRef selected = m_preferences->readSelectedModelRef();
    // The stored selection is corrected only when it is a platform model. If the user works with a
    // model of their own, hiding platform models must not change that choice.
    if (selected.source == ModelSource::kelvra && selected.modelId != m_selectedTovira)
        m_preferences->saveSelectedModelRef(aiSettingsPlatformRef(m_selectedTovira));
}

QCoro::Task<void> AISettingsScreenState::refreshToviraModels()
{
    if (m_fetchingTovira || m_disposed)
        co_return;
    QPointer self(this);
    m_fetchingTovira = true;
    Q_EMIT changed();
    try {
        const QStringList models = co_await m_services.getToviraModels();
        if (!self)
            co_return;
        // Thrown so that an empty answer takes the same path as a failed request and the current
        // lists stay in place.
        if (models.isEmpty())
            throw AppError(QStringLiteral("Tovira 暂无可用模型"));
        m_preferences->saveKelvraModels(models);
        QStringList visible;
        // Reads the visible list after the wait, so changes made during the request are counted.
        // With a and b visible and b, c offered, only b remains.
        for (const QString &id : std::as_const(m_visibleTovira)) {
            if (models.contains(id))
                visible.append(id);
        }
        // When nothing visible is left, all offered models are shown; the selection below
        // therefore has at least one to choose from.
        if (visible.isEmpty())
            visible = models;
        const QString selected = visible.contains(m_selectedTovira) ? m_selectedTovira : visible.constFirst();
        m_preferences->saveVisibleModelsForSource(ModelSource::kelvra, aiSettingsPlatformRefs(visible));
        // The preferences are written in either case; a closed page just does not get the new
        // state or the message.
        if (!m_disposed) {
            m_toviraModels = models;
            m_visibleTovira = visible;
            m_selectedTovira = selected;
            setStatus(SettingsText(QStringLiteral("已获取 {count} 个 Tovira 模型"), {{QStringLiteral("count"), models.size()}}),
                      true);
        }
    } catch (const std::exception &) {
        if (!self)
            co_return;
        setStatus(SettingsText(QStringLiteral("获取 Tovira 模型失败：{error}"),
                               {{QStringLiteral("error"), settingsFailureText(std::current_exception())}}),
                  false);
    }
    m_fetchingTovira = false;
    Q_EMIT changed();
}

// ---- Kernel model visibility ----

const QList<KernelModelOption> &AISettingsScreenState::catalogOf(ModelSource source) const
{
    // A source without a case of its own gives Devin's list, platform and user models included, so
    // callers should pass a kernel's source.
    switch (source) {
    case ModelSource::codex:
        return m_codexCatalog;
    case ModelSource::claude:
        return m_claudeCatalog;
    case ModelSource::antigravity:
        return m_antigravityCatalog;
    default:
        return m_devinCatalog;
    }
}

QStringList &AISettingsScreenState::visibleOf(ModelSource source)
{
    switch (source) {
    case ModelSource::codex:
        return m_visibleCodex;
    case ModelSource::claude:
        return m_visibleClaude;
    case ModelSource::antigravity:
        return m_visibleAntigravity;
    default:
        return m_visibleDevin;
    }
}

const QStringList &AISettingsScreenState::visibleModelsOf(ModelSource source) const
{
    // The cast only reuses the lookup above, which picks a member without changing it; the result
    // is const again.
    return const_cast<AISettingsScreenState *>(this)->visibleOf(source);
}

bool AISettingsScreenState::showsVisibilitySection(ModelSource source) const
{
    const KernelAccountStatus *account = &m_devinAccount;
    if (source == ModelSource::codex)
        account = &m_codexAccount;
    else if (source == ModelSource::claude)
        account = &m_claudeAccount;
    else if (source == ModelSource::antigravity)
        account = &m_antigravityAccount;
    // An account without models has nothing to choose, so the section needs both a sign-in and a
    // non-empty catalog.
    return account->state == KernelAccountState::signedIn && !catalogOf(source).isEmpty();
}

QString AISettingsScreenState::defaultModelOf(const QList<KernelModelOption> &catalog)
{
    // The first option marked as default wins; without a mark the first option is taken, and an
    // empty catalog gives an empty id.
    for (const KernelModelOption &option : catalog) {
        if (option.isDefault)
            return option.id;
    }
    return catalog.isEmpty() ? QString() : catalog.constFirst().id;
}

QCoro::Task<void> AISettingsScreenState::setKernelModelVisible(ModelSource source, QList<KernelModelOption> catalog,
                                                               QStringList ids)
{
    QPointer self(this);
    // A refresh or a load that read the stored list earlier sees the raised number and leaves the
    // user's new list alone.
    if (source == ModelSource::codex)
        ++m_codexVisibilityGeneration;
    // Shown at once, before it is saved. If the save fails a message asks the user to try again,
    // and the list on the page is not turned back.
    visibleOf(source) = ids;
    Q_EMIT changed();
    QList<ModelRef> refs;
    // Walking the catalog gives the saved list the catalog's order and leaves out ids that it does
    // not contain.
    for (const KernelModelOption &option : catalog) {
        if (ids.contains(option.id))
            refs.append(ModelRef{source, option.id, {}, {}});
    }
    // Captures the service and the values, not the page, so the save does not depend on the page
    // still being there.
    auto step = [preferences = m_preferences, source, refs] {
        return aiSettingsSaveVisibleStep(preferences, source, refs);
    };
    QCoro::Task<void> saving = m_visibilityChain.run(step);
    try {
        co_await std::move(saving);
    } catch (const std::exception &) {
        if (self)
            setStatus(QStringLiteral("保存聊天中显示的模型失败，请重试"), false);
    }
}

// ---- Codex panel ----

std::optional<KernelModelOption> AISettingsScreenState::activeCodexModel() const
{
    for (const KernelModelOption &option : m_codexCatalog) {
        if (option.id == m_codexModel)
            return option;
    }
    return std::nullopt;
}

void AISettingsScreenState::queueCodexRefresh(bool refreshAccount)
{
    m_codexPending.queue(refreshAccount);
}

void AISettingsScreenState::drainCodexRefresh()
{
    // While busy the request waits; refreshCodex, loginCodex and logoutCodex each call this again
    // when they finish.
    if (m_disposed || m_codexBusy)
        return;
    if (const std::optional<bool> reread = m_codexPending.take())
        startDetached(refreshCodex(*reread));
}

QCoro::Task<void> AISettingsScreenState::refreshCodex(bool refreshAccount)
{
    if (m_codexBusy) {
        queueCodexRefresh(refreshAccount);
        co_return;
    }
    if (m_disposed)
        co_return;
    QPointer self(this);
    std::shared_ptr<ModelPreferencesService> preferences = m_preferences;
    AiSettingsKernel &codex = m_services.kernel(AiKernel::codex);
    m_codexBusy = true;
    Q_EMIT changed();
    // Taken before the first wait, so a model or visibility choice made at any point of the
    // refresh wins over the values read here.
    const quint64 selectionGeneration = m_codexSelectionGeneration;
    const quint64 visibilityGeneration = m_codexVisibilityGeneration;
    try {
        KernelAccountStatus status;
        if (refreshAccount)
            status = co_await codex.refreshAccount(true);
        else
            status = co_await codex.initializeAccount();
        if (!self)
            co_return;
        // Taken after the account read, so changes caused by that read do not make the result
        // stale.
        const quint64 accountGeneration = m_codexAccountGeneration;
        QList<KernelModelOption> catalog;
        bool fellBack = false;
        if (status.state == KernelAccountState::signedIn) {
            const QList<KernelModelOption> stored = preferences->readCodexModelOptions();
            // Fills an empty panel with the stored models while the kernel is still listing.
            if (!stored.isEmpty() && m_codexCatalog.isEmpty() && !m_disposed) {
                m_codexCatalog = stored;
                Q_EMIT changed();
            }
            try {
                const QList<KernelModelOption> listed = co_await codex.listModels();
                if (!self)
                    co_return;
                // An empty list counts as a failure and not as an account without models, so the
                // stored list is used in its place.
                if (listed.isEmpty())
                    throw AppError(QStringLiteral("Codex returned an empty model catalog"));
                catalog = preferences->mergeCodexModelOptions(listed);
            } catch (const std::exception &) {
                if (!self)
                    co_return;
                // With nothing stored to fall back on, the error goes on to the outer handler,
                // which shows it.
                if (stored.isEmpty())
                    throw;
                catalog = stored;
                fellBack = true;
            }
        }
        QString model = preferences->readSelectedCodexModel();
        // A default is chosen only when no model was ever saved. A saved model that is missing
        // from the catalog is kept, unlike in the Devin panel.
        if (preferences->readSavedCodexModelId().trimmed().isEmpty() && !catalog.isEmpty()) {
            model = defaultModelOf(catalog);
            preferences->saveSelectedCodexModel(model);
        }
        const QString effort = preferences->readCodexReasoningEffort(model);
        const QList<ModelRef> refs = preferences->readVisibleModelRefs();
        const bool stale = accountGeneration != m_codexAccountGeneration || codex.accountStatus() != status;
        // The account changed while the models were listed, so nothing from this run is shown. The
        // queued reread starts from drainCodexRefresh at the end.
        if (!m_disposed && stale) {
            queueCodexRefresh(true);
        } else if (!m_disposed) {
            m_codexAccount = status;
            m_codexCatalog = catalog;
            if (selectionGeneration == m_codexSelectionGeneration) {
                m_codexModel = model;
                m_codexEffort = effort;
            }
            if (visibilityGeneration == m_codexVisibilityGeneration)
                m_visibleCodex = visibleIds(ModelSource::codex, refs);
            // A good refresh removes only this method's own earlier warning, known by how its key
            // begins; any other message stays.
            if (fellBack)
                setStatus(QStringLiteral("获取最新 Codex 模型失败，当前显示已保存的列表；请稍后重试"), false);
            else if (m_status.key.startsWith(QStringLiteral("获取最新 Codex 模型失败")))
                setStatus(QString(), true);
            Q_EMIT changed();
            // The remaining account states say neither signed in nor signed out, so nothing is
            // published for them.
            if (status.state == KernelAccountState::signedIn)
                co_await publishCatalog(AiKernel::codex, true, catalog);
            else if (status.state == KernelAccountState::signedOut)
                co_await publishCatalog(AiKernel::codex, false, {});
            if (!self)
                co_return;
        }
    } catch (const std::exception &) {
        if (!self)
            co_return;
        setStatus(settingsFailureText(std::current_exception()), false);
    }
    m_codexBusy = false;
    Q_EMIT changed();
    drainCodexRefresh();
}

QCoro::Task<void> AISettingsScreenState::loginCodex()
{
    if (m_codexBusy)
        co_return;
    QPointer self(this);
    AiSettingsKernel &codex = m_services.kernel(AiKernel::codex);
    m_codexBusy = true;
    Q_EMIT changed();
    try {
        const KernelLoginChallenge challenge = co_await codex.startLogin();
        if (!self)
            co_return;
        // The verification page is the second choice, for a challenge that has no authorisation
        // address.
        const QString address = challenge.authUrl.isEmpty() ? challenge.verificationUrl : challenge.authUrl;
        const QUrl url(address, QUrl::StrictMode);
        // The order matters: openUrl comes last and runs only for an address that passed the tests
        // before it. Its own refusal ends in the same error.
        if (address.isEmpty() || !url.isValid() || !isOpenableSignInUrl(url) || !m_services.openUrl(url))
            throw AppError(QStringLiteral("无法打开 Codex 登录页面"));
    } catch (const std::exception &) {
        if (!self)
            co_return;
        // Goes to the account status, not the status line. No refresh follows a successful start,
        // as the sign-in event asks for one.
        codex.reportAccountError(std::current_exception());
    }
    m_codexBusy = false;
    Q_EMIT changed();
    drainCodexRefresh();
}

QCoro::Task<void> AISettingsScreenState::logoutCodex()
{
    if (m_codexBusy)
        co_return;
    QPointer self(this);
    m_codexBusy = true;
    Q_EMIT changed();
    try {
        co_await m_services.kernel(AiKernel::codex).logout();
        if (!self)
            co_return;
        // Shares the try with the sign-out, so a publish that fails is printed and the panel is
        // still released.
        co_await publishCatalog(AiKernel::codex, false, {});
    } catch (const std::exception &) {
        // A sign-out failure is not shown; the account row keeps the state.
        printFailure(QStringLiteral("Codex sign-out failed: "), std::current_exception());
    }
    if (!self)
        co_return;
    m_codexBusy = false;
    Q_EMIT changed();
    drainCodexRefresh();
}

QCoro::Task<void> AISettingsScreenState::selectCodexModel(QString id)
{
    id = id.trimmed();
    std::optional<KernelModelOption> option;
    // Only an id in the catalog now shown can be chosen, as the default effort comes from that
    // entry.
    for (const KernelModelOption &each : std::as_const(m_codexCatalog)) {
        if (each.id == id) {
            option = each;
            break;
        }
    }
    if (!option)
        co_return;
    QPointer self(this);
    std::shared_ptr<ModelPreferencesService> preferences = m_preferences;
    // Keeps this choice's own number. With two quick picks numbered 5 and 6, the first comes back
    // from its save, sees 6 and leaves the effort, the message and the sync to the second.
    const quint64 generation = ++m_codexSelectionGeneration;
    // Also keeps a load still running from moving the user to another tab after this choice.
    ++m_sourceGeneration;
    m_codexModel = id;
    // The model's default serves until the save is done; then the effort stored for this model
    // takes its place.
    m_codexEffort = option->defaultReasoningEffort;
    Q_EMIT changed();
    auto step = [preferences, id] { return aiSettingsSaveCodexModelStep(preferences, id); };
    QCoro::Task<void> saving = m_codexSaveChain.run(step);
    try {
        co_await std::move(saving);
    } catch (const std::exception &) {
        if (self)
            setStatus(QStringLiteral("保存 Codex 模型失败，请重试"), false);
        co_return;
    }
    if (!self)
        co_return;
    const QString effort = preferences->readCodexReasoningEffort(id);
    if (m_disposed || generation != m_codexSelectionGeneration)
        co_return;
    m_codexEffort = effort;
    setStatus(QStringLiteral("模型已自动保存在本机，正在同步账号"), true);
    queueCodexDefaultSync();
}

QCoro::Task<void> AISettingsScreenState::selectCodexEffort(QString effort)
{
    effort = effort.trimmed();
    if (effort.isEmpty() || m_codexModel.isEmpty())
        co_return;
    QPointer self(this);
    const quint64 generation = ++m_codexSelectionGeneration;
    m_codexEffort = effort;
    Q_EMIT changed();
    // The model is captured now, so the effort is stored under the model shown at this moment even
    // if the selection changes before the step runs.
    auto step = [preferences = m_preferences, model = m_codexModel, effort] {
        return aiSettingsSaveCodexEffortStep(preferences, model, effort);
    };
    QCoro::Task<void> saving = m_codexSaveChain.run(step);
    try {
        co_await std::move(saving);
    } catch (const std::exception &) {
        if (self)
            setStatus(QStringLiteral("保存 Codex 推理强度失败，请重试"), false);
        co_return;
    }
    // A newer choice has taken over and will report and sync for itself.
    if (!self || m_disposed || generation != m_codexSelectionGeneration)
        co_return;
    setStatus(QStringLiteral("模型已自动保存在本机，正在同步账号"), true);
    queueCodexDefaultSync();
}

void AISettingsScreenState::queueCodexDefaultSync()
{
    if (!hasToken())
        return;
    QPointer self(this);
    auto step = [self]() -> QCoro::Task<void> {
        // Tested when the step runs, which may be after the page has gone. Failures are printed
        // inside the step, so the chain does not receive them.
        if (!self)
            return aiSettingsNothing();
        return aiSettingsPrintFailures(self->syncCodexDefault());
    };
    startDetached(m_defaultSyncChain.run(step));
}

QCoro::Task<void> AISettingsScreenState::syncCodexDefault()
{
    QPointer self(this);
    std::shared_ptr<ModelPreferencesService> preferences = m_preferences;
    // The flag is the record of unfinished work: with several syncs queued, those that run after a
    // successful one return here.
    if (!preferences->readCodexDefaultPendingSync())
        co_return;
    const quint64 generation = m_codexSelectionGeneration;
    const QString modelId = preferences->readSavedCodexModelId();
    if (modelId.isEmpty())
        co_return;
    const QList<KernelModelOption> catalog = preferences->readCodexModelOptions();
    // A model missing from the stored catalog is not sent; the flag stays set, so a later sync can
    // try again.
    if (!aiSettingsCatalogHas(catalog, modelId))
        co_return;
    const QString effort = preferences->readCodexReasoningEffort(modelId);
    try {
        co_await publishCatalog(AiKernel::codex, true, catalog);
        if (!self)
            co_return;
        const AccountAgentDefaultState profile = co_await m_services.getAccountAgentDefault();
        if (!self)
            co_return;
        // When the account already holds this model and effort no update is sent, and the flag can
        // still be cleared below.
        const bool same = profile.kernel == AiKernel::codex && profile.modelId == modelId
            && profile.reasoningEffort == effort;
        if (!same) {
            // Passes the revision of the profile just read, so the update names the state it is
            // based on.
            co_await m_services.updateAccountAgentDefault(AiKernel::codex, QStringLiteral("codex"), modelId, effort,
                                                          profile.revision);
            if (!self)
                co_return;
        }
        // The waits above leave time for another choice. The flag is cleared only if the choice
        // just sent is still the stored one; otherwise it stays set for the sync which that newer
        // choice queues.
        if (generation == m_codexSelectionGeneration && preferences->readSavedCodexModelId() == modelId
            && preferences->readCodexReasoningEffort(modelId) == effort) {
            preferences->saveCodexDefaultPendingSync(false);
            if (generation == m_codexSelectionGeneration)
                setStatus(QStringLiteral("模型已自动保存"), true);
            else
                preferences->saveCodexDefaultPendingSync(true);
        }
    } catch (const std::exception &) {
        if (!self)
            co_return;
        // The flag is left set, and load() queues the sync again when the page is next opened.
        setStatus(QStringLiteral("模型已保存在本机，账号同步暂时失败；下次打开设置时重试"), false);
    }
}

QCoro::Task<void> AISettingsScreenState::restoreCodexSelection()
{
    const quint64 generation = m_codexSelectionGeneration;
    const QString model = m_preferences->readSelectedCodexModel();
    const QString effort = m_preferences->readCodexReasoningEffort(model);
    // After a new catalog the panel shows the stored choice again, but only for an account that is
    // signed in.
    if (!m_disposed && m_codexAccount.state == KernelAccountState::signedIn
        && generation == m_codexSelectionGeneration) {
        m_codexModel = model;
        m_codexEffort = effort;
        Q_EMIT changed();
    }
    co_return;
}

QCoro::Task<void> AISettingsScreenState::checkCodexRuntimeUpdate()
{
    if (!m_hasUpdater)
        co_return;
    // Asks the service for the current phase rather than using the page's copy. Work already under
    // way is not started twice, while the idle phase and both waiting phases allow a new check.
    switch (m_services.runtimeSnapshot().phase) {
    case CodexRuntimeUpdatePhase::checking:
    case CodexRuntimeUpdatePhase::downloading:
    case CodexRuntimeUpdatePhase::preparing:
    case CodexRuntimeUpdatePhase::activating:
        co_return;
    default:
        break;
    }
    co_await m_services.checkRuntimeNow();
}
