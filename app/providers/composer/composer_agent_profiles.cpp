// The selected session's agent profile: loading it from its four copies,
// storing a local change as pending and uploading it.
#include "providers/composer/composer_models.h"

#include "agent_kernel/devin_model_id.h"
#include "core/errors.h"
#include "core/error_type_name.h"
#include "services/account_sync/session_agent_profile_sync_service.h"
#include "services/cloud/api_request_exception.h"
#include "services/settings/model_preferences_service.h"

#include <QtCore/QDateTime>

namespace {

// Looks an option up by exact id. The pointer leads into the caller's list, so it holds only while
// that list lives unchanged; null means the id is not listed.
const KernelModelOption *composerProfileOption(const QList<KernelModelOption> &options, const QString &id)
{
    for (const KernelModelOption &option : options) {
        if (option.id == id)
            return &option;
    }
    return nullptr;
}

// Takes the first option flagged as default, else the first in the list, else an empty string.
// With a, b (default) and c it gives b; with no flag set it gives a.
QString composerProfileDefaultId(const QList<KernelModelOption> &options)
{
    for (const KernelModelOption &option : options) {
        if (option.isDefault)
            return option.id;
    }
    return options.isEmpty() ? QString() : options.first().id;
}

// A model missing from the list still yields a usable ref built from its id, so a profile that
// names an unlisted model keeps its selection.
ModelRef composerProfileUserApiModel(const QList<ModelRef> &models, const QString &modelId)
{
    for (const ModelRef &ref : models) {
        if (ref.modelId == modelId)
            return ref;
    }
    return ModelRef{ModelSource::userApi, modelId, QStringLiteral("account_desktop"), QStringLiteral("电脑 API")};
}

QString composerProfileFailureType(const std::exception_ptr &failure)
{
    return failureTypeName(failure);
}

// Drops the bool so that the task fits startComposerDetached. An exception still passes through to
// whoever runs the task.
QCoro::Task<void> composerProfileSyncDetached(QCoro::Task<bool> sync)
{
    co_await std::move(sync);
}

} // namespace

// The source is tested before the kernel, so a user API model is resolved the same way whichever
// kernel the profile names. Of the kernels, codex replaces an empty id from its option list and
// kelvra with kDefaultPlatformModel; the others keep the id as it is, even when empty.
ModelRef ToviraComposerModels::modelForAgentProfile(const SessionAgentProfileState &profile,
                                                    const QList<KernelModelOption> &codexOptions,
                                                    const QList<ModelRef> &userApiModels) const
{
    if (profile.modelSource == QLatin1String("user_api"))
        return composerProfileUserApiModel(userApiModels, profile.modelId);
    switch (profile.kernel) {
    case AiKernel::codex: {
        QString id = profile.modelId;
        if (id.isEmpty())
            id = composerProfileDefaultId(codexOptions);
        return ModelRef{ModelSource::codex, id};
    }
    case AiKernel::devin:
        return ModelRef{ModelSource::devin, profile.modelId};
    case AiKernel::claudeCode:
        return ModelRef{ModelSource::claude, profile.modelId};
    case AiKernel::antigravity:
        return ModelRef{ModelSource::antigravity, profile.modelId};
    case AiKernel::kelvra:
        break;
    }
    return ModelRef{ModelSource::kelvra, profile.modelId.isEmpty() ? kDefaultPlatformModel : profile.modelId};
}

// Makes a resolved profile the current selection and announces it. It tests neither the session
// nor the revision and leaves m_profilePending alone, so callers must have decided beforehand that
// this profile may replace what is shown.
void ToviraComposerModels::applyProfile(const ProfileApply &apply)
{
    const SessionAgentProfileState &profile = apply.profile;
    m_remembered.insert(profile.sessionId, profile);
    m_selection.selectedKernel = profile.kernel;
    m_selection.selectedModel = apply.model;
    // Each effort is written, not just the active kernel's: a switch from codex to devin would
    // otherwise leave the old codex effort behind.
    m_selection.codexEffort = profile.kernel == AiKernel::codex ? apply.effort : QString();
    m_selection.devinEffort = profile.kernel == AiKernel::devin ? apply.effort : QString();
    m_selection.claudeEffort = profile.kernel == AiKernel::claudeCode ? apply.effort : QString();
    m_selection.profileRevision = profile.revision;
    m_selection.userApiSelected = profile.modelSource == QLatin1String("user_api");
    m_codexOptions = apply.codexOptions;
    // An empty devin list means that none came with this profile, so the options already held
    // stay.
    if (!apply.devinOptions.isEmpty())
        m_devinOptions = apply.devinOptions;
    QList<ModelRef> models = m_visibleModels;
    // The chosen model joins the visible ones even if no catalog names it, so that the selector
    // can show what is selected.
    models.append(apply.model);
    models.append(apply.userApiModels);
    m_visibleModels = mergeModelRefs(models);
    emitChanged();
}

// Builds the id from the clock in milliseconds times 1000 and the current generation:
// 1700000000000 ms in generation 3 gives 1700000000000000-3.
QString ToviraComposerModels::newChangeId() const
{
    return QString::number(QDateTime::currentMSecsSinceEpoch() * 1000) + QLatin1Char('-')
           + QString::number(m_generation);
}

QCoro::Task<void> ToviraComposerModels::cacheAgentProfile(SessionAgentProfileState profile)
{
    ComposerModelServices &services = m_services.services;
    co_await SessionAgentProfileSyncService::write(services.preferences(), services.accountEmail(), std::move(profile),
                                                   services.apiBaseUrl());
}

// Shows what is known in memory for a session, without waiting for storage or the cloud. A session
// not remembered gets the empty kelvra selection at revision 0, so a synchronized copy from
// revision 1 up counts as newer.
void ToviraComposerModels::restoreRememberedSessionProfile(const QString &sessionId)
{
    if (m_disposed)
        return;
    const auto found = m_remembered.constFind(sessionId);
    if (found == m_remembered.constEnd()) {
        m_selection.selectedModel = ModelRef{ModelSource::kelvra, QString()};
        m_selection.selectedKernel = AiKernel::kelvra;
        m_selection.codexEffort.clear();
        m_selection.devinEffort.clear();
        m_selection.claudeEffort.clear();
        m_selection.profileRevision = 0;
        m_selection.userApiSelected = false;
        m_profilePending = false;
    } else {
        const SessionAgentProfileState &profile = *found;
        // No user API models are passed, so a profile of that source gets the ref built from its
        // id alone.
        m_selection.selectedModel = modelForAgentProfile(profile, m_codexOptions, {});
        m_selection.selectedKernel = profile.kernel;
        m_selection.codexEffort = profile.kernel == AiKernel::codex ? profile.reasoningEffort : QString();
        m_selection.devinEffort = profile.kernel == AiKernel::devin ? profile.reasoningEffort : QString();
        m_selection.claudeEffort = profile.kernel == AiKernel::claudeCode ? profile.reasoningEffort : QString();
        m_selection.profileRevision = profile.revision;
        m_selection.userApiSelected = profile.modelSource == QLatin1String("user_api");
        // The flag belongs to the selected session, while m_pendingSessions keeps it for the
        // others; it is taken from there on a switch, so an unsent change stays protected from
        // incoming copies.
        m_profilePending = m_pendingSessions.contains(sessionId);
    }
    emitChanged();
}

// Gives a newly selected session the model that was shown before it and saves that as a local
// change. Returns false, with nothing altered, when the model id is blank or the session is not
// the selected one; true means the save was started, not that it succeeded.
bool ToviraComposerModels::carrySelectionInto(const QString &sessionId, const ComposerModelSelection &shown)
{
    if (m_disposed || sessionId.isEmpty() || shown.selectedModel.modelId.trimmed().isEmpty()
        || selectedSessionId() != sessionId)
        return false;
    // A new session has no revision yet; the cloud's own copy, which would
    // be its account default, is not asked for while this change waits.
    m_selection = shown;
    m_selection.profileRevision = 0;
    if (!m_visibleModels.contains(shown.selectedModel))
        m_visibleModels.append(shown.selectedModel);
    // Set before the save starts: while it is true, copies from the cloud or the session link are
    // turned away and cannot replace the carried model.
    m_profilePending = true;
    emitChanged();
    const ComposerModelSelection carried = m_selection;
    startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("agent_profile_save_failed"),
                          composerProfileSyncDetached(persistSelectedSessionAgentProfile(
                              carried.selectedKernel, carried.selectedModel.modelId, carried.modelSourceText(),
                              carried.activeEffort())));
    return true;
}

// Works out model, effort and option lists from a cloud profile without touching the selection;
// the caller decides afterwards whether to apply them. The lists start as the ones now held and
// give way to the catalogs that the profile brings.
ToviraComposerModels::ProfileApply ToviraComposerModels::cloudProfileApply(const SessionAgentProfileState &profile)
{
    ModelPreferencesService &preferences = m_services.services.modelPreferences();
    ProfileApply apply{profile, {}, {}, m_codexOptions, m_devinOptions, {}};
    if (profile.codexCatalog) {
        apply.codexOptions = profile.codexCatalog->catalog;
        if (!apply.codexOptions.isEmpty())
            apply.codexOptions = preferences.mergeCodexModelOptions(apply.codexOptions);
    }
    QList<ModelRef> userApi = preferences.readUserApiModelRefs();
    if (profile.userApiCatalog) {
        for (const ModelRef &ref : ModelPreferencesService::userApiRefsFromCatalog(profile.userApiCatalog->catalog)) {
            // Stored refs win over the catalog's: a catalog entry is added only if no stored one
            // has the same model id.
            const bool known = std::any_of(userApi.begin(), userApi.end(),
                                           [&](const ModelRef &stored) { return stored.modelId == ref.modelId; });
            if (!known)
                userApi.append(ref);
        }
    }
    apply.userApiModels = mergeModelRefs(userApi);
    if (profile.devinCatalog && !profile.devinCatalog->catalog.isEmpty())
        apply.devinOptions = profile.devinCatalog->catalog;
    // The list is stored here, before the caller checks session and revision, so it is kept even
    // if the profile itself is then dropped.
    if (!apply.devinOptions.isEmpty())
        preferences.saveDevinModelOptions(apply.devinOptions);

    if (profile.modelSource == QLatin1String("user_api")) {
        apply.model = composerProfileUserApiModel(apply.userApiModels, profile.modelId);
        return apply;
    }
    switch (profile.kernel) {
    case AiKernel::codex: {
        QString id = profile.modelId;
        if (id.isEmpty())
            id = composerProfileDefaultId(apply.codexOptions);
        apply.model = ModelRef{ModelSource::codex, id};
        apply.effort = profile.reasoningEffort;
        // The profile's own effort comes first, then the chosen option's default. With an empty id
        // and effort and a default option x whose effort is high, the result is x at high.
        if (apply.effort.isEmpty()) {
            if (const KernelModelOption *option = composerProfileOption(apply.codexOptions, id))
                apply.effort = option->defaultReasoningEffort;
        }
        break;
    }
    case AiKernel::devin: {
        // The cloud may hand the effort inside the id; the selector lists
        // bare ids, so the same profile always selects a listed model.
        const DevinModelId::Parts parts = DevinModelId::split(profile.modelId);
        QString base = parts.base;
        if (base.isEmpty())
            base = composerProfileDefaultId(apply.devinOptions);
        apply.model = ModelRef{ModelSource::devin, base};
        // An effort inside the id beats the separate field: a split into base m and suffix high
        // selects m at high, even if reasoningEffort says low. Without either, the option's
        // default applies.
        apply.effort = !parts.suffix.isEmpty() ? parts.suffix : profile.reasoningEffort;
        if (apply.effort.isEmpty()) {
            if (const KernelModelOption *option = composerProfileOption(apply.devinOptions, base))
                apply.effort = option->defaultReasoningEffort;
        }
        break;
    }
    case AiKernel::claudeCode:
        apply.model = ModelRef{ModelSource::claude, profile.modelId};
        apply.effort = profile.reasoningEffort;
        break;
    case AiKernel::antigravity:
        apply.model = ModelRef{ModelSource::antigravity, profile.modelId};
        break;
    case AiKernel::kelvra:
        apply.model =
            ModelRef{ModelSource::kelvra, profile.modelId.isEmpty() ? kDefaultPlatformModel : profile.modelId};
        // Undoes the catalog taken above, so a kelvra profile leaves the codex options as they
        // were.
        apply.codexOptions = m_codexOptions;
        break;
    }
    return apply;
}

// Goes through the copies in order of precedence. A pending local change ends the search;
// otherwise the newer of cache and local database is shown first, and the cloud's answer follows
// when logged in. The user may select another session during any wait, so the selection is
// compared again before each copy is applied.
QCoro::Task<void> ToviraComposerModels::loadSessionAgentProfile(QString sessionId)
{
    ComposerModelServices &services = m_services.services;
    if (m_disposed || sessionId.isEmpty() || (!services.isLoggedIn() && !services.hasRestorableSession()))
        co_return;
    // Taken before the first wait: after a co_await this object may be gone, and the token has to
    // be tested before any member is read. The copied hooks let the handlers below log without
    // going through m_services.
    const LifetimeToken alive = m_lifetime->token();
    const ComposerHooks hooks = m_services.hooks;
    const QString account = services.accountEmail();
    const QString baseUrl = services.apiBaseUrl();

    const std::optional<PendingSessionAgentProfile> pending =
        co_await SessionAgentProfileSyncService::readPending(services.preferences(), account, baseUrl, sessionId);
    if (!alive || m_disposed)
        co_return;
    if (pending) {
        // Noted even if another session has been selected meanwhile, so that
        // restoreRememberedSessionProfile can mark this one as pending later.
        m_pendingSessions.insert(sessionId);
        if (selectedSessionId() == sessionId) {
            m_profilePending = true;
            emitChanged();
            // allowPending is needed because the flag was set just above, and force because the
            // change carries the revision it was based on, which need not be above the
            // selection's. The upload starts afterwards, so the user sees the choice without
            // waiting for the network.
            co_await applySynchronizedAgentProfile(pending->profile, true, false, true);
            if (!alive || m_disposed)
                co_return;
            startComposerDetached(m_lifetime->token(), hooks, QStringLiteral("agent_profile_sync_failed"),
                                  composerProfileSyncDetached(syncPendingSelectedProfile()));
        }
        co_return;
    }

    const std::optional<SessionAgentProfileState> cached =
        co_await SessionAgentProfileSyncService::read(services.preferences(), account, baseUrl, sessionId);
    if (!alive || m_disposed)
        co_return;
    std::optional<SessionAgentProfileState> stored;
    // A failed database read is logged and the load goes on with the cached copy, if there is one.
    try {
        stored = co_await services.loadDatabaseProfile(sessionId);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (alive)
            hooks.printLine(QStringLiteral("[agent-profile] local database read failed: ")
                            + composerProfileFailureType(failure));
    }
    if (!alive || m_disposed)
        co_return;
    std::optional<SessionAgentProfileState> taken = cached;
    // The database wins a tie: at 5 against 5 it is taken, at 4 against 5 the cached copy stays.
    if (stored && (!cached || stored->revision >= cached->revision))
        taken = stored;
    if (taken && selectedSessionId() == sessionId) {
        // Forced, since the selection may already hold this revision from memory; pending changes
        // are not allowed over, so a choice made during the reads survives.
        co_await applySynchronizedAgentProfile(*taken, false, true, true);
        if (!alive || m_disposed)
            co_return;
    }

    if (!services.isLoggedIn())
        co_return;
    try {
        const SessionAgentProfileState cloud = co_await services.getSessionAgentProfile(sessionId);
        if (!alive || m_disposed)
            co_return;
        const ProfileApply apply = cloudProfileApply(cloud);
        // The answer is dropped if the session changed, a local change is waiting or something
        // newer was applied during the request. With 7 selected, a cloud 6 is refused, while
        // another 7 passes and brings its catalogs.
        if (selectedSessionId() != sessionId || m_profilePending || cloud.revision < m_selection.profileRevision)
            co_return;
        applyProfile(apply);
        co_await cacheAgentProfile(cloud);
        if (!alive || m_disposed)
            co_return;
        m_services.reloadSkills();
    } catch (...) {
        if (alive)
            hooks.printLine(QStringLiteral("[agent-profile] load failed: ") + errorMessage(std::current_exception()));
    }
}

// Applies a copy that did not come from the cloud request. allowPending lets it replace an unsent
// local change, cache writes it back to the preferences, and force skips the revision test.
// Nothing is awaited before applyProfile, so the tests just ahead of it still hold when the
// selection is written.
QCoro::Task<void> ToviraComposerModels::applySynchronizedAgentProfile(SessionAgentProfileState profile,
                                                                      bool allowPending, bool cache, bool force)
{
    if (m_disposed)
        co_return;
    const LifetimeToken alive = m_lifetime->token();
    ModelPreferencesService &preferences = m_services.services.modelPreferences();
    QList<ModelRef> userApi = preferences.readUserApiModelRefs();
    if (profile.userApiCatalog)
        userApi.append(ModelPreferencesService::userApiRefsFromCatalog(profile.userApiCatalog->catalog));
    userApi = mergeModelRefs(userApi);
    QList<KernelModelOption> codex = profile.codexCatalog ? profile.codexCatalog->catalog : QList<KernelModelOption>();
    // Options come from the profile's catalog, else from memory, else from the preferences; an
    // empty list counts as missing at each step.
    if (codex.isEmpty())
        codex = !m_codexOptions.isEmpty() ? m_codexOptions : preferences.readCodexModelOptions();
    QList<KernelModelOption> devin = profile.devinCatalog ? profile.devinCatalog->catalog : QList<KernelModelOption>();
    if (devin.isEmpty())
        devin = !m_devinOptions.isEmpty() ? m_devinOptions : preferences.readDevinModelOptions();

    ProfileApply apply{profile, modelForAgentProfile(profile, codex, userApi), {}, codex, devin, userApi};
    if (profile.kernel == AiKernel::devin) {
        // Split here as on the cloud's path: a bus or cache copy whose id
        // carries the effort selects the same listed model.
        const DevinModelId::Parts parts = DevinModelId::split(profile.modelId);
        if (!parts.base.isEmpty())
            apply.model.modelId = parts.base;
        apply.effort = !parts.suffix.isEmpty() ? parts.suffix : profile.reasoningEffort;
    } else {
        apply.effort = profile.reasoningEffort;
    }
    // Only codex and devin have option lists here, so for the other kernels an empty effort stays
    // empty.
    if (apply.effort.isEmpty()) {
        const QList<KernelModelOption> *options = profile.kernel == AiKernel::codex   ? &codex
                                                  : profile.kernel == AiKernel::devin ? &devin
                                                                                      : nullptr;
        if (options) {
            if (const KernelModelOption *option = composerProfileOption(*options, apply.model.modelId))
                apply.effort = option->defaultReasoningEffort;
        }
    }
    if (profile.sessionId != selectedSessionId() || (m_profilePending && !allowPending))
        co_return;
    // Without force an equal revision is ignored too: with 7 selected, 7 is dropped and 8 is
    // applied.
    if (!force && profile.revision <= m_selection.profileRevision)
        co_return;
    applyProfile(apply);
    if (cache) {
        // The selection is already in place, so a failed cache write is logged and the skills are
        // still reloaded.
        try {
            co_await cacheAgentProfile(profile);
        } catch (...) {
            if (alive)
                m_services.hooks.printLine(QStringLiteral("[agent-profile] cache failed: ")
                                           + composerProfileFailureType(std::current_exception()));
        }
        if (!alive || m_disposed)
            co_return;
    }
    m_services.reloadSkills();
}

// Filters synchronized profiles before starting a task for them. The same rules are tested again
// in applySynchronizedAgentProfile, which runs unforced here.
void ToviraComposerModels::handleSynchronizedAgentProfile(const SessionAgentProfileState &profile)
{
    if (m_disposed || profile.sessionId != selectedSessionId() || m_profilePending
        || profile.revision <= m_selection.profileRevision)
        return;
    startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("agent_profile_apply_failed"),
                          applySynchronizedAgentProfile(profile, false, true, false));
}

// Stores a choice locally as pending, then starts its upload. True means that the change is
// stored, or that there was no session to store it for; the upload's outcome is not reported here.
// False means that the write failed or this object went away meanwhile.
QCoro::Task<bool> ToviraComposerModels::persistSelectedSessionAgentProfile(AiKernel kernel, QString modelId,
                                                                           QString modelSource, QString effort)
{
    const QString sessionId = selectedSessionId();
    if (sessionId.isEmpty() || m_disposed)
        co_return true;
    const LifetimeToken alive = m_lifetime->token();
    ComposerModelServices &services = m_services.services;
    PendingSessionAgentProfile pending;
    pending.changeId = newChangeId();
    pending.profile.sessionId = sessionId;
    pending.profile.kernel = kernel;
    pending.profile.modelSource = modelSource;
    pending.profile.modelId = modelId;
    pending.profile.reasoningEffort = effort;
    // The revision that the change was based on; the upload sends it along, and the cloud refuses
    // the change if its own copy has moved on.
    pending.profile.revision = m_selection.profileRevision;
    const QString account = services.accountEmail();
    const QString baseUrl = services.apiBaseUrl();
    PreferenceStore *preferences = &services.preferences();
    // Captures copies and a pointer to the store, never this object, so a write still waiting in
    // the chain does not depend on the composer's lifetime. The store itself has to outlive the
    // chain.
    const auto write = [preferences, account, pending, baseUrl]() -> QCoro::Task<void> {
        return SessionAgentProfileSyncService::writePending(*preferences, account, pending, baseUrl);
    };
    try {
        co_await m_profileSaveChain.run(write);
    } catch (...) {
        if (alive && !m_disposed)
            m_services.hooks.showInlineError(QStringLiteral("本机模型设置未保存"));
        co_return false;
    }
    if (!alive || m_disposed)
        co_return false;
    // Done after the local write has succeeded, so a choice that could not be stored is not
    // remembered as pending.
    m_remembered.insert(sessionId, pending.profile);
    m_pendingSessions.insert(sessionId);
    startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("agent_profile_sync_failed"),
                          composerProfileSyncDetached(syncPendingSelectedProfile()));
    co_return true;
}

// Keeps one upload running at a time. A caller that arrives during it waits for the same result,
// and a change it may have missed is picked up by another pass at the end.
QCoro::Task<bool> ToviraComposerModels::syncPendingSelectedProfile()
{
    if (m_syncInFlight) {
        // Copied because the running call resets the member before it completes, while this caller
        // is still waiting on it.
        const Completer<bool> running = *m_syncInFlight;
        co_return co_await running;
    }
    const LifetimeToken alive = m_lifetime->token();
    const quint64 generation = m_generation;
    const QString sessionId = selectedSessionId();
    const Completer<bool> mine;
    m_syncInFlight = mine;
    bool result = false;
    try {
        result = co_await syncPendingSelectedProfileOnce();
    } catch (...) {
        // Reset only if the member still holds this call's completer, so that a later upload's
        // entry is not removed. It comes before the completion, so a woken caller that asks again
        // starts a new pass instead of joining a finished one.
        if (alive && m_syncInFlight && *m_syncInFlight == mine)
            m_syncInFlight.reset();
        mine.completeError(std::current_exception());
        throw;
    }
    if (alive && m_syncInFlight && *m_syncInFlight == mine)
        m_syncInFlight.reset();
    mine.complete(result);
    // If the generation or the selected session moved during the upload, the result does not cover
    // what is selected now. Starting in generation 4 and ending in 5 with a change still pending
    // leads to one more pass.
    if (alive && !m_disposed && m_profilePending
        && (generation != m_generation || sessionId != selectedSessionId())) {
        startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("agent_profile_sync_failed"),
                              composerProfileSyncDetached(syncPendingSelectedProfile()));
    }
    co_return result;
}

// Uploads the selected session's pending change once. True means that nothing is left to send for
// it; on false a stored change stays in the preferences for a later pass. Failures inside the try
// are logged here and not thrown on.
QCoro::Task<bool> ToviraComposerModels::syncPendingSelectedProfileOnce()
{
    ComposerModelServices &services = m_services.services;
    const QString sessionId = selectedSessionId();
    if (sessionId.isEmpty() || !services.isLoggedIn() || m_disposed)
        co_return false;
    const LifetimeToken alive = m_lifetime->token();
    const ComposerHooks hooks = m_services.hooks;
    const quint64 generation = m_generation;
    const QString account = services.accountEmail();
    const QString baseUrl = services.apiBaseUrl();
    PreferenceStore &preferences = services.preferences();
    // A write still in the chain lands first.
    const auto settle = []() -> QCoro::Task<void> { co_return; };
    // An empty step queued behind the earlier writes: once it has run, the read below sees the
    // latest stored change.
    co_await m_profileSaveChain.run(settle);
    if (!alive || m_disposed)
        co_return false;
    try {
        const std::optional<PendingSessionAgentProfile> pending =
            co_await SessionAgentProfileSyncService::readPending(preferences, account, baseUrl, sessionId);
        if (!alive || m_disposed)
            co_return false;
        // Nothing is stored, so a flag still set for this session is lifted and cloud copies are
        // accepted again.
        if (!pending) {
            if (selectedSessionId() == sessionId) {
                m_profilePending = false;
                emitChanged();
            }
            co_return true;
        }
        const SessionAgentProfileState &change = pending->profile;
        SessionAgentProfileState saved;
        bool conflict = false;
        try {
            saved = co_await services.updateSessionAgentProfile(sessionId, change.kernel, change.modelSource,
                                                                change.modelId, change.reasoningEffort,
                                                                change.revision);
        } catch (const ApiRequestException &refused) {
            // Only a 409 with the conflict message leads to a second try; other refusals go to the
            // outer handler and leave the change pending.
            if (refused.statusCode() != 409 || refused.message() != QLatin1String(kProfileConflict))
                throw;
            // Only noted here, because C++ does not allow co_await inside a catch handler; the
            // retry follows below.
            conflict = true;
        }
        if (conflict) {
            // Another device changed the profile: this device's change wins
            // and goes once more over the cloud's current revision.
            if (!alive || m_disposed)
                co_return false;
            // For a change based on revision 4 while the cloud is at 6, the first update is
            // refused, this read returns 6 and the same values are sent again with 6. A second
            // refusal is not retried in this pass.
            const SessionAgentProfileState current = co_await services.getSessionAgentProfile(sessionId);
            if (!alive || m_disposed)
                co_return false;
            saved = co_await services.updateSessionAgentProfile(sessionId, change.kernel, change.modelSource,
                                                                change.modelId, change.reasoningEffort,
                                                                current.revision);
        }
        if (!alive || m_disposed)
            co_return false;
        // The cloud already has the change, so a failed cache write must not keep it pending; it
        // is only logged.
        try {
            co_await SessionAgentProfileSyncService::write(preferences, account, saved, baseUrl);
        } catch (...) {
            hooks.printLine(QStringLiteral("[agent-profile] cache failed: ")
                            + composerProfileFailureType(std::current_exception()));
        }
        if (!alive || m_disposed)
            co_return false;
        const bool cleared =
            co_await SessionAgentProfileSyncService::clearPendingIfSame(preferences, account, *pending, baseUrl);
        if (!alive || m_disposed)
            co_return cleared;
        const bool stillSelected = selectedSessionId() == sessionId;
        // The user chose again while this upload ran. What was saved is then no longer what is
        // shown, so it is not remembered and the session stays pending.
        const bool overtaken = stillSelected && m_generation != generation;
        if (cleared && !overtaken) {
            m_remembered.insert(sessionId, saved);
            m_pendingSessions.remove(sessionId);
        }
        if (stillSelected) {
            // Taken over even when overtaken, so the next change is based on the revision that the
            // cloud just assigned. The flag falls only if the stored change was cleared and no
            // newer choice came: cleared in the same generation gives false, the other cases give
            // true.
            m_selection.profileRevision = saved.revision;
            m_profilePending = cleared ? overtaken : true;
            emitChanged();
        }
        co_return cleared;
    } catch (...) {
        if (alive)
            hooks.printLine(QStringLiteral("[agent-profile] sync failed: ")
                            + composerProfileFailureType(std::current_exception()));
        co_return false;
    }
}
