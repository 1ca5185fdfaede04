/*
 * Keeps which kernels are signed in, which models the composer offers and which model, kernel and
 * effort are selected. Startup gathers preferences, account states and catalogues into local
 * values, then writes them to the members in one step and announces them. Later catalogue loads
 * replace the offered models of one source, while a user's choice is shown at once and taken back
 * if the session could not store it. Every wait may outlive this object or be overtaken by a newer
 * choice, so coroutines test a lifetime token, the disposed flag and, where order matters, a
 * generation counter after it.
 */
#include "providers/composer/composer_models.h"

#include "core/errors.h"
#include "core/json.h"
#include "models/push_message.h"
#include "services/settings/model_preferences_service.h"

#include <QtCore/QPointer>

namespace {

// Gives the source whose models a kernel lists. It is not a full inverse of kernelForModelSource:
// the user's endpoint also runs on the own kernel, but that kernel maps back to the platform's
// source alone.
ModelSource composerModelsSourceOf(AiKernel kernel)
{
    switch (kernel) {
    case AiKernel::codex:
        return ModelSource::codex;
    case AiKernel::devin:
        return ModelSource::devin;
    case AiKernel::claudeCode:
        return ModelSource::claude;
    case AiKernel::antigravity:
        return ModelSource::antigravity;
    case AiKernel::kelvra:
        break;
    }
    return ModelSource::kelvra;
}

// The result points into the given list, so it holds only until that list is changed or replaced;
// null when no option has the id.
const KernelModelOption *composerModelsOption(const QList<KernelModelOption> &options, const QString &id)
{
    for (const KernelModelOption &option : options) {
        if (option.id == id)
            return &option;
    }
    return nullptr;
}

} // namespace

ToviraComposerModels::ToviraComposerModels(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
}

ToviraComposerModels::~ToviraComposerModels()
{
    // Ends the lifetime before the members are destroyed, so a suspended coroutine that tests its
    // token on resuming stops instead of touching them.
    m_lifetime.reset();
}

void ToviraComposerModels::dispose()
{
    // Running coroutines are not cancelled; they see the flag at their next check and stop there.
    m_disposed = true;
}

void ToviraComposerModels::emitChanged()
{
    if (!m_disposed)
        Q_EMIT changed();
}

// A kernel with no recorded state reads as unavailable, so reporting unavailable for it in
// setKernelStatus counts as no change and emits nothing.
KernelAccountState ToviraComposerModels::status(AiKernel kernel) const
{
    const auto found = m_statuses.find(kernel);
    return found == m_statuses.end() ? KernelAccountState::unavailable : found->second;
}

void ToviraComposerModels::setKernelStatus(AiKernel kernel, KernelAccountState state)
{
    if (status(kernel) == state || m_disposed)
        return;
    m_statuses[kernel] = state;
    // Any state other than signed in withdraws the kernel's models at once. Antigravity has no
    // option list here, so only its visible models go. The selection itself is left as it is, even
    // when it names one of the removed models.
    if (state != KernelAccountState::signedIn) {
        const ModelSource source = composerModelsSourceOf(kernel);
        if (kernel == AiKernel::codex)
            m_codexOptions.clear();
        else if (kernel == AiKernel::devin)
            m_devinOptions.clear();
        else if (kernel == AiKernel::claudeCode)
            m_claudeOptions.clear();
        m_visibleModels.removeIf([source](const ModelRef &ref) { return ref.source == source; });
    }
    emitChanged();
}

// Turns a failed initialization into an ordinary result: the status is read before the attempt,
// and that earlier value is returned when the attempt throws. Startup can therefore go through the
// kernels one after another without one failure ending it.
QCoro::Task<KernelAccountStatus> ToviraComposerModels::initializedStatus(AiKernel kernel)
{
    ComposerModelServices &services = m_services.services;
    const KernelAccountStatus before = services.accountStatus(kernel);
    try {
        QCoro::Task<KernelAccountStatus> initializing = services.initializeAccount(kernel);
        const KernelAccountStatus status = co_await std::move(initializing);
        co_return status;
    } catch (...) {
        // The manager published its own error state; the start goes on with
        // the status it held.
    }
    co_return before;
}

QCoro::Task<void> ToviraComposerModels::initializeModels()
{
    if (m_disposed)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    // Each start takes a new number, so a second start overtakes the first. If the first holds 1
    // and the second makes the counter 2, the first stops at its next check and leaves the
    // selection to the second.
    const quint64 run = ++m_initGeneration;
    // The token is tested first: once it is false, the members behind this pointer must not be
    // read.
    const auto current = [this, &alive, run] { return alive && !m_disposed && run == m_initGeneration; };
    ComposerModelServices &services = m_services.services;
    ModelPreferencesService &preferences = services.modelPreferences();

    const AiKernel kernel = preferences.readSelectedAiKernel();
    co_await services.refreshKelvraModels();
    if (!current())
        co_return;

    const KernelAccountStatus codex = co_await initializedStatus(AiKernel::codex);
    if (!current())
        co_return;
    QList<KernelModelOption> codexOptions;
    // The stored catalogue is the fallback for a listing that fails. When Codex is not signed in
    // the list stays empty, which later keeps its catalogue out of the offered models.
    if (codex.state == KernelAccountState::signedIn) {
        codexOptions = preferences.readCodexModelOptions();
        try {
            QCoro::Task<QList<KernelModelOption>> listing = services.listModels(AiKernel::codex);
            const QList<KernelModelOption> fresh = co_await std::move(listing);
            if (!current())
                co_return;
            codexOptions = preferences.mergeCodexModelOptions(fresh);
        } catch (...) {
            // The stored catalogue stands.
        }
        // A listing that failed also arrives here after a wait, without having passed the check
        // inside the try block.
        if (!current())
            co_return;
    }
    const KernelAccountStatus devin = co_await initializedStatus(AiKernel::devin);
    if (!current())
        co_return;
    // Unlike Codex, no stored catalogue is read here: a failed listing leaves this list empty, and
    // only Devin models already among the visible ones are then offered.
    QList<KernelModelOption> devinOptions;
    if (devin.state == KernelAccountState::signedIn) {
        try {
            QCoro::Task<QList<KernelModelOption>> listing = services.listModels(AiKernel::devin);
            devinOptions = co_await std::move(listing);
        } catch (...) {
            devinOptions.clear();
        }
        if (!current())
            co_return;
    }
    const KernelAccountStatus claude = co_await initializedStatus(AiKernel::claudeCode);
    if (!current())
        co_return;
    // Read once the catalogues just listed are stored: a kernel's models
    // the user has not yet chosen among are shown, and on the first start
    // they are known only from here on.
    const QList<ModelRef> visible = preferences.readVisibleModelRefs();
    const bool codexIn = codex.state == KernelAccountState::signedIn;
    const bool devinIn = devin.state == KernelAccountState::signedIn;
    const bool claudeIn = claude.state == KernelAccountState::signedIn;
    const QList<KernelModelOption> claudeOptions =
        claudeIn ? preferences.readClaudeModelOptions() : QList<KernelModelOption>{};

    // The remembered choice: Codex keeps a model of its own.
    ComposerModelSelection next;
    // The selection is built afresh, so the profile revision has to be carried over by hand;
    // efforts not read below stay empty.
    next.profileRevision = m_selection.profileRevision;
    next.selectedKernel = kernel;
    if (kernel == AiKernel::codex) {
        next.selectedModel = ModelRef{ModelSource::codex, preferences.readSelectedCodexModel()};
        next.codexEffort = preferences.readCodexReasoningEffort(next.selectedModel.modelId);
    } else {
        // Here the effort follows the model's source rather than the remembered kernel.
        next.selectedModel = preferences.readSelectedModelRef();
        if (next.selectedModel.source == ModelSource::devin)
            next.devinEffort = preferences.readDevinReasoningEffort(next.selectedModel.modelId);
        else if (next.selectedModel.source == ModelSource::claude)
            next.claudeEffort = preferences.readClaudeReasoningEffort(next.selectedModel.modelId);
    }
    next.userApiSelected = next.selectedModel.source == ModelSource::userApi;

    // The visible models of the kernels that are signed in, then their
    // catalogues' models the user chose to show, or the chosen one.
    QList<ModelRef> models;
    QSet<QString> chosen;
    for (const ModelRef &ref : visible) {
        chosen.insert(ref.identity());
        if ((ref.source == ModelSource::codex && !codexIn) || (ref.source == ModelSource::devin && !devinIn)
            || (ref.source == ModelSource::claude && !claudeIn))
            continue;
        models.append(ref);
    }
    const QString selectedIdentity = next.selectedModel.identity();
    // Adds catalogue models that are chosen or selected. With A chosen, B selected and a catalogue
    // of A, B and C, it appends A and B and leaves C out. A is already in the list from the loop
    // above; mergeModelRefs drops the second copy.
    const auto offer = [&](ModelSource source, const QList<KernelModelOption> &options) {
        for (const KernelModelOption &option : options) {
            const ModelRef ref{source, option.id};
            if (chosen.contains(ref.identity()) || ref.identity() == selectedIdentity)
                models.append(ref);
        }
    };
    offer(ModelSource::codex, codexOptions);
    offer(ModelSource::devin, devinOptions);
    offer(ModelSource::claude, claudeOptions);

    const bool userApiInvolved = m_selection.userApiSelected || next.userApiSelected;
    // Runtimes are stopped before the new selection is written. A changed kernel is enough; with
    // the same kernel, the model must differ and the user's endpoint be on either side. Moving
    // from a platform model to the user's endpoint stops them, moving between two platform models
    // does not.
    if (kernel != m_selection.selectedKernel || (!(next.selectedModel == m_selection.selectedModel) && userApiInvolved)) {
        co_await services.stopLocalRuntimes();
        if (!current())
            co_return;
    }
    // From here to the signal nothing waits, so listeners see selection, states and catalogues
    // that belong together. The states are written directly because setKernelStatus would emit for
    // each change and clear option lists along the way.
    m_visibleModels = mergeModelRefs(models);
    m_selection = next;
    m_statuses[AiKernel::codex] = codex.state;
    m_statuses[AiKernel::devin] = devin.state;
    m_statuses[AiKernel::claudeCode] = claude.state;
    m_codexOptions = codexOptions;
    m_devinOptions = devinOptions;
    m_claudeOptions = claudeOptions;
    emitChanged();
    // The installed skills follow the choice made here: a user who types
    // "#" before any session is chosen is offered them too.
    m_services.reloadSkills();

    // With nothing stored, Claude Code's models have to be fetched; this runs detached so that the
    // rest of the start does not wait for it.
    if (claudeIn && claudeOptions.isEmpty())
        startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("claude_models_failed"),
                              loadClaudeModels());
    // Antigravity comes after the first signal, so a slow account does not hold back the models
    // already gathered. Its state must be set before its models are loaded, because the loader
    // discards its list unless the kernel counts as signed in.
    const KernelAccountStatus antigravity = co_await initializedStatus(AiKernel::antigravity);
    if (!current())
        co_return;
    setKernelStatus(AiKernel::antigravity, antigravity.state);
    if (antigravity.state == KernelAccountState::signedIn)
        startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("antigravity_models_failed"),
                              loadAntigravityModels());
    // A login is started only when Devin is the remembered kernel and is plainly signed out; other
    // states, such as unavailable, start none.
    if (kernel == AiKernel::devin && devin.state == KernelAccountState::signedOut)
        startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("devin_login_failed"),
                              services.startLogin(AiKernel::devin));
}

void ToviraComposerModels::setVisibleModels(QList<ModelRef> models)
{
    m_visibleModels = mergeModelRefs(models);
    emitChanged();
}

// Keeps the first model of each identity in its original order and skips blank model ids: A, B, A
// and a blank one become A, B. Callers rely on this to join overlapping lists.
QList<ModelRef> ToviraComposerModels::mergeModelRefs(const QList<ModelRef> &refs)
{
    QList<ModelRef> merged;
    QSet<QString> seen;
    for (const ModelRef &ref : refs) {
        if (ref.modelId.trimmed().isEmpty())
            continue;
        const QString identity = ref.identity();
        if (seen.contains(identity))
            continue;
        seen.insert(identity);
        merged.append(ref);
    }
    return merged;
}

// Looks the selected model up in the kernel's catalogue. The result is empty for a kernel without
// a catalogue here, and also when the catalogue does not hold the selected model, for example
// before it has loaded.
QStringList ToviraComposerModels::effortOptions(AiKernel kernel) const
{
    const QList<KernelModelOption> *options = nullptr;
    if (kernel == AiKernel::codex)
        options = &m_codexOptions;
    else if (kernel == AiKernel::devin)
        options = &m_devinOptions;
    else if (kernel == AiKernel::claudeCode)
        options = &m_claudeOptions;
    if (!options)
        return {};
    const KernelModelOption *option = composerModelsOption(*options, m_selection.selectedModel.modelId);
    return option ? option->supportedReasoningEfforts : QStringList();
}

QStringList ToviraComposerModels::activeReasoningEffortOptions() const
{
    return effortOptions(m_selection.selectedKernel);
}

// Rebuilds the visible models of one source from its new catalogue. Other sources keep their order
// and come first; this source's models follow in catalogue order. If c1, d1, c2 are visible and
// Codex now lists c2 and c3, with c2 chosen and c3 neither chosen nor selected, the result is d1,
// c2. A model missing from the new catalogue is dropped, so callers pass no empty list.
void ToviraComposerModels::refreshKernelModels(ModelSource source, const QList<KernelModelOption> &options)
{
    if (m_disposed)
        return;
    const QString selectedIdentity = m_selection.selectedModel.identity();
    QSet<QString> chosen;
    for (const ModelRef &ref : m_services.services.modelPreferences().readVisibleModelRefs())
        chosen.insert(ref.identity());
    if (source == ModelSource::codex)
        m_codexOptions = options;
    else if (source == ModelSource::devin)
        m_devinOptions = options;
    else if (source == ModelSource::claude)
        m_claudeOptions = options;
    QList<ModelRef> models;
    for (const ModelRef &ref : std::as_const(m_visibleModels)) {
        if (ref.source != source)
            models.append(ref);
    }
    for (const KernelModelOption &option : options) {
        const ModelRef ref{source, option.id};
        // The selected model stays offered even when the user hid it.
        if (chosen.contains(ref.identity()) || ref.identity() == selectedIdentity)
            models.append(ref);
    }
    m_visibleModels = mergeModelRefs(models);
    emitChanged();
}

// Works in up to two passes. A stored list is shown first, and a second, detached pass with
// refresh set asks the agent and replaces it. That pass does not count as coming from the store,
// so it starts no third one. With nothing stored, the first pass asks the agent directly.
QCoro::Task<void> ToviraComposerModels::loadClaudeModels(bool refresh)
{
    const LifetimeToken alive = m_lifetime->token();
    ComposerModelServices &services = m_services.services;
    QList<KernelModelOption> options;
    bool fromStore = false;
    try {
        options = services.modelPreferences().readClaudeModelOptions();
        fromStore = !options.isEmpty() && !refresh;
        if (options.isEmpty() || refresh) {
            options = co_await services.listModels(AiKernel::claudeCode);
            if (!alive)
                co_return;
            services.modelPreferences().saveClaudeModelOptions(options);
        }
    } catch (...) {
        // A failed listing keeps the models already shown.
        co_return;
    }
    // The account may have signed out during the listing; showing the list then would bring back
    // models that setKernelStatus removed.
    if (!alive || m_disposed || status(AiKernel::claudeCode) != KernelAccountState::signedIn || options.isEmpty())
        co_return;
    refreshKernelModels(ModelSource::claude, options);
    // The stored list shows at once; the agent's own answer follows it.
    if (fromStore)
        startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("claude_models_failed"),
                              loadClaudeModels(true));
}

// The list is stored only after the checks, so one that is empty or arrives after a sign-out does
// not replace the stored catalogue.
QCoro::Task<void> ToviraComposerModels::loadDevinModels()
{
    const LifetimeToken alive = m_lifetime->token();
    QList<KernelModelOption> options;
    try {
        options = co_await m_services.services.listModels(AiKernel::devin);
    } catch (...) {
        co_return;
    }
    if (!alive || m_disposed || status(AiKernel::devin) != KernelAccountState::signedIn || options.isEmpty())
        co_return;
    m_services.services.modelPreferences().saveDevinModelOptions(options);
    refreshKernelModels(ModelSource::devin, options);
}

QCoro::Task<void> ToviraComposerModels::loadAntigravityModels()
{
    const LifetimeToken alive = m_lifetime->token();
    ComposerModelServices &services = m_services.services;
    QList<KernelModelOption> options;
    try {
        options = co_await services.listModels(AiKernel::antigravity);
        if (!alive)
            co_return;
        services.modelPreferences().saveAntigravityModelOptions(options);
    } catch (...) {
        // The services are held by reference through this object, so the failure can be reported
        // only while the object still lives.
        if (alive)
            services.reportAccountError(AiKernel::antigravity, std::current_exception());
        co_return;
    }
    if (m_disposed || status(AiKernel::antigravity) != KernelAccountState::signedIn || options.isEmpty())
        co_return;
    refreshKernelModels(ModelSource::antigravity, options);
}

// Takes a catalogue that arrives without a request from here. Outside the signed-in state it is
// ignored, so a late update cannot restore models a sign-out removed, and an empty one does not
// wipe the list.
void ToviraComposerModels::handleCodexModelCatalogUpdate(const QList<KernelModelOption> &options)
{
    if (m_disposed || status(AiKernel::codex) != KernelAccountState::signedIn || options.isEmpty())
        return;
    refreshKernelModels(ModelSource::codex, options);
}

// Shows the choice first and stores it afterwards: in the selected session's profile if there is
// one, then in the local preferences, and without a session also as the account's default. If the
// session does not store it, the earlier selection returns and the preferences stay untouched.
QCoro::Task<void> ToviraComposerModels::setSelectedModel(ModelRef model)
{
    if (model.modelId.trimmed().isEmpty() || m_disposed)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    // The counter is shared with setKernelEffort, so a later change of model or effort makes this
    // call outdated. An outdated call neither restores its old selection nor writes its model to
    // the preferences.
    const quint64 generation = ++m_generation;
    const ComposerModelSelection previous = m_selection;
    const bool previousPending = m_profilePending;
    ModelPreferencesService &preferences = m_services.services.modelPreferences();

    ComposerModelSelection next = m_selection;
    next.selectedModel = model;
    next.selectedKernel = kernelForModelSource(model.source);
    next.userApiSelected = model.source == ModelSource::userApi;
    if (model.source == ModelSource::codex)
        next.codexEffort = preferences.readCodexReasoningEffort(model.modelId);
    else if (model.source == ModelSource::devin)
        next.devinEffort = preferences.readDevinReasoningEffort(model.modelId);
    else if (model.source == ModelSource::claude)
        next.claudeEffort = preferences.readClaudeReasoningEffort(model.modelId);

    // Read once, so the choice between session profile and account default stays the same after
    // the waits below, even if another session is selected meanwhile.
    const QString sessionId = selectedSessionId();
    m_selection = next;
    if (!m_visibleModels.contains(model))
        m_visibleModels.append(model);
    if (!sessionId.isEmpty())
        m_profilePending = true;
    m_services.hooks.showInlineError(QString());
    emitChanged();

    const QString source = ModelSourceLabel::wireName(model.source);
    if (!sessionId.isEmpty()) {
        const bool stored =
            co_await persistSelectedSessionAgentProfile(next.selectedKernel, model.modelId, source, next.activeEffort());
        if (!alive || m_disposed)
            co_return;
        if (!stored) {
            if (generation == m_generation) {
                // The revision may have moved on during the wait, so the current one is kept; the
                // snapshot would set it back.
                const qint64 revision = m_selection.profileRevision;
                m_selection = previous;
                m_selection.profileRevision = revision;
                m_profilePending = previousPending;
                emitChanged();
            }
            co_return;
        }
    }
    // A newer choice was made during the wait; saving this one now could overwrite the newer one's
    // preferences.
    if (generation != m_generation)
        co_return;
    try {
        preferences.saveSelectedModelRef(model);
        preferences.saveSelectedAiKernel(next.selectedKernel);
        if (model.source == ModelSource::codex)
            preferences.saveSelectedCodexModel(model.modelId);
        else if (model.source == ModelSource::devin)
            preferences.saveSelectedDevinModel(model.modelId);
        else if (model.source == ModelSource::claude)
            preferences.saveSelectedClaudeModel(model.modelId);
        else if (model.source == ModelSource::antigravity)
            preferences.saveSelectedAntigravityModel(model.modelId);
        // Without a session there is no profile to hold the choice, so a signed-in account keeps
        // it as its default. A failure of this call ends in the same inline error as a failed
        // local save.
        if (sessionId.isEmpty() && signedIn()) {
            co_await m_services.services.updateAccountAgentDefault(next.selectedKernel, source, model.modelId,
                                                                   next.activeEffort());
        }
    } catch (...) {
        if (alive && !m_disposed)
            m_services.hooks.showInlineError(QStringLiteral("本机模型设置未保存"));
        co_return;
    }
    if (!alive || m_disposed || generation != m_generation)
        co_return;
    // The snapshot taken at the start is compared, since the members already hold the new choice.
    // Runtimes stop only if the model or kernel really moved and the user's endpoint is the old or
    // the new source; picking the same endpoint model again stops nothing.
    const bool userApiInvolved = previous.selectedModel.source == ModelSource::userApi
                                 || model.source == ModelSource::userApi;
    const bool moved = previous.selectedModel.identity() != model.identity()
                       || previous.selectedKernel != next.selectedKernel;
    if (moved && userApiInvolved) {
        co_await m_services.services.stopLocalRuntimes();
        if (!alive || m_disposed)
            co_return;
    }
    m_services.reloadSkills();
}

QCoro::Task<void> ToviraComposerModels::setActiveReasoningEffort(QString effort)
{
    switch (m_selection.selectedKernel) {
    case AiKernel::devin:
        co_await setKernelEffort(AiKernel::devin, effort);
        break;
    case AiKernel::claudeCode:
        co_await setKernelEffort(AiKernel::claudeCode, effort);
        break;
    // Kernels without efforts land here too. For them setKernelEffort finds that Codex is not
    // selected and returns without a change.
    default:
        co_await setKernelEffort(AiKernel::codex, effort);
        break;
    }
}

// Follows the same order as setSelectedModel: show the effort, store it in the session's profile,
// then save it as the preference of this model. A blank effort, or one for a kernel that does not
// apply to the selection, is ignored.
QCoro::Task<void> ToviraComposerModels::setKernelEffort(AiKernel kernel, QString effort)
{
    effort = effort.trimmed();
    if (effort.isEmpty() || m_disposed)
        co_return;
    // Codex tests the kernel; Devin and Claude Code the model's source.
    const bool applies = kernel == AiKernel::codex ? m_selection.selectedKernel == AiKernel::codex
                                                   : m_selection.selectedModel.source == composerModelsSourceOf(kernel);
    if (!applies)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    // Raising the shared counter also outdates a model change still waiting for its session, which
    // then no longer rolls back over this effort.
    const quint64 generation = ++m_generation;
    QString &slot = kernel == AiKernel::codex ? m_selection.codexEffort
                    : kernel == AiKernel::devin ? m_selection.devinEffort
                                                 : m_selection.claudeEffort;
    const QString previous = slot;
    slot = effort;
    const QString sessionId = selectedSessionId();
    if (!sessionId.isEmpty())
        m_profilePending = true;
    m_services.hooks.showInlineError(QString());
    emitChanged();
    // Copied before the wait, so the effort is saved for the model it was picked for even if the
    // selection moves meanwhile.
    const QString modelId = m_selection.selectedModel.modelId;
    if (!sessionId.isEmpty()) {
        const QString source = ModelSourceLabel::wireName(composerModelsSourceOf(kernel));
        const bool stored = co_await persistSelectedSessionAgentProfile(kernel, modelId, source, effort);
        if (!alive || m_disposed)
            co_return;
        if (!stored) {
            // Only the latest change may restore the old effort; an earlier one that fails late
            // would otherwise undo a newer pick. The model and the other kernels' efforts are left
            // alone.
            if (generation == m_generation) {
                QString &again = kernel == AiKernel::codex ? m_selection.codexEffort
                                 : kernel == AiKernel::devin ? m_selection.devinEffort
                                                              : m_selection.claudeEffort;
                again = previous;
                emitChanged();
            }
            co_return;
        }
    }
    ModelPreferencesService &preferences = m_services.services.modelPreferences();
    if (kernel == AiKernel::codex)
        preferences.saveCodexReasoningEffort(modelId, effort);
    else if (kernel == AiKernel::devin)
        preferences.saveDevinReasoningEffort(modelId, effort);
    else
        preferences.saveClaudeReasoningEffort(modelId, effort);
}

// Makes the composer match the model and effort a sent message ran with. This changes the shown
// selection only: no preference and no session profile is written. A message without a model id
// changes nothing.
void ToviraComposerModels::applyMessageExecutionSelection(const PushMessage &message)
{
    const std::optional<ModelRef> model = modelRefForMessage(message);
    if (!model || m_disposed)
        return;
    QString effort = json::text(message.metadata.json(), "reasoning_effort");
    const KernelModelOption *option = nullptr;
    if (model->source == ModelSource::codex)
        option = composerModelsOption(m_codexOptions, model->modelId);
    else if (model->source == ModelSource::devin)
        option = composerModelsOption(m_devinOptions, model->modelId);
    else if (model->source == ModelSource::claude)
        option = composerModelsOption(m_claudeOptions, model->modelId);
    // The effort falls back in steps: the message's own, the model's default, then the first
    // supported one. With low and high supported and medium as the default, a message saying max
    // ends at low. A model that is not in its catalogue gets an empty effort.
    const QStringList supported = option ? option->supportedReasoningEfforts : QStringList();
    if (!supported.contains(effort))
        effort = option ? option->defaultReasoningEffort : QString();
    if (!supported.contains(effort) && !supported.isEmpty())
        effort = supported.first();
    m_selection.selectedModel = *model;
    m_selection.selectedKernel = kernelForModelSource(model->source);
    // Efforts of the other kernels are emptied, so none from an earlier selection remains beside
    // the message's model.
    m_selection.codexEffort = model->source == ModelSource::codex ? effort : QString();
    m_selection.devinEffort = model->source == ModelSource::devin ? effort : QString();
    m_selection.claudeEffort = model->source == ModelSource::claude ? effort : QString();
    m_selection.userApiSelected = model->source == ModelSource::userApi;
    const QString identity = model->identity();
    // Removing by identity before appending keeps the model from being listed twice; it moves to
    // the end and takes the details read from the message.
    m_visibleModels.removeIf([&](const ModelRef &ref) { return ref.identity() == identity; });
    m_visibleModels.append(*model);
    emitChanged();
}
