/*
 * Keeps model catalogues, selections, reasoning efforts and visibility in the preference store,
 * for the platform, the user's own endpoint and the kernels. The work for the kernels is done by
 * shared helpers that take the kernel as a parameter and look up its keys in one table; the
 * methods named after a kernel mostly just call them. The catalogues are joined into one list of
 * known refs, and the selected ref and the visible refs are matched against that list, so a stored
 * choice that is no longer known drops out. Some reads repair what is stored and therefore write.
 */
#include "services/settings/model_preferences_service.h"

#include "agent_kernel/devin_model_id.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/preference_store.h"
#include "core/secure_random.h"
#include "core/text.h"
#include "core/with_timeout.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_profile_routes.h"

#include <QtCore/QSet>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>

namespace {

// The preference keys of one kernel; Antigravity keeps no efforts.
struct KernelKeys {
    const char *catalog;
    const char *selected;
    const char *efforts;
    // This list counts only once the touched flag is set. From then on it decides alone, and an
    // empty list means that no model of the kernel is shown.
    const char *visibleIds;
    const char *touched;
};

// Any source other than Codex, Devin and Claude gets the Antigravity keys, so a caller must be
// sure that it holds a kernel source. The tables are static, which keeps the returned reference
// valid.
const KernelKeys &keysOf(ModelSource kernel)
{
    static const KernelKeys codex{"model_preferences.codex.catalog_v1", "model_preferences.codex.selected_model_v1",
                                  "model_preferences.codex.effort_by_model_v1",
                                  "model_preferences.visible_codex_ids_v1",
                                  "model_preferences.visible_codex_touched_v1"};
    static const KernelKeys devin{"model_preferences.devin.catalog_v1", "model_preferences.devin.selected_model_v1",
                                  "model_preferences.devin.effort_by_model_v1",
                                  "model_preferences.visible_devin_ids_v1",
                                  "model_preferences.visible_devin_touched_v1"};
    static const KernelKeys claude{"model_preferences.claude.catalog_v1",
                                   "model_preferences.claude.selected_model_v1",
                                   "model_preferences.claude.effort_by_model_v1",
                                   "model_preferences.visible_claude_ids_v1",
                                   "model_preferences.visible_claude_touched_v1"};
    // The efforts key is null, so readEffort() and saveEffort() must not be called for this
    // kernel.
    static const KernelKeys antigravity{"model_preferences.antigravity.catalog_v1",
                                        "model_preferences.antigravity.selected_model_v1", nullptr,
                                        "model_preferences.visible_antigravity_ids_v1",
                                        "model_preferences.visible_antigravity_touched_v1"};
    switch (kernel) {
    case ModelSource::codex:
        return codex;
    case ModelSource::devin:
        return devin;
    case ModelSource::claude:
        return claude;
    default:
        return antigravity;
    }
}

// The kernels in the order their refs are listed.
constexpr std::array<ModelSource, 4> kKernels{ModelSource::codex, ModelSource::devin, ModelSource::claude,
                                              ModelSource::antigravity};

// Decides where visibility is stored: a kernel has a list of its own, while platform and user-API
// refs share one.
bool isKernelSource(ModelSource source)
{
    return source != ModelSource::kelvra && source != ModelSource::userApi;
}

QString preferenceKey(const char *name)
{
    return QString::fromLatin1(name);
}

QStringList trimmedAll(const QStringList &texts)
{
    QStringList trimmed;
    trimmed.reserve(texts.size());
    for (const QString &text : texts)
        trimmed.append(text.trimmed());
    return trimmed;
}

// The Codex catalogue is read by its own snake_case keys only.
QStringList codexTextList(const Json &object, std::string_view name)
{
    QStringList list;
    const Json *value = json::member(object, name);
    // A missing member or one that is not an array leaves the list empty, and blank elements are
    // dropped, so a badly typed list does not cost the whole entry.
    if (!value || !value->is_array())
        return list;
    for (const Json &element : *value) {
        const QString text = json::asTextForm(element).value_or(QString()).trimmed();
        if (!text.isEmpty())
            list.append(text);
    }
    return list;
}

KernelModelOption codexOption(const Json &object)
{
    KernelModelOption option;
    option.id = json::textForm(object, "id").trimmed();
    option.displayName = json::textForm(object, "display_name").trimmed();
    option.description = json::textForm(object, "description").trimmed();
    option.defaultReasoningEffort = json::textForm(object, "default_reasoning_effort").trimmed();
    option.supportedReasoningEfforts = codexTextList(object, "supported_reasoning_efforts");
    option.inputModalities = codexTextList(object, "input_modalities");
    option.isDefault = json::boolean(object, "is_default") == true;
    option.hidden = json::boolean(object, "hidden") == true;
    return option;
}

Json storedOption(ModelSource kernel, const KernelModelOption &option)
{
    // Codex entries written by toJson() are read back by codexOption(), so both must agree on the
    // snake_case names. The Antigravity form below leaves out the efforts and the hidden flag.
    if (kernel != ModelSource::antigravity)
        return option.toJson();
    Json object = Json::object();
    object["id"] = json::fromString(option.id);
    object["display_name"] = json::fromString(option.displayName);
    object["description"] = json::fromString(option.description);
    object["input_modalities"] = json::fromStringList(option.inputModalities);
    object["is_default"] = option.isDefault;
    return object;
}

// The result points into the given list, so the caller has to keep that list in a variable for as
// long as it uses the option. Null when no id is equal.
const KernelModelOption *optionWithId(const QList<KernelModelOption> &options, const QString &id)
{
    for (const KernelModelOption &option : options) {
        if (option.id == id)
            return &option;
    }
    return nullptr;
}

// The first option marked default, else the first; none for no options.
const KernelModelOption *defaultOption(const QList<KernelModelOption> &options)
{
    for (const KernelModelOption &option : options) {
        if (option.isDefault)
            return &option;
    }
    return options.isEmpty() ? nullptr : &options.first();
}

// Blank, not JSON or not an object gives an empty map; every value as text.
Json decodeStringMap(const std::optional<QString> &text)
{
    Json map = Json::object();
    if (!text || text->trimmed().isEmpty())
        return map;
    const std::optional<Json> decoded = json::parse(*text);
    if (!decoded || !decoded->is_object())
        return map;
    // A value without a text form becomes an empty text rather than spoiling the map, so the other
    // entries survive.
    for (const auto &[name, value] : decoded->items())
        map[name] = json::fromString(json::asTextForm(value).value_or(QString()));
    return map;
}

QList<ModelRef> refsOfSource(const QList<ModelRef> &refs, ModelSource source)
{
    QList<ModelRef> selected;
    for (const ModelRef &ref : refs) {
        if (ref.source == source)
            selected.append(ref);
    }
    return selected;
}

QStringList modelIdsOf(const QList<ModelRef> &refs)
{
    QStringList ids;
    for (const ModelRef &ref : refs)
        ids.append(ref.modelId);
    return ids;
}

} // namespace

ModelPreferencesService::ModelPreferencesService(PreferenceStore &preferences, CodexModelUpdates &codexModelUpdates,
                                                 Clock &clock)
    : m_preferences(preferences)
    , m_codexModelUpdates(codexModelUpdates)
    , m_clock(clock)
{
}

// Turns a refused write into an exception. Methods that write several keys stop at the first
// refusal, and the keys written before it keep their new values.
void ModelPreferencesService::store(bool stored) const
{
    if (!stored)
        throw StateError(QStringLiteral("Cannot store the model preferences"));
}

QStringList ModelPreferencesService::builtInKelvraModels()
{
    // This list must not become empty: readSelectedModelRef() takes the first of these as its last
    // resort.
    return {QStringLiteral("qwen3.8-max"), QStringLiteral("qwen3.8-flash"), QStringLiteral("qwen3.7-plus")};
}

// Keeps the order of first appearance: " a", "b", "a" and "" give "a", "b".
QStringList ModelPreferencesService::cleanModelList(const QStringList &ids)
{
    QStringList cleaned;
    for (const QString &id : ids) {
        const QString trimmed = id.trimmed();
        if (!trimmed.isEmpty() && !cleaned.contains(trimmed))
            cleaned.append(trimmed);
    }
    return cleaned;
}

// The first ref with an identity wins, so the order in which callers join their lists decides
// which copy stays. Only the test for a blank id trims; the ref itself is kept as given.
QList<ModelRef> ModelPreferencesService::cleanRefs(const QList<ModelRef> &refs)
{
    QList<ModelRef> cleaned;
    QSet<QString> identities;
    for (const ModelRef &ref : refs) {
        if (ref.modelId.trimmed().isEmpty())
            continue;
        const QString identity = ref.identity();
        if (identities.contains(identity))
            continue;
        identities.insert(identity);
        cleaned.append(ref);
    }
    return cleaned;
}

// Platform models.

QStringList ModelPreferencesService::readKelvraModels() const
{
    // The cleaning comes before the test, so a stored list of blank texts also falls back to the
    // built-in models.
    const QStringList stored = cleanModelList(m_preferences.stringList(preferenceKey(kKelvraCatalogKey)).value_or(QStringList()));
    return stored.isEmpty() ? builtInKelvraModels() : stored;
}

void ModelPreferencesService::saveKelvraModels(const QStringList &ids)
{
    const QStringList cleaned = cleanModelList(ids);
    // An empty answer is ignored, so the list stored earlier stays in use.
    if (!cleaned.isEmpty())
        store(m_preferences.setStringList(preferenceKey(kKelvraCatalogKey), cleaned));
}

// The service reference is held across the wait, so it has to outlive the task. The time limit and
// a refused write both end as exceptions in the handler below, which means a caller cannot tell
// from the task whether the list was renewed.
QCoro::Task<void> ModelPreferencesService::refreshKelvraModels(ApiService &api)
{
    const LifetimeToken alive = m_lifetime.token();
    try {
        QCoro::Task<QStringList> asking = api_routes::getToviraModels(api);
        QCoro::Task<QStringList> limited = withTimeout(m_clock, std::chrono::seconds(5), std::move(asking),
                                                       QStringLiteral("platform model list timed out"));
        const QStringList ids = co_await std::move(limited);
        // The wait may outlast this object; without the token the save would touch a destroyed
        // service.
        if (alive)
            saveKelvraModels(ids);
    } catch (const std::exception &) {
        // The stored list stays; the next workspace start asks again.
    }
}

// Gives the built-in models only, whatever catalogue is stored; readKnownModelRefs() uses the
// stored one.
QList<ModelRef> ModelPreferencesService::kelvraModelRefs()
{
    QList<ModelRef> refs;
    for (const QString &id : builtInKelvraModels())
        refs.append(ModelRef{ModelSource::kelvra, id});
    return refs;
}

// Kernel choice and the selected model.

AiKernel ModelPreferencesService::readSelectedAiKernel() const
{
    // A missing or unknown name falls through the loop to the platform kernel.
    const QString stored = m_preferences.string(preferenceKey(kSelectedKernelKey)).value_or(QString()).trimmed();
    for (const AiKernel kernel : kAllAiKernels) {
        if (stored == enumName(kernel))
            return kernel;
    }
    return AiKernel::kelvra;
}

void ModelPreferencesService::saveSelectedAiKernel(AiKernel kernel)
{
    store(m_preferences.setString(preferenceKey(kSelectedKernelKey), enumName(kernel)));
}

// The order made here, platform, kernels, then user API, carries over to the lists filtered from
// it. Hidden options are absent already, because readOptions() drops them.
QList<ModelRef> ModelPreferencesService::readKnownModelRefs() const
{
    QList<ModelRef> known;
    for (const QString &id : readKelvraModels())
        known.append(ModelRef{ModelSource::kelvra, id});
    for (const ModelSource kernel : kKernels) {
        for (const KernelModelOption &option : readOptions(kernel))
            known.append(ModelRef{kernel, option.id});
    }
    known.append(readUserApiModelRefs());
    return cleanRefs(known);
}

// Tries the stored identity, then the older plain model id, then the first platform model. The
// last two are saved at once, so the next call succeeds on the first try. A stored model that has
// left the catalogues is thus replaced for good and is not picked again when it returns.
ModelRef ModelPreferencesService::readSelectedModelRef()
{
    const QList<ModelRef> known = readKnownModelRefs();
    const QString stored = m_preferences.string(preferenceKey(kSelectedRefKey)).value_or(QString()).trimmed();
    for (const ModelRef &ref : known) {
        if (ref.identity() == stored)
            return ref;
    }
    const QList<ModelRef> platform = refsOfSource(known, ModelSource::kelvra);
    const QString legacy = m_preferences.string(preferenceKey(kLegacySelectedModelKey)).value_or(QString()).trimmed();
    if (!legacy.isEmpty()) {
        // The older key holds no source, so it is matched against platform models only; the same
        // id in a kernel's catalogue does not count.
        for (const ModelRef &ref : platform) {
            if (ref.modelId == legacy) {
                saveSelectedModelRef(ref);
                return ref;
            }
        }
    }
    const ModelRef fallback = platform.isEmpty() ? kelvraModelRefs().first() : platform.first();
    saveSelectedModelRef(fallback);
    return fallback;
}

void ModelPreferencesService::saveSelectedModelRef(const ModelRef &ref)
{
    // Both keys are written together, so the plain id does not lag behind the identity. For a
    // kernel model the plain id is written too, though the lookup above compares it with platform
    // models only.
    store(m_preferences.setString(preferenceKey(kSelectedRefKey), ref.identity()));
    store(m_preferences.setString(preferenceKey(kLegacySelectedModelKey), ref.modelId));
}

// Visibility.

QList<ModelRef> ModelPreferencesService::readVisibleModelRefs() const
{
    const QList<ModelRef> known = readKnownModelRefs();
    // A value of another type reads as no choice at all.
    std::optional<QStringList> stored = m_preferences.stringList(preferenceKey(kVisibleRefsKey));
    if (stored)
        stored = trimmedAll(*stored);
    QList<ModelRef> visible;
    for (const ModelRef &ref : known) {
        // Kernel refs are left out here because they follow their own rule further down. For the
        // rest, a missing list shows everything, while a stored empty list shows nothing unless
        // the step for older lists below brings the platform models back.
        if (ref.source != ModelSource::kelvra && ref.source != ModelSource::userApi)
            continue;
        if (!stored || stored->contains(ref.identity()))
            visible.append(ref);
    }
    visible = cleanRefs(visible);
    // Before this store wrote the list, an older one may have kept only
    // user-API models in it; the platform models were visible all the same.
    if (m_preferences.boolean(preferenceKey(kVisibleMigrationKey)) != true
        && refsOfSource(visible, ModelSource::kelvra).isEmpty())
        visible = cleanRefs(refsOfSource(known, ModelSource::kelvra) + visible);
    // The shared list is passed along because it can still name kernel models, which counts for a
    // kernel that has no list of its own.
    for (const ModelSource kernel : kKernels)
        visible.append(visibleKernelRefs(kernel, known, stored));
    return cleanRefs(visible);
}

// Decides in this order: the kernel's own list once touched, then the identities in the shared
// list, then a default. The result is always a part of the known refs in their order, so ids that
// have left the catalogue vanish without a rewrite.
QList<ModelRef> ModelPreferencesService::visibleKernelRefs(ModelSource kernel, const QList<ModelRef> &known,
                                                           const std::optional<QStringList> &storedIdentities) const
{
    const QList<ModelRef> refs = refsOfSource(known, kernel);
    if (refs.isEmpty())
        return {};
    const KernelKeys &keys = keysOf(kernel);
    QList<ModelRef> visible;
    // The comparison with true treats a missing flag like false. This branch returns even an empty
    // result, since hiding every model is a valid choice.
    if (m_preferences.boolean(preferenceKey(keys.touched)) == true) {
        const QStringList ids = trimmedAll(m_preferences.stringList(preferenceKey(keys.visibleIds)).value_or(QStringList()));
        for (const ModelRef &ref : refs) {
            if (ids.contains(ref.modelId))
                visible.append(ref);
        }
        return visible;
    }
    if (storedIdentities) {
        for (const ModelRef &ref : refs) {
            if (storedIdentities->contains(ref.identity()))
                visible.append(ref);
        }
    }
    // Finding nothing in the shared list is taken as no choice made, not as a choice to hide the
    // kernel, so the defaults below apply.
    if (!visible.isEmpty())
        return visible;
    if (kernel != ModelSource::devin)
        return refs;
    // Devin lists one entry per model and effort; only its default models
    // are offered until the user chooses.
    const QList<KernelModelOption> options = readOptions(kernel);
    // Every option marked default is offered, unlike defaultOption(), which gives one. With two
    // marked, both are shown; with none marked, just the first of the catalogue.
    QStringList defaults;
    for (const KernelModelOption &option : options) {
        if (option.isDefault)
            defaults.append(option.id);
    }
    if (defaults.isEmpty() && !options.isEmpty())
        defaults.append(options.first().id);
    for (const ModelRef &ref : refs) {
        if (defaults.contains(ref.modelId))
            visible.append(ref);
    }
    return visible;
}

// Splits the refs by where they are stored. Platform and user-API refs replace the shared list as
// a whole, even when there are none.
void ModelPreferencesService::saveVisibleModelRefs(const QList<ModelRef> &refs)
{
    const QList<ModelRef> cleaned = cleanRefs(refs);
    for (const ModelSource kernel : kKernels) {
        const QList<ModelRef> ofKernel = refsOfSource(cleaned, kernel);
        // A kernel without refs here keeps its stored list. Hiding all models of a kernel
        // therefore needs saveVisibleModelsForSource(), which does write an empty list.
        if (ofKernel.isEmpty())
            continue;
        const KernelKeys &keys = keysOf(kernel);
        store(m_preferences.setStringList(preferenceKey(keys.visibleIds), modelIdsOf(ofKernel)));
        store(m_preferences.setBoolean(preferenceKey(keys.touched), true));
    }
    QList<ModelRef> others;
    for (const ModelRef &ref : cleaned) {
        if (!isKernelSource(ref.source))
            others.append(ref);
    }
    writeVisibleModelRefs(others);
}

void ModelPreferencesService::writeVisibleModelRefs(const QList<ModelRef> &refs)
{
    QStringList identities;
    for (const ModelRef &ref : refs)
        identities.append(ref.identity());
    store(m_preferences.setStringList(preferenceKey(kVisibleRefsKey), identities));
    // Different identities can share a model id, for instance on two sources, so the plain ids are
    // cleaned of duplicates again.
    store(m_preferences.setStringList(preferenceKey(kLegacyVisibleModelsKey), cleanModelList(modelIdsOf(refs))));
    // Written last, so a refused write above leaves it as it was. Once it is set, a list without
    // platform models is taken as the user's choice and they are no longer added back.
    store(m_preferences.setBoolean(preferenceKey(kVisibleMigrationKey), true));
}

void ModelPreferencesService::saveVisibleModelsForSource(ModelSource source, const QList<ModelRef> &refs)
{
    const QList<ModelRef> ofSource = refsOfSource(refs, source);
    // A kernel's list is replaced alone, and an empty one is stored as such. The shared list is
    // not touched.
    if (isKernelSource(source)) {
        const KernelKeys &keys = keysOf(source);
        store(m_preferences.setStringList(preferenceKey(keys.visibleIds), modelIdsOf(ofSource)));
        store(m_preferences.setBoolean(preferenceKey(keys.touched), true));
        return;
    }
    QList<ModelRef> combined;
    // The shared list can only be written whole, so what is visible from the other sources is read
    // first and saved again. This includes the kernels: one that was shown by default gets those
    // models as its own list, with its touched flag set.
    for (const ModelRef &ref : readVisibleModelRefs()) {
        if (ref.source != source)
            combined.append(ref);
    }
    combined.append(ofSource);
    saveVisibleModelRefs(cleanRefs(combined));
}

// The models of the user's own endpoint.

QList<ModelRef> ModelPreferencesService::readUserApiModelRefs() const
{
    QList<ModelRef> refs;
    // Each entry is a JSON text of its own, so one that cannot be parsed, has another source or
    // lacks an id is skipped and the others still count.
    for (const QString &text : m_preferences.stringList(preferenceKey(kUserApiRefsKey)).value_or(QStringList())) {
        const std::optional<Json> decoded = json::parse(text);
        if (!decoded || !decoded->is_object())
            continue;
        const ModelRef ref = ModelRef::fromJson(*decoded);
        if (ref.source == ModelSource::userApi && !ref.modelId.isEmpty() && !ref.endpointId.isEmpty())
            refs.append(ref);
    }
    return cleanRefs(refs);
}

// The endpoint id must not be empty, as readUserApiModelRefs() skips refs without one. The new
// models become visible at once, added to what is visible already.
QList<ModelRef> ModelPreferencesService::replaceUserApiModels(const QStringList &modelIds, const QString &endpointId,
                                                              const QString &endpointName)
{
    const QStringList ids = cleanModelList(modelIds);
    QList<ModelRef> refs;
    QStringList texts;
    for (const QString &id : ids) {
        const ModelRef ref{ModelSource::userApi, id, endpointId, endpointName};
        refs.append(ref);
        texts.append(json::dumpText(ref.toJson()));
    }
    // The refs must be stored before the visible list is read below, because that read keeps only
    // models known at that moment.
    store(m_preferences.setStringList(preferenceKey(kUserApiRefsKey), texts));
    store(m_preferences.setStringList(preferenceKey(kLegacyKnownModelsKey), ids));
    // The old models are no longer known here, so they drop out of the list.
    saveVisibleModelRefs(readVisibleModelRefs() + refs);
    return refs;
}

void ModelPreferencesService::clearUserApiModels()
{
    // Removing the refs first makes the reads below see a catalogue without them.
    store(m_preferences.remove(preferenceKey(kUserApiRefsKey)));
    // Only platform refs are passed on, yet the kernels lose nothing: saveVisibleModelRefs()
    // leaves alone a kernel for which it gets no refs.
    saveVisibleModelRefs(refsOfSource(readVisibleModelRefs(), ModelSource::kelvra));
    // Called for what it writes, not for its result: if the selected model was one of those
    // removed, a model that is still known is selected and stored.
    readSelectedModelRef();
}

// The id is made once and then stays the same, which lets refs that carry it be recognised over
// restarts.
QString ModelPreferencesService::ensureUserApiEndpointId()
{
    const QString stored = m_preferences.string(preferenceKey(kEndpointIdKey)).value_or(QString()).trimmed();
    if (!stored.isEmpty())
        return stored;
    // 12 bytes encode to 16 characters and need no padding, since 12 is a multiple of 3. The
    // removal of "=" matters only if the byte count changes, say to 13.
    const QByteArray random = base64UrlEncode(secureRandomBytes(12)).replace("=", "");
    const QString id = QStringLiteral("endpoint_") + QString::number(m_clock.now().microsecondsSinceEpoch())
                       + QLatin1Char('_') + QString::fromLatin1(random);
    store(m_preferences.setString(preferenceKey(kEndpointIdKey), id));
    return id;
}

QList<ModelRef> ModelPreferencesService::userApiRefsFromCatalog(const QList<KernelModelOption> &options)
{
    QList<ModelRef> refs;
    for (const KernelModelOption &option : options) {
        const QString id = option.id.trimmed();
        if (id.isEmpty() || option.hidden)
            continue;
        const QString description = option.description.trimmed();
        // preferenceKey() serves here only to turn the constant into a QString; no preference is
        // read. The description becomes the endpoint's name, and repeated ids are not filtered
        // out.
        refs.append(ModelRef{ModelSource::userApi, id, preferenceKey(kAccountDesktopEndpointId),
                             description.isEmpty() ? QStringLiteral("电脑 API") : description});
    }
    return refs;
}

// The kernels' catalogues.

QList<KernelModelOption> ModelPreferencesService::readOptions(ModelSource kernel) const
{
    QList<KernelModelOption> options;
    // Blank text, broken JSON and anything but an array all read as an empty catalogue, which
    // callers cannot tell from one never stored.
    const QString text = m_preferences.string(preferenceKey(keysOf(kernel).catalog)).value_or(QString()).trimmed();
    if (text.isEmpty())
        return options;
    const std::optional<Json> decoded = json::parse(text);
    if (!decoded || !decoded->is_array())
        return options;
    for (const Json &element : *decoded) {
        if (!element.is_object())
            continue;
        KernelModelOption option;
        if (kernel == ModelSource::codex) {
            option = codexOption(element);
        } else {
            try {
                option = KernelModelOption::fromJson(element);
            } catch (const FormatError &) {
                // A list member of another type: this entry is unreadable,
                // the others still count.
                continue;
            }
        }
        // Hidden options stay in the stored text but are dropped on every read, so they count as
        // unknown for selection, effort and visibility.
        if (!option.id.isEmpty() && !option.hidden)
            options.append(option);
    }
    return options;
}

// Stores the cleaned catalogue, announces it for Codex, then makes sure that a model is selected.
// Of several options with the same trimmed id the first is kept. For kernels other than Codex an
// empty list changes nothing, so a failed listing cannot wipe the catalogue.
void ModelPreferencesService::saveOptions(ModelSource kernel, const QList<KernelModelOption> &options)
{
    QList<KernelModelOption> kept;
    QSet<QString> ids;
    for (const KernelModelOption &option : options) {
        const QString id = option.id.trimmed();
        if (id.isEmpty() || ids.contains(id))
            continue;
        ids.insert(id);
        kept.append(option);
    }
    // Codex writes even an empty catalogue: its runtime may list no models.
    if (kept.isEmpty() && kernel != ModelSource::codex)
        return;
    Json list = Json::array();
    for (const KernelModelOption &option : kept)
        list.push_back(storedOption(kernel, option));
    store(m_preferences.setString(preferenceKey(keysOf(kernel).catalog), json::dumpText(list)));
    // Published after the write, so a listener that reads the catalogue back gets the new one. The
    // selection is settled only afterwards, and the published list still holds hidden options.
    if (kernel == ModelSource::codex)
        m_codexModelUpdates.publish(kept);
    // Only Codex gets here with nothing kept. There is no default to select then, and
    // defaultOption() would give null below.
    if (kept.isEmpty())
        return;

    bool select = false;
    switch (kernel) {
    case ModelSource::codex:
        // This read already falls back to the catalogue's default, so it is empty only when every
        // option is hidden. In other cases the stored id stays, even if the new catalogue lacks
        // it.
        select = readSelectedCodexModel().isEmpty();
        break;
    case ModelSource::devin:
        // A stored id missing from the catalogue is kept on purpose of the later read:
        // readSelectedDevinModel() may still split it into a model and an effort.
        select = readStoredSelection(kernel).isEmpty();
        break;
    default: {
        const QString selected = readStoredSelection(kernel);
        // Claude and Antigravity return the stored id unchecked when read, so an id that the new
        // catalogue lacks is replaced here. Hidden options are among these ids and keep a
        // selection valid.
        select = selected.isEmpty() || !ids.contains(selected);
        break;
    }
    }
    if (select)
        saveSelection(kernel, defaultOption(kept)->id);
}

QString ModelPreferencesService::readStoredSelection(ModelSource kernel) const
{
    return m_preferences.string(preferenceKey(keysOf(kernel).selected)).value_or(QString()).trimmed();
}

void ModelPreferencesService::saveSelection(ModelSource kernel, const QString &modelId)
{
    // A blank id is ignored, so a selection can be replaced but not cleared this way.
    const QString id = modelId.trimmed();
    if (!id.isEmpty())
        store(m_preferences.setString(preferenceKey(keysOf(kernel).selected), id));
}

// Checks the stored effort against the catalogue at every read. With "low" and "high" supported,
// "medium" as default and "max" stored, neither stored nor default fits: the result is "low" with
// the fallback and empty without it.
QString ModelPreferencesService::readEffort(ModelSource kernel, const QString &modelId,
                                            bool firstSupportedFallback) const
{
    const QString id = modelId.trimmed();
    const Json map = decodeStringMap(m_preferences.string(preferenceKey(keysOf(kernel).efforts)));
    const QString stored = json::text(map, json::key(id)).trimmed();
    const QList<KernelModelOption> options = readOptions(kernel);
    const KernelModelOption *option = optionWithId(options, id);
    // For a model missing from the catalogue there is nothing to check against, so the stored
    // effort is passed on as it is.
    if (!option || option->supportedReasoningEfforts.contains(stored))
        return stored;
    if (option->supportedReasoningEfforts.contains(option->defaultReasoningEffort))
        return option->defaultReasoningEffort;
    if (option->supportedReasoningEfforts.isEmpty() || !firstSupportedFallback)
        return QString();
    return option->supportedReasoningEfforts.first();
}

void ModelPreferencesService::saveEffort(ModelSource kernel, const QString &modelId, const QString &effort)
{
    const QString id = modelId.trimmed();
    const QString value = effort.trimmed();
    if (id.isEmpty() || value.isEmpty())
        return;
    const QList<KernelModelOption> options = readOptions(kernel);
    const KernelModelOption *option = optionWithId(options, id);
    // An effort that a known model does not support is dropped without an error. For an unknown
    // model it is stored, and readEffort() checks it once the model is listed.
    if (option && !option->supportedReasoningEfforts.contains(value))
        return;
    const QString mapKey = preferenceKey(keysOf(kernel).efforts);
    // One text holds the efforts of all the kernel's models, so the map is read, changed in one
    // entry and written whole. An unreadable map starts again as an empty one.
    Json map = decodeStringMap(m_preferences.string(mapKey));
    map[json::key(id)] = json::fromString(value);
    store(m_preferences.setString(mapKey, json::dumpText(map)));
}

// Codex.

QList<KernelModelOption> ModelPreferencesService::readCodexModelOptions() const
{
    return readOptions(ModelSource::codex);
}

void ModelPreferencesService::saveCodexModelOptions(const QList<KernelModelOption> &options)
{
    saveOptions(ModelSource::codex, options);
}

QList<KernelModelOption> ModelPreferencesService::mergeCodexModelOptions(const QList<KernelModelOption> &options)
{
    // The saved list starts from what readCodexModelOptions() gives, so options stored as hidden
    // are gone from the catalogue after a merge.
    const QList<KernelModelOption> combined = combineCodexModelOptions(options, readCodexModelOptions());
    saveCodexModelOptions(combined);
    return combined;
}

// Incoming options come first and win over stored ones. Incoming a, b with stored b, c gives a, b,
// c, where b is the incoming one.
QList<KernelModelOption> ModelPreferencesService::combineCodexModelOptions(const QList<KernelModelOption> &incoming,
                                                                           const QList<KernelModelOption> &stored)
{
    QList<KernelModelOption> combined;
    QSet<QString> ids;
    for (const QList<KernelModelOption> *options : {&incoming, &stored}) {
        for (const KernelModelOption &option : *options) {
            const QString id = option.id.trimmed();
            if (id.isEmpty() || option.hidden || ids.contains(id))
                continue;
            ids.insert(id);
            combined.append(option);
        }
    }
    return combined;
}

// Gives a model that the catalogue offers, or an empty text when it offers none. The fallback is
// not saved, so the stored id counts again as soon as a catalogue lists it.
QString ModelPreferencesService::readSelectedCodexModel() const
{
    const QString stored = readStoredSelection(ModelSource::codex);
    const QList<KernelModelOption> options = readCodexModelOptions();
    if (optionWithId(options, stored))
        return stored;
    const KernelModelOption *fallback = defaultOption(options);
    return fallback ? fallback->id : QString();
}

void ModelPreferencesService::saveSelectedCodexModel(const QString &modelId)
{
    saveSelection(ModelSource::codex, modelId);
}

// The raw stored id without a look at the catalogue; it can differ from readSelectedCodexModel()
// when that one falls back.
QString ModelPreferencesService::readSavedCodexModelId() const
{
    return readStoredSelection(ModelSource::codex);
}

QString ModelPreferencesService::readCodexReasoningEffort(const QString &modelId) const
{
    return readEffort(ModelSource::codex, modelId, true);
}

void ModelPreferencesService::saveCodexReasoningEffort(const QString &modelId, const QString &effort)
{
    saveEffort(ModelSource::codex, modelId, effort);
}

bool ModelPreferencesService::readCodexDefaultPendingSync() const
{
    return m_preferences.boolean(preferenceKey(kCodexDefaultPendingSyncKey)).value_or(false);
}

void ModelPreferencesService::saveCodexDefaultPendingSync(bool pending)
{
    store(m_preferences.setBoolean(preferenceKey(kCodexDefaultPendingSyncKey), pending));
}

// Devin.

QList<KernelModelOption> ModelPreferencesService::readDevinModelOptions() const
{
    return readOptions(ModelSource::devin);
}

void ModelPreferencesService::saveDevinModelOptions(const QList<KernelModelOption> &options)
{
    saveOptions(ModelSource::devin, options);
}

// Rewrites an older stored id that joins model and effort. If split() gives the base "m" and the
// suffix "high", and "m" is in the catalogue, "m" becomes the selection and "high" its effort, so
// the next call returns "m" directly.
QString ModelPreferencesService::readSelectedDevinModel()
{
    const QString stored = readStoredSelection(ModelSource::devin);
    const QList<KernelModelOption> options = readDevinModelOptions();
    if (stored.isEmpty() || optionWithId(options, stored))
        return stored;
    const DevinModelId::Parts parts = DevinModelId::split(stored);
    // An id that cannot be split into a listed model is returned unchanged, so a catalogue that is
    // empty or incomplete does not cost the user the selection.
    if (parts.suffix.isEmpty() || !optionWithId(options, parts.base))
        return stored;
    saveSelectedDevinModel(parts.base);
    // saveEffort() drops the suffix if the base model does not support it; the selection is
    // changed all the same.
    saveDevinReasoningEffort(parts.base, parts.suffix);
    return parts.base;
}

void ModelPreferencesService::saveSelectedDevinModel(const QString &modelId)
{
    saveSelection(ModelSource::devin, modelId);
}

QString ModelPreferencesService::readDevinReasoningEffort(const QString &modelId) const
{
    return readEffort(ModelSource::devin, modelId, true);
}

void ModelPreferencesService::saveDevinReasoningEffort(const QString &modelId, const QString &effort)
{
    saveEffort(ModelSource::devin, modelId, effort);
}

// Claude Code.

QList<KernelModelOption> ModelPreferencesService::readClaudeModelOptions() const
{
    return readOptions(ModelSource::claude);
}

void ModelPreferencesService::saveClaudeModelOptions(const QList<KernelModelOption> &options)
{
    saveOptions(ModelSource::claude, options);
}

// Not checked against the catalogue here; saveOptions() replaces an id that a newly saved
// catalogue lacks.
QString ModelPreferencesService::readSelectedClaudeModel() const
{
    return readStoredSelection(ModelSource::claude);
}

void ModelPreferencesService::saveSelectedClaudeModel(const QString &modelId)
{
    saveSelection(ModelSource::claude, modelId);
}

QString ModelPreferencesService::readClaudeReasoningEffort(const QString &modelId) const
{
    // No fallback to the first supported effort, unlike Codex and Devin: an empty result tells the
    // caller that neither the stored nor the default effort fits.
    return readEffort(ModelSource::claude, modelId, false);
}

void ModelPreferencesService::saveClaudeReasoningEffort(const QString &modelId, const QString &effort)
{
    saveEffort(ModelSource::claude, modelId, effort);
}

// Antigravity.

QList<KernelModelOption> ModelPreferencesService::readAntigravityModelOptions() const
{
    return readOptions(ModelSource::antigravity);
}

void ModelPreferencesService::saveAntigravityModelOptions(const QList<KernelModelOption> &options)
{
    saveOptions(ModelSource::antigravity, options);
}

// Empty until a catalogue with at least one model or a choice has been saved, as no default is
// worked out on reading.
QString ModelPreferencesService::readSelectedAntigravityModel() const
{
    return readStoredSelection(ModelSource::antigravity);
}

void ModelPreferencesService::saveSelectedAntigravityModel(const QString &modelId)
{
    saveSelection(ModelSource::antigravity, modelId);
}
