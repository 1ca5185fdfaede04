#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/broadcast.h"
#include "core/lifetime.h"
#include "models/model_ref.h"
#include "services/codex_runtime/codex_model_options_sink.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class ApiService;
class Clock;
class PreferenceStore;

// The model catalogues and model choices of this device: the platform's own
// models, the catalogues of the Codex, Devin, Claude Code and Antigravity
// kernels with the selected model and reasoning effort per model, the
// composer's selected model and kernel, which models the composer's picker
// offers, and the models of the user's own endpoint.
//
// Every operation reads and writes the preference store and nothing else, so
// any number of instances may work side by side. The one thing they share is
// the stream of saved Codex catalogues, which the composition root holds.
//
// Readers are lenient: an absent key, a blank text or JSON of the wrong shape
// reads as the key's default and never raises. A write the preference store
// refuses raises StateError "Cannot store the model preferences".
class ModelPreferencesService final : public CodexModelOptionsSink {
public:
    using CodexModelUpdates = Broadcast<QList<KernelModelOption>>;

    static constexpr char kKelvraCatalogKey[] = "model_preferences.kelvra.catalog_v1";
    static constexpr char kSelectedKernelKey[] = "model_preferences.ai_kernel_v1";
    static constexpr char kSelectedRefKey[] = "model_preferences.selected_ref_v2";
    static constexpr char kLegacySelectedModelKey[] = "api_endpoint.selected_model";
    static constexpr char kVisibleRefsKey[] = "model_preferences.visible_refs_v2";
    static constexpr char kLegacyVisibleModelsKey[] = "api_endpoint.visible_models";
    static constexpr char kVisibleMigrationKey[] = "model_preferences.visible_source_migration_v1";
    static constexpr char kUserApiRefsKey[] = "model_preferences.user_api_refs_v2";
    static constexpr char kLegacyKnownModelsKey[] = "api_endpoint.known_models";
    static constexpr char kEndpointIdKey[] = "api_endpoint.local_id_v2";
    static constexpr char kCodexDefaultPendingSyncKey[] = "model_preferences.codex.default_pending_sync_v1";
    // The endpoint id of the models the cloud lists for this desktop's own
    // endpoint.
    static constexpr char kAccountDesktopEndpointId[] = "account_desktop";

    // Both outlive the service; the clock stamps new endpoint ids.
    ModelPreferencesService(PreferenceStore &preferences, CodexModelUpdates &codexModelUpdates, Clock &clock);

    // The platform's built-in model ids, in order.
    static QStringList builtInKelvraModels();

    // Platform models. Never empty: the built-in list stands in for an empty
    // stored one.
    QStringList readKelvraModels() const;
    // An empty list (once cleaned) leaves the stored one.
    void saveKelvraModels(const QStringList &ids);
    // Asks the cloud for the platform's models, waiting at most 5 s, and saves
    // them. Every failure is ignored; the stored list stays.
    QCoro::Task<void> refreshKelvraModels(ApiService &api);
    // The built-in ids as platform refs.
    static QList<ModelRef> kelvraModelRefs();

    // The composer's kernel, the platform's own when none or unknown.
    AiKernel readSelectedAiKernel() const;
    void saveSelectedAiKernel(AiKernel kernel);

    // The platform models, the four kernels' catalogues and the user-API
    // models as refs, each identity once.
    QList<ModelRef> readKnownModelRefs() const;
    // The stored selection when still known; else the legacy model id among
    // the platform models, else the first platform model, each then stored.
    ModelRef readSelectedModelRef();
    void saveSelectedModelRef(const ModelRef &ref);

    // Which models the composer's picker offers.
    QList<ModelRef> readVisibleModelRefs() const;
    // The kernels with refs in the list get exactly those; the others keep
    // their choice. The platform and user-API refs of the list replace theirs.
    void saveVisibleModelRefs(const QList<ModelRef> &refs);
    // Replaces the visible models of one source only; for a kernel an empty
    // list hides all its models.
    void saveVisibleModelsForSource(ModelSource source, const QList<ModelRef> &refs);

    // The models of the user's own endpoint.
    QList<ModelRef> readUserApiModelRefs() const;
    // Replaces them with one ref per cleaned id, all made visible; gives the
    // new refs.
    QList<ModelRef> replaceUserApiModels(const QStringList &modelIds, const QString &endpointId,
                                         const QString &endpointName);
    // Forgets them; a selection among them falls back to a platform model.
    void clearUserApiModels();
    // This installation's endpoint id, made and stored on first use.
    QString ensureUserApiEndpointId();
    // The user-API catalogue of a cloud agent profile as refs of the
    // desktop's own endpoint.
    static QList<ModelRef> userApiRefsFromCatalog(const QList<KernelModelOption> &options);

    // Codex. Saving broadcasts the kept catalogue, also an empty one.
    QList<KernelModelOption> readCodexModelOptions() const;
    void saveCodexModelOptions(const QList<KernelModelOption> &options) override;
    // The given options first, then the stored ones not among them; saved and
    // returned.
    QList<KernelModelOption> mergeCodexModelOptions(const QList<KernelModelOption> &options);
    // Incoming first, then stored; hidden options and empty ids dropped, each
    // trimmed id once.
    static QList<KernelModelOption> combineCodexModelOptions(const QList<KernelModelOption> &incoming,
                                                             const QList<KernelModelOption> &stored);
    // The stored model when the catalogue lists it; else the catalogue's
    // default or first model (not stored), or "" without a catalogue.
    QString readSelectedCodexModel() const;
    void saveSelectedCodexModel(const QString &modelId);
    // The stored model as it is.
    QString readSavedCodexModelId() const;
    QString readCodexReasoningEffort(const QString &modelId) const;
    void saveCodexReasoningEffort(const QString &modelId, const QString &effort);
    bool readCodexDefaultPendingSync() const;
    void saveCodexDefaultPendingSync(bool pending);
    CodexModelUpdates &codexModelUpdates() const { return m_codexModelUpdates; }

    // Devin. A stored selection "<model>-<effort>" from before efforts were
    // kept apart is split into the model and its effort when read.
    QList<KernelModelOption> readDevinModelOptions() const;
    void saveDevinModelOptions(const QList<KernelModelOption> &options);
    QString readSelectedDevinModel();
    void saveSelectedDevinModel(const QString &modelId);
    QString readDevinReasoningEffort(const QString &modelId) const;
    void saveDevinReasoningEffort(const QString &modelId, const QString &effort);

    // Claude Code.
    QList<KernelModelOption> readClaudeModelOptions() const;
    void saveClaudeModelOptions(const QList<KernelModelOption> &options);
    QString readSelectedClaudeModel() const;
    void saveSelectedClaudeModel(const QString &modelId);
    QString readClaudeReasoningEffort(const QString &modelId) const;
    void saveClaudeReasoningEffort(const QString &modelId, const QString &effort);

    // Antigravity (no reasoning effort).
    QList<KernelModelOption> readAntigravityModelOptions() const;
    void saveAntigravityModelOptions(const QList<KernelModelOption> &options);
    QString readSelectedAntigravityModel() const;
    void saveSelectedAntigravityModel(const QString &modelId);

    // Trimmed, non-empty, first occurrence kept, order kept.
    static QStringList cleanModelList(const QStringList &ids);
    // Refs with a non-empty trimmed model id, first of each identity, in order.
    static QList<ModelRef> cleanRefs(const QList<ModelRef> &refs);

private:
    // Each takes one of the four kernel sources.
    QList<KernelModelOption> readOptions(ModelSource kernel) const;
    void saveOptions(ModelSource kernel, const QList<KernelModelOption> &options);
    QString readStoredSelection(ModelSource kernel) const;
    void saveSelection(ModelSource kernel, const QString &modelId);
    QString readEffort(ModelSource kernel, const QString &modelId, bool firstSupportedFallback) const;
    void saveEffort(ModelSource kernel, const QString &modelId, const QString &effort);
    QList<ModelRef> visibleKernelRefs(ModelSource kernel, const QList<ModelRef> &known,
                                      const std::optional<QStringList> &storedIdentities) const;
    void writeVisibleModelRefs(const QList<ModelRef> &refs);

    void store(bool stored) const;

    PreferenceStore &m_preferences;
    CodexModelUpdates &m_codexModelUpdates;
    Clock &m_clock;
    Lifetime m_lifetime;
};
