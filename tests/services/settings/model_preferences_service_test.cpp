/*
 * Checks the model preferences: the platform's model list, a catalogue per kernel, the user's own
 * API models, and the selection, reasoning efforts and visible models that refer to them. The
 * tests save through the service, or write raw text into the store to imitate older or damaged
 * data, then compare both the stored form and what is read back. Reads tolerate bad data and fall
 * back, while a write the store refuses is raised. Codex catalogue saves also go out on a shared
 * broadcast. The last part fetches the platform's list from a fake cloud on a virtual clock.
 */
#include "services/settings/model_preferences_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_service.h"

#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"
#include "support/text_fixture.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Keeps the id exactly as given, blanks included, but derives the display name from the trimmed
// id: " a" gets the id " a" and the name "A". That lets tests hand in untrimmed ids.
KernelModelOption option(const char *id, QStringList efforts = {}, const char *defaultEffort = "",
                         bool isDefault = false, bool hidden = false)
{
    KernelModelOption made;
    made.id = q(id);
    made.displayName = made.id.trimmed().toUpper();
    made.defaultReasoningEffort = q(defaultEffort);
    made.supportedReasoningEfforts = std::move(efforts);
    made.isDefault = isDefault;
    made.hidden = hidden;
    return made;
}

// An option marked as default, with no efforts and not hidden.
KernelModelOption defaultOption(const char *id)
{
    return option(id, {}, "", true);
}

// Order is kept and ids are not trimmed, so comparisons notice both.
QStringList idsOf(const QList<KernelModelOption> &options)
{
    QStringList ids;
    for (const KernelModelOption &each : options)
        ids.append(each.id);
    return ids;
}

// An identity joins source, endpoint if there is one, and model, as in "codex:c1" or
// "user_api:e1:u1". Comparing identities leaves the endpoint's display name out.
QStringList identitiesOf(const QList<ModelRef> &refs)
{
    QStringList identities;
    for (const ModelRef &ref : refs)
        identities.append(ref.identity());
    return identities;
}

ModelRef ref(ModelSource source, const char *modelId, const char *endpointId = "")
{
    return ModelRef{source, q(modelId), q(endpointId)};
}

// The stored value of a key as one text: lists joined with "|", flags as
// "true"/"false"; "<absent>" without the key.
QString storedText(const PreferenceStore &store, const char *key)
{
    const QString name = q(key);
    // Asked first, so an absent key is not mistaken for a value that none of the typed reads below
    // can give.
    if (!store.contains(name))
        return q("<absent>");
    if (const auto text = store.string(name))
        return *text;
    if (const auto list = store.stringList(name))
        return list->join(u'|');
    if (const auto flag = store.boolean(name))
        return *flag ? q("true") : q("false");
    return q("<other>");
}

// The fixture's own service writes to store. Many tests build further services on a fresh store
// but with the same updates object, so their Codex saves land in broadcasts too.
class ModelPreferencesTest : public ::testing::Test {
protected:
    MemoryPreferenceStore store;
    ModelPreferencesService::CodexModelUpdates updates;
    VirtualClock clock;
    ModelPreferencesService prefs{store, updates, clock};
    QList<QList<KernelModelOption>> broadcasts;
    // Declared after updates and broadcasts, so the subscription ends before the list its callback
    // appends to is destroyed.
    BroadcastSubscription listening =
        updates.listen([this](const QList<KernelModelOption> &saved) { broadcasts.append(saved); });

    // Writes past the service, and so past its cleaning, to set up data the service would not
    // write itself.
    void setRaw(const char *key, const QString &text) { ASSERT_TRUE(store.setString(q(key), text)); }

    // Codex [c1, c2], Devin [d1, d2 (default)], Claude Code [cl1],
    // Antigravity [ag1].
    void seedCatalogues()
    {
        // Devin gets a default that is not its first model, so tests can tell "the default" from
        // "the first".
        prefs.saveCodexModelOptions({option("c1"), option("c2")});
        prefs.saveDevinModelOptions({option("d1"), defaultOption("d2")});
        prefs.saveClaudeModelOptions({option("cl1")});
        prefs.saveAntigravityModelOptions({option("ag1")});
    }
};

// The built-in platform models in their built-in order, as they read while no list is stored.
const QStringList kPlatformIdentities{q("kelvra:qwen3.8-max"), q("kelvra:qwen3.8-flash"), q("kelvra:qwen3.7-plus")};

// Fixes the default of each read on a store with no keys at all, and shows that those reads leave
// it that way.
TEST_F(ModelPreferencesTest, AnEmptyStoreReadsAsEveryKeysDefault)
{
    EXPECT_EQ(prefs.readKelvraModels(), (QStringList{q("qwen3.8-max"), q("qwen3.8-flash"), q("qwen3.7-plus")}));
    EXPECT_EQ(prefs.readSelectedAiKernel(), AiKernel::kelvra);
    EXPECT_EQ(identitiesOf(prefs.readKnownModelRefs()), kPlatformIdentities);
    EXPECT_EQ(identitiesOf(prefs.readVisibleModelRefs()), kPlatformIdentities);
    EXPECT_TRUE(prefs.readUserApiModelRefs().isEmpty());
    EXPECT_TRUE(prefs.readCodexModelOptions().isEmpty());
    EXPECT_TRUE(prefs.readDevinModelOptions().isEmpty());
    EXPECT_TRUE(prefs.readClaudeModelOptions().isEmpty());
    EXPECT_TRUE(prefs.readAntigravityModelOptions().isEmpty());
    EXPECT_EQ(prefs.readSelectedCodexModel(), QString());
    EXPECT_EQ(prefs.readSelectedDevinModel(), QString());
    EXPECT_EQ(prefs.readSelectedClaudeModel(), QString());
    EXPECT_EQ(prefs.readSelectedAntigravityModel(), QString());
    EXPECT_EQ(prefs.readCodexReasoningEffort(q("m")), QString());
    EXPECT_FALSE(prefs.readCodexDefaultPendingSync());
    EXPECT_TRUE(store.keys().isEmpty()) << "reading alone writes nothing";

    // The selection is the one read that stores its answer.
    EXPECT_EQ(prefs.readSelectedModelRef().identity(), q("kelvra:qwen3.8-max"));
    // The answer is stored under two keys: the full identity, and the bare model id under the
    // legacy key.
    EXPECT_EQ(storedText(store, ModelPreferencesService::kSelectedRefKey), q("kelvra:qwen3.8-max"));
    EXPECT_EQ(storedText(store, ModelPreferencesService::kLegacySelectedModelKey), q("qwen3.8-max"));
}

// write gets both the service and the raw store, so a row can either save normally or plant a
// value. stored is the form in the store and expected is what the service reads from it; the two
// differ where the reader repairs or rejects.
struct RoundTrip {
    const char *name;
    std::function<void(ModelPreferencesService &, PreferenceStore &)> write;
    const char *key;
    const char *stored;
    std::function<QString(ModelPreferencesService &)> read;
    const char *expected;
};

// Each row is checked twice, since a save and a read that shared the same mistake about the form
// would still agree with each other.
TEST_F(ModelPreferencesTest, EachKeyIsWrittenInItsFormAndReadBack)
{
    using S = ModelPreferencesService;
    const RoundTrip cases[] = {
        {"platform models cleaned", [](S &p, auto &) { p.saveKelvraModels({q(" a "), q("b"), q("a"), q("")}); },
         S::kKelvraCatalogKey, "a|b", [](S &p) { return p.readKelvraModels().join(u'|'); }, "a|b"},
        {"an empty platform list keeps the stored one",
         [](S &p, auto &) {
             p.saveKelvraModels({q("x")});
             // After trimming and dropping blanks nothing is left, so the save is skipped and "x"
             // stays.
             p.saveKelvraModels({q(" "), q("")});
         },
         S::kKelvraCatalogKey, "x", [](S &p) { return p.readKelvraModels().join(u'|'); }, "x"},
        {"a stored list of blanks reads as the built-in one",
         [](S &, PreferenceStore &s) { (void)s.setStringList(q(S::kKelvraCatalogKey), {q(" "), q("")}); },
         S::kKelvraCatalogKey, " |", [](S &p) { return p.readKelvraModels().first(); }, "qwen3.8-max"},
        {"kernel by enumeration name", [](S &p, auto &) { p.saveSelectedAiKernel(AiKernel::claudeCode); },
         S::kSelectedKernelKey, "claudeCode", [](S &p) { return enumName(p.readSelectedAiKernel()); },
         "claudeCode"},
        {"a kernel stored by its wire name is unknown",
         [](S &, PreferenceStore &s) { (void)s.setString(q(S::kSelectedKernelKey), q("claude_code")); },
         S::kSelectedKernelKey, "claude_code", [](S &p) { return enumName(p.readSelectedAiKernel()); }, "kelvra"},
        {"selected ref by identity",
         [](S &p, auto &) {
             (void)p.replaceUserApiModels({q("u1")}, q("e1"), q("Mine"));
             // The user-API model has to be registered first: a selection that is not among the
             // known models is replaced by a platform model when read.
             p.saveSelectedModelRef(ModelRef{ModelSource::userApi, q("u1"), q("e1")});
         },
         S::kSelectedRefKey, "user_api:e1:u1", [](S &p) { return p.readSelectedModelRef().identity(); },
         "user_api:e1:u1"},
        {"pending Codex default", [](S &p, auto &) { p.saveCodexDefaultPendingSync(true); },
         S::kCodexDefaultPendingSyncKey, "true",
         [](S &p) { return p.readCodexDefaultPendingSync() ? q("yes") : q("no"); }, "yes"},
        {"Codex model trimmed", [](S &p, auto &) { p.saveSelectedCodexModel(q(" gpt-5 ")); },
         "model_preferences.codex.selected_model_v1", "gpt-5", [](S &p) { return p.readSavedCodexModelId(); },
         "gpt-5"},
        {"a blank Devin model is ignored",
         [](S &p, auto &) {
             p.saveSelectedDevinModel(q("swe"));
             // A blank does not clear the selection, so "swe" remains.
             p.saveSelectedDevinModel(q("  "));
         },
         "model_preferences.devin.selected_model_v1", "swe", [](S &p) { return p.readSelectedDevinModel(); }, "swe"},
        {"Claude model", [](S &p, auto &) { p.saveSelectedClaudeModel(q(" opus ")); },
         "model_preferences.claude.selected_model_v1", "opus", [](S &p) { return p.readSelectedClaudeModel(); },
         "opus"},
        {"Antigravity model", [](S &p, auto &) { p.saveSelectedAntigravityModel(q("gem")); },
         "model_preferences.antigravity.selected_model_v1", "gem",
         [](S &p) { return p.readSelectedAntigravityModel(); }, "gem"},
        {"Codex effort of a model no catalogue lists",
         [](S &p, auto &) { p.saveCodexReasoningEffort(q(" m "), q(" high ")); },
         "model_preferences.codex.effort_by_model_v1", R"({"m":"high"})",
         [](S &p) { return p.readCodexReasoningEffort(q("m")); }, "high"},
        {"Devin effort", [](S &p, auto &) { p.saveDevinReasoningEffort(q("m"), q("low")); },
         "model_preferences.devin.effort_by_model_v1", R"({"m":"low"})",
         [](S &p) { return p.readDevinReasoningEffort(q("m")); }, "low"},
        {"Claude effort; a blank one is ignored",
         [](S &p, auto &) {
             p.saveClaudeReasoningEffort(q("m"), q("max"));
             // A blank effort does not remove the entry for the model, so "max" remains.
             p.saveClaudeReasoningEffort(q("m"), q(" "));
         },
         "model_preferences.claude.effort_by_model_v1", R"({"m":"max"})",
         [](S &p) { return p.readClaudeReasoningEffort(q("m")); }, "max"},
        {"an effort map that is not an object reads as empty",
         [](S &, PreferenceStore &s) { (void)s.setString(q("model_preferences.codex.effort_by_model_v1"), q("[1]")); },
         "model_preferences.codex.effort_by_model_v1", "[1]",
         [](S &p) { return p.readCodexReasoningEffort(q("m")); }, ""},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.name);
        // A store per row, so that no key written by an earlier row can satisfy a later one.
        MemoryPreferenceStore fresh;
        ModelPreferencesService service(fresh, updates, clock);
        c.write(service, fresh);
        EXPECT_EQ(storedText(fresh, c.key), q(c.stored));
        EXPECT_EQ(c.read(service), q(c.expected));
    }
}

// Lets the same checks run over the four kernels, whose saves differ in which broken selection
// they repair.
struct KernelCatalogue {
    const char *name;
    ModelSource source;
    std::function<void(ModelPreferencesService &, const QList<KernelModelOption> &)> save;
    std::function<QList<KernelModelOption>(ModelPreferencesService &)> read;
    // The keys are spelled out here, so a renamed key, which would lose what users have stored,
    // fails the test.
    const char *catalogKey;
    const char *selectedKey;
    // After saving [" a", "a", hidden "h", default "b"] over a selection "z".
    const char *readIds;
    // What the selection key holds after a save when it held "z", an id the new catalogue lacks.
    const char *selectionAfter;
    // The same on an empty selection.
    const char *selectionFromNone;
};

// The rows show three behaviours. Codex leaves the selection alone, stale or absent, as long as
// the catalogue still reads non-empty. Devin fills an absent selection with the default "b" but
// keeps a stale "z". Claude Code and Antigravity set "b" in both cases.
const KernelCatalogue kKernelCatalogues[] = {
    {"codex", ModelSource::codex,
     [](ModelPreferencesService &p, const QList<KernelModelOption> &o) { p.saveCodexModelOptions(o); },
     [](ModelPreferencesService &p) { return p.readCodexModelOptions(); }, "model_preferences.codex.catalog_v1",
     "model_preferences.codex.selected_model_v1", "a|b", "z", "<absent>"},
    {"devin", ModelSource::devin,
     [](ModelPreferencesService &p, const QList<KernelModelOption> &o) { p.saveDevinModelOptions(o); },
     [](ModelPreferencesService &p) { return p.readDevinModelOptions(); }, "model_preferences.devin.catalog_v1",
     "model_preferences.devin.selected_model_v1", "a|b", "z", "b"},
    {"claude", ModelSource::claude,
     [](ModelPreferencesService &p, const QList<KernelModelOption> &o) { p.saveClaudeModelOptions(o); },
     [](ModelPreferencesService &p) { return p.readClaudeModelOptions(); }, "model_preferences.claude.catalog_v1",
     "model_preferences.claude.selected_model_v1", "a|b", "b", "b"},
    // Antigravity keeps no hidden flag: what it lists is what it offers.
    {"antigravity", ModelSource::antigravity,
     [](ModelPreferencesService &p, const QList<KernelModelOption> &o) { p.saveAntigravityModelOptions(o); },
     [](ModelPreferencesService &p) { return p.readAntigravityModelOptions(); },
     "model_preferences.antigravity.catalog_v1", "model_preferences.antigravity.selected_model_v1", "a|h|b", "b",
     "b"},
};

// Runs each kernel once over a stale selection and once over none, and compares the stored
// catalogue, the ids read back and the selection.
TEST_F(ModelPreferencesTest, KernelCataloguesKeepTheFirstOfEachIdAndRepairTheSelectionAsEachKernelDoes)
{
    // Two spellings of one id, a hidden option and a default that is not first, so each rule of
    // the save has something to act on.
    const QList<KernelModelOption> given{option(" a"), option("a"), option("h", {}, "", false, true),
                                         defaultOption("b")};
    for (const KernelCatalogue &kernel : kKernelCatalogues) {
        for (const bool preselected : {true, false}) {
            SCOPED_TRACE(std::string(kernel.name) + (preselected ? " over z" : " over none"));
            MemoryPreferenceStore fresh;
            ModelPreferencesService service(fresh, updates, clock);
            if (preselected) {
                ASSERT_TRUE(fresh.setString(q(kernel.selectedKey), q("z")));
            }
            kernel.save(service, given);

            // The first of the two "a" is kept as it came, leading blank and
            // all; the reader trims it.
            const Json stored = json::parse(*fresh.string(q(kernel.catalogKey))).value_or(Json());
            ASSERT_TRUE(stored.is_array());
            // Four options go in and three are stored: " a" and "a" are the same id once trimmed,
            // while the hidden "h" is stored and left out only when reading.
            ASSERT_EQ(stored.size(), 3u);
            EXPECT_EQ(stored[0]["id"], " a");
            EXPECT_EQ(idsOf(kernel.read(service)).join(u'|'), q(kernel.readIds));
            EXPECT_EQ(storedText(fresh, kernel.selectedKey),
                      q(preselected ? kernel.selectionAfter : kernel.selectionFromNone));
        }
    }
}

// For Codex an empty catalogue is a valid answer that replaces the old one. For the others it is
// ignored, so the models saved before stay.
TEST_F(ModelPreferencesTest, AnEmptyCatalogueIsWrittenAndBroadcastForCodexOnly)
{
    for (const KernelCatalogue &kernel : kKernelCatalogues) {
        SCOPED_TRACE(kernel.name);
        MemoryPreferenceStore fresh;
        ModelPreferencesService service(fresh, updates, clock);
        kernel.save(service, {option("x")});
        // The first Codex save has already been broadcast; cleared so that only the second one is
        // counted.
        broadcasts.clear();
        // The only option has a blank id and is dropped in cleaning, so what is left to save is an
        // empty list.
        kernel.save(service, {option(" ")});
        const bool codex = kernel.source == ModelSource::codex;
        EXPECT_EQ(storedText(fresh, kernel.catalogKey).startsWith(q("[")), true);
        EXPECT_EQ(idsOf(kernel.read(service)), codex ? QStringList() : QStringList{q("x")});
        // For Codex exactly one broadcast carrying an empty list, which differs from no broadcast
        // at all.
        const QList<QList<KernelModelOption>> expected =
            codex ? QList<QList<KernelModelOption>>{QList<KernelModelOption>{}} : QList<QList<KernelModelOption>>{};
        EXPECT_EQ(broadcasts, expected);
    }
}

// A listener that reads the preferences during the broadcast must find the new catalogue but
// cannot rely on the selection yet.
TEST_F(ModelPreferencesTest, TheCodexBroadcastCarriesTheKeptCatalogueBeforeTheSelectionIsMade)
{
    // Every option hidden: the catalogue reads back empty, so the save picks
    // a selection; a listener sees the catalogue before that happens.
    QString selectionSeenByListener = q("<not called>");
    // The callback reads the store itself, so it captures the state at the moment of the broadcast
    // and not the final one.
    const BroadcastSubscription watching = updates.listen([&](const QList<KernelModelOption> &) {
        selectionSeenByListener = storedText(store, "model_preferences.codex.selected_model_v1");
    });
    // The second h1 is visible but is dropped as a duplicate, so the kept list is h1 and h2, both
    // hidden. If the later h1 won, the catalogue would not read empty and no selection would be
    // made.
    prefs.saveCodexModelOptions({option("h1", {}, "", false, true), option("h1"), option("h2", {}, "", true, true)});
    ASSERT_EQ(broadcasts.size(), 1);
    EXPECT_EQ(idsOf(broadcasts.first()), (QStringList{q("h1"), q("h2")}));
    EXPECT_EQ(selectionSeenByListener, q("<absent>"));
    // The hidden h2 is chosen because it is the default; being hidden does not rule it out here.
    EXPECT_EQ(storedText(store, "model_preferences.codex.selected_model_v1"), q("h2"));
}

// Compares the stored text as a whole, so the set of keys, their order and the compact form all
// count.
TEST_F(ModelPreferencesTest, AntigravityIsStoredWithFiveKeys)
{
    // Given efforts on purpose: they must be missing from the Antigravity text and present in the
    // Claude one.
    KernelModelOption gem = option("gem", {q("high")}, "high", true);
    gem.description = q("d");
    gem.inputModalities = {q("text")};
    prefs.saveAntigravityModelOptions({gem});
    EXPECT_EQ(storedText(store, "model_preferences.antigravity.catalog_v1"),
              q(R"([{"id":"gem","display_name":"GEM","description":"d","input_modalities":["text"],"is_default":true}])"));

    // The same option saved for Claude Code is written with eight keys, adding the default effort,
    // the supported efforts and the hidden flag.
    prefs.saveClaudeModelOptions({gem});
    EXPECT_EQ(storedText(store, "model_preferences.claude.catalog_v1"),
              q(R"([{"id":"gem","display_name":"GEM","description":"d","default_reasoning_effort":"high",)"
                R"("supported_reasoning_efforts":["high"],"input_modalities":["text"],"is_default":true,"hidden":false}])"));
}

// The same text is planted for Codex and for Devin, whose readers accept different spellings.
struct StoredCatalogueCase {
    const char *stored;
    const char *codexIds;
    const char *devinIds;
};

// A damaged entry costs that entry at most, and text that is not a JSON array reads as an empty
// catalogue; neither raises an error. In the mixed row, "hidden" is the text "true" and not a
// flag, so the model "a" still shows.
TEST_F(ModelPreferencesTest, StoredCataloguesAreReadLeniently)
{
    const StoredCatalogueCase cases[] = {
        {"not json", "", ""},
        {R"({"id": "a"})", "", ""},
        {"  ", "", ""},
        {R"([1, "x", null, {"id": "  "}, {"id": " a ", "hidden": "true"}])", "a", "a"},
        // Codex reads its own snake_case keys only; the others take the
        // camelCase spellings and "model" too.
        {R"([{"model": "m"}, {"id": "b", "isDefault": true}])", "b", "m|b"},
        // A list member of another type: Codex reads it as empty, the shared
        // reader gives up on that entry alone.
        {R"([{"id": "e", "supported_reasoning_efforts": "high"}, {"id": "f"}])", "e|f", "f"},
    };
    for (const StoredCatalogueCase &c : cases) {
        SCOPED_TRACE(c.stored);
        // Both keys get the same text on each pass, replacing what the previous row left.
        setRaw("model_preferences.codex.catalog_v1", q(c.stored));
        setRaw("model_preferences.devin.catalog_v1", q(c.stored));
        EXPECT_EQ(idsOf(prefs.readCodexModelOptions()).join(u'|'), q(c.codexIds));
        EXPECT_EQ(idsOf(prefs.readDevinModelOptions()).join(u'|'), q(c.devinIds));
    }

    // Checks one entry field by field. The numeric id 7 becomes "7", the snake_case name wins over
    // the camelCase one and is trimmed, and the efforts " low ", "" and 3 become "low" and "3".
    setRaw("model_preferences.codex.catalog_v1",
           q(R"([{"id": 7, "display_name": " Seven ", "displayName": "camel", "default_reasoning_effort": "low",)"
             R"("supported_reasoning_efforts": [" low ", "", 3], "input_modalities": ["text"], "is_default": true}])"));
    const QList<KernelModelOption> read = prefs.readCodexModelOptions();
    ASSERT_EQ(read.size(), 1);
    KernelModelOption expected;
    expected.id = q("7");
    expected.displayName = q("Seven");
    expected.defaultReasoningEffort = q("low");
    expected.supportedReasoningEfforts = {q("low"), q("3")};
    expected.inputModalities = {q("text")};
    expected.isDefault = true;
    EXPECT_EQ(read.first(), expected);
}

// Combining is a pure function of two lists; merging applies it to the stored catalogue, saves the
// result and returns it.
TEST_F(ModelPreferencesTest, CombiningKeepsModelsTheKernelNoLongerListsAndMergingSavesTheResult)
{
    const QList<KernelModelOption> incoming{option("a"), option("h", {}, "", false, true), option(" b")};
    const QList<KernelModelOption> stored{option("b"), option("c"), option("d", {}, "", false, true), option("a")};
    // Hidden options are left out from either side, so h and d go. The stored b matches the
    // incoming " b" after trimming and is not added twice, which leaves only c to append.
    EXPECT_EQ(idsOf(ModelPreferencesService::combineCodexModelOptions(incoming, stored)),
              (QStringList{q("a"), q(" b"), q("c")}));

    prefs.saveCodexModelOptions({option("old"), option("a")});
    broadcasts.clear();
    const QList<KernelModelOption> merged = prefs.mergeCodexModelOptions({option("new"), option("a")});
    // The incoming order comes first and the stored leftover last: new and a as given, then old.
    EXPECT_EQ(idsOf(merged), (QStringList{q("new"), q("a"), q("old")}));
    EXPECT_EQ(idsOf(prefs.readCodexModelOptions()), idsOf(merged));
    ASSERT_EQ(broadcasts.size(), 1);
    // Listeners get the merged list, not just the incoming one, and get it once.
    EXPECT_EQ(broadcasts.first(), merged);
}

// The fallback is worked out at each read. Because the saved id stays, a model that is missing for
// a while becomes the selection again when the catalogue lists it once more.
TEST_F(ModelPreferencesTest, TheCodexSelectionFallsBackToTheCatalogueWithoutStoringTheFallback)
{
    prefs.saveSelectedCodexModel(q("gone"));
    EXPECT_EQ(prefs.readSelectedCodexModel(), QString()) << "no catalogue, no model";
    // The saved "gone" is not listed, so the default b is read; the next lines show that "gone" is
    // still what is stored.
    prefs.saveCodexModelOptions({option("a"), defaultOption("b")});
    EXPECT_EQ(prefs.readSelectedCodexModel(), q("b"));
    EXPECT_EQ(prefs.readSavedCodexModelId(), q("gone"));
    prefs.saveCodexModelOptions({option("a")});
    // With no default in the catalogue the first model is the fallback.
    EXPECT_EQ(prefs.readSelectedCodexModel(), q("a"));
    prefs.saveSelectedCodexModel(q("a"));
    prefs.saveCodexModelOptions({option("c"), option("a")});
    // The saved a is listed now, so it wins over c although c comes first.
    EXPECT_EQ(prefs.readSelectedCodexModel(), q("a"));
}

// effortOfBase is the effort read for swe-1, whatever model the row ends up selecting.
struct DevinSelectionCase {
    const char *stored;
    const char *read;
    const char *storedAfter;
    const char *effortOfBase;
};

// An older form kept model and effort in one id. "swe-1-high" is split only because the catalogue
// lists swe-1; "other-high" has no such base, and "turbo" is not taken as an effort, so both stay
// whole.
TEST_F(ModelPreferencesTest, ALegacyDevinSelectionIsSplitIntoTheModelAndItsEffort)
{
    const DevinSelectionCase cases[] = {
        {"swe-1-high", "swe-1", "swe-1", "high"},
        // The effort "high-fast" is not one the model supports: the model is
        // still taken, its effort stays as it was.
        {"swe-1-high-fast", "swe-1", "swe-1", "low"},
        {"swe-1", "swe-1", "swe-1", "low"},
        {"other-high", "other-high", "other-high", "low"},
        {"swe-1-turbo", "swe-1-turbo", "swe-1-turbo", "low"},
    };
    for (const DevinSelectionCase &c : cases) {
        SCOPED_TRACE(c.stored);
        MemoryPreferenceStore fresh;
        ModelPreferencesService service(fresh, updates, clock);
        // Saved before the selection, since the split depends on the catalogue to recognise the
        // base model. The default "low" is what rows without a usable effort read.
        service.saveDevinModelOptions({option("swe-1", {q("low"), q("high")}, "low")});
        service.saveSelectedDevinModel(q(c.stored));
        EXPECT_EQ(service.readSelectedDevinModel(), q(c.read));
        EXPECT_EQ(storedText(fresh, "model_preferences.devin.selected_model_v1"), q(c.storedAfter));
        EXPECT_EQ(service.readDevinReasoningEffort(q("swe-1")), q(c.effortOfBase));
    }
}

// One option saved for three kernels, with one expected effort for Codex and Devin and another for
// Claude Code.
struct EffortCase {
    const char *name;
    KernelModelOption model;
    const char *stored;
    const char *codexAndDevin;
    const char *claude;
};

// An unsupported effort gives way to the model's default if that is supported. If it is not, Codex
// and Devin take the first supported effort, while Claude Code reads none: with low and high
// supported and medium as default, a stored xhigh reads "low" and "".
TEST_F(ModelPreferencesTest, AStoredEffortTheModelDoesNotSupportFallsBackAsEachKernelDoes)
{
    const EffortCase cases[] = {
        {"supported", option("m", {q("low"), q("high")}, "low"), "high", "high", "high"},
        {"unsupported, default supported", option("m", {q("low"), q("high")}, "high"), "xhigh", "high", "high"},
        {"unsupported, default unsupported", option("m", {q("low"), q("high")}, "medium"), "xhigh", "low", ""},
        {"none stored", option("m", {q("low"), q("high")}, "medium"), "", "low", ""},
        {"the model supports none", option("m", {}, "high"), "high", "", ""},
        {"a model the catalogue lacks", option("other", {q("low")}, "low"), "xhigh", "xhigh", "xhigh"},
    };
    for (const EffortCase &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPreferenceStore fresh;
        ModelPreferencesService service(fresh, updates, clock);
        service.saveCodexModelOptions({c.model});
        service.saveDevinModelOptions({c.model});
        service.saveClaudeModelOptions({c.model});
        // An empty stored text means no entry for the model, so the map is an empty object rather
        // than one holding a blank effort.
        const QString map = c.stored[0] ? q(R"({"m":")") + q(c.stored) + q(R"("})") : q("{}");
        // The maps are written raw because the service would refuse to save an effort the model
        // does not support.
        for (const char *key : {"model_preferences.codex.effort_by_model_v1",
                                "model_preferences.devin.effort_by_model_v1",
                                "model_preferences.claude.effort_by_model_v1"})
            ASSERT_TRUE(fresh.setString(q(key), map));
        // The blanks around the id show that the lookup trims it.
        EXPECT_EQ(service.readCodexReasoningEffort(q(" m ")), q(c.codexAndDevin));
        EXPECT_EQ(service.readDevinReasoningEffort(q("m")), q(c.codexAndDevin));
        EXPECT_EQ(service.readClaudeReasoningEffort(q("m")), q(c.claude));
    }
}

// Saving is strict only about models the catalogue lists. "max" for m is dropped and "high" stays,
// but for a model not listed there is nothing to check against, so "max" is kept.
TEST_F(ModelPreferencesTest, AnEffortTheModelDoesNotSupportIsNotSaved)
{
    prefs.saveCodexModelOptions({option("m", {q("low"), q("high")}, "low")});
    prefs.saveCodexReasoningEffort(q("m"), q("high"));
    prefs.saveCodexReasoningEffort(q("m"), q("max"));
    prefs.saveCodexReasoningEffort(q("unknown"), q("max"));
    EXPECT_EQ(storedText(store, "model_preferences.codex.effort_by_model_v1"), q(R"({"m":"high","unknown":"max"})"));
}

// The visible models when the user has chosen nothing: all of them, except that Devin offers a
// single one.
TEST_F(ModelPreferencesTest, WithoutChoicesEveryModelIsVisibleButOnlyTheDefaultOfDevin)
{
    seedCatalogues();
    (void)prefs.replaceUserApiModels({q("u1")}, q("e1"), q("Mine"));
    // The user-API save wrote the visible list; start from nothing again.
    for (const QString &key : store.keys(q("model_preferences.visible")))
        ASSERT_TRUE(store.remove(key));
    // The sources come in a fixed order: platform, user API, Codex, Devin, Claude Code,
    // Antigravity. Devin's d1 is absent because d2 is the default.
    const QStringList expected = kPlatformIdentities
                                 + QStringList{q("user_api:e1:u1"), q("codex:c1"), q("codex:c2"), q("devin:d2"),
                                               q("claude_code:cl1"), q("antigravity:ag1")};
    EXPECT_EQ(identitiesOf(prefs.readVisibleModelRefs()), expected);

    // Without a default Devin model, its first one.
    prefs.saveDevinModelOptions({option("d3"), option("d4")});
    // A new Devin catalogue changes the answer without any further save, so the default view is
    // computed when read.
    const QStringList visible = identitiesOf(prefs.readVisibleModelRefs());
    EXPECT_TRUE(visible.contains(q("devin:d3")));
    EXPECT_FALSE(visible.contains(q("devin:d4")));
}

// Each kernel has a list of its own and a flag saying whether the user has ever chosen. Without
// the flag the kernel keeps its default view.
TEST_F(ModelPreferencesTest, AChoiceOfVisibleModelsLeavesTheKernelsItDoesNotMention)
{
    seedCatalogues();
    // The choice names platform and Codex models only, and one of them twice. The repeated model
    // is stored once, and the other kernels stay untouched.
    prefs.saveVisibleModelRefs({ref(ModelSource::kelvra, "qwen3.8-flash"), ref(ModelSource::codex, "c2"),
                                ref(ModelSource::kelvra, "qwen3.8-flash")});
    EXPECT_EQ(identitiesOf(prefs.readVisibleModelRefs()),
              (QStringList{q("kelvra:qwen3.8-flash"), q("codex:c2"), q("devin:d2"), q("claude_code:cl1"),
                           q("antigravity:ag1")}));
    // Codex's c2 is not in this list; it goes to the Codex key checked further down.
    EXPECT_EQ(storedText(store, ModelPreferencesService::kVisibleRefsKey), q("kelvra:qwen3.8-flash"));
    EXPECT_EQ(storedText(store, ModelPreferencesService::kLegacyVisibleModelsKey), q("qwen3.8-flash"));
    EXPECT_EQ(storedText(store, ModelPreferencesService::kVisibleMigrationKey), q("true"));
    EXPECT_EQ(storedText(store, "model_preferences.visible_codex_ids_v1"), q("c2"));
    EXPECT_EQ(storedText(store, "model_preferences.visible_codex_touched_v1"), q("true"));
    // The absent flag is what lets Devin go on showing its default after this save.
    EXPECT_EQ(storedText(store, "model_preferences.visible_devin_touched_v1"), q("<absent>"));

    // One source at a time: an empty Codex choice hides every Codex model;
    // a platform choice keeps what the other sources show.
    prefs.saveVisibleModelsForSource(ModelSource::codex, {});
    // The Codex entry passed along with a platform choice is ignored. c1 does not come back, and
    // the empty Codex choice made just before still holds.
    prefs.saveVisibleModelsForSource(ModelSource::kelvra, {ref(ModelSource::kelvra, "qwen3.7-plus"),
                                                          ref(ModelSource::codex, "c1")});
    EXPECT_EQ(identitiesOf(prefs.readVisibleModelRefs()),
              (QStringList{q("kelvra:qwen3.7-plus"), q("devin:d2"), q("claude_code:cl1"), q("antigravity:ag1")}));

    // A stored id the catalogue no longer lists shows nothing.
    prefs.saveVisibleModelsForSource(ModelSource::claude, {ref(ModelSource::claude, "gone")});
    // The choice counts as made even though its only id matches nothing, so the kernel shows no
    // model instead of falling back to all.
    EXPECT_FALSE(identitiesOf(prefs.readVisibleModelRefs()).contains(q("claude_code:cl1")));
}

// A list stored without the migration flag may lack the platform models because they were not
// recorded there, not because the user hid them.
TEST_F(ModelPreferencesTest, AVisibleListFromBeforeTheMigrationStillShowsThePlatformModels)
{
    (void)prefs.replaceUserApiModels({q("u1")}, q("e1"), q("Mine"));
    ASSERT_TRUE(store.setStringList(q(ModelPreferencesService::kVisibleRefsKey), {q("user_api:e1:u1")}));
    // The flag was set when the user-API models were saved above, so it is taken away to get back
    // to the older state.
    ASSERT_TRUE(store.remove(q(ModelPreferencesService::kVisibleMigrationKey)));
    EXPECT_EQ(identitiesOf(prefs.readVisibleModelRefs()), kPlatformIdentities + QStringList{q("user_api:e1:u1")});

    // With the flag set the list is taken literally, and the missing platform models are hidden.
    ASSERT_TRUE(store.setBoolean(q(ModelPreferencesService::kVisibleMigrationKey), true));
    EXPECT_EQ(identitiesOf(prefs.readVisibleModelRefs()), QStringList{q("user_api:e1:u1")});
}

// storedIdentity and legacyModel are planted under the two selection keys; selected is the
// identity both read and stored afterwards.
struct SelectionCase {
    const char *name;
    const char *storedIdentity;
    const char *legacyModel;
    const char *selected;
};

// A known selection is kept. Otherwise the legacy id is tried, but only as a platform model: "
// qwen3.7-plus " matches after trimming, while "c1" is a Codex model and leads to the first
// platform one.
TEST_F(ModelPreferencesTest, ASelectionThatIsNoLongerKnownFallsBackToAPlatformModelAndIsStored)
{
    const SelectionCase cases[] = {
        {"known kernel model", "codex:c1", "", "codex:c1"},
        {"known user-API model", "user_api:e1:u1", "", "user_api:e1:u1"},
        {"removed, legacy id of a platform model", "codex:gone", " qwen3.7-plus ", "kelvra:qwen3.7-plus"},
        {"removed, legacy id of no platform model", "user_api:e1:gone", "c1", "kelvra:qwen3.8-max"},
        {"nothing stored", "", "", "kelvra:qwen3.8-max"},
    };
    for (const SelectionCase &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPreferenceStore fresh;
        ModelPreferencesService service(fresh, updates, clock);
        service.saveCodexModelOptions({option("c1")});
        (void)service.replaceUserApiModels({q("u1")}, q("e1"), q("Mine"));
        ASSERT_TRUE(fresh.setString(q(ModelPreferencesService::kSelectedRefKey), q(c.storedIdentity)));
        ASSERT_TRUE(fresh.setString(q(ModelPreferencesService::kLegacySelectedModelKey), q(c.legacyModel)));
        // The read comes before the check of the store because it is the read that writes the
        // repaired selection back.
        EXPECT_EQ(service.readSelectedModelRef().identity(), q(c.selected));
        EXPECT_EQ(storedText(fresh, ModelPreferencesService::kSelectedRefKey), q(c.selected));
    }
}

// Takes the user's API models through replacement and clearing, with a Codex choice alongside that
// neither step may disturb.
TEST_F(ModelPreferencesTest, UserApiModelsAreReplacedMadeVisibleAndClearedBackToThePlatform)
{
    prefs.saveCodexModelOptions({option("c1"), option("c2")});
    prefs.saveVisibleModelsForSource(ModelSource::codex, {ref(ModelSource::codex, "c2")});
    (void)prefs.replaceUserApiModels({q("old")}, q("e1"), q("Mine"));

    // " m1" and "m1" are one model and the blank is dropped, leaving m1 and m2. The model "old" of
    // the same endpoint is replaced, not added to.
    const QList<ModelRef> refs = prefs.replaceUserApiModels({q(" m1"), q("m2"), q("m1"), q("")}, q("e1"), q("Host"));
    EXPECT_EQ(identitiesOf(refs), (QStringList{q("user_api:e1:m1"), q("user_api:e1:m2")}));
    EXPECT_EQ(refs.first().endpointName, q("Host"));
    EXPECT_EQ(identitiesOf(prefs.readUserApiModelRefs()), identitiesOf(refs));
    // The legacy key gets the bare ids, without source or endpoint.
    EXPECT_EQ(storedText(store, ModelPreferencesService::kLegacyKnownModelsKey), q("m1|m2"));
    const QStringList visible =
        kPlatformIdentities + QStringList{q("user_api:e1:m1"), q("user_api:e1:m2"), q("codex:c2")};
    // The new models become visible without being chosen, after the platform ones, and Codex still
    // shows only c2.
    EXPECT_EQ(identitiesOf(prefs.readVisibleModelRefs()), visible);

    // Selects a model that is about to go, so that clearing has a selection to repair.
    prefs.saveSelectedModelRef(refs.last());
    prefs.clearUserApiModels();
    EXPECT_TRUE(prefs.readUserApiModelRefs().isEmpty());
    // Clearing itself stores the new selection; the key is checked without a read of the selection
    // in between.
    EXPECT_EQ(storedText(store, ModelPreferencesService::kSelectedRefKey), q("kelvra:qwen3.8-max"));
    EXPECT_EQ(identitiesOf(prefs.readVisibleModelRefs()), kPlatformIdentities + QStringList{q("codex:c2")});
}

// Of the six entries one survives. The others are not JSON, lack an endpoint, belong to another
// source, are not an object, or repeat the same model and endpoint.
TEST_F(ModelPreferencesTest, StoredUserApiRefsWithoutAnEndpointOrOfAnotherSourceAreSkipped)
{
    ASSERT_TRUE(store.setStringList(
        q(ModelPreferencesService::kUserApiRefsKey),
        {q("not json"), q(R"({"source": "user_api", "model_id": "x"})"),
         q(R"({"source": "codex", "model_id": "y", "endpoint_id": "e"})"), q("[1]"),
         q(R"({"source": "user_api", "model_id": " z ", "endpoint_id": "e", "endpoint_name": " N "})"),
         q(R"({"source": "user_api", "model_id": "z", "endpoint_id": "e"})")}));
    const QList<ModelRef> refs = prefs.readUserApiModelRefs();
    ASSERT_EQ(refs.size(), 1);
    EXPECT_EQ(refs.first().identity(), q("user_api:e:z"));
    // The name comes from the first of the two equal entries, trimmed; the second has none and
    // does not overwrite it.
    EXPECT_EQ(refs.first().endpointName, q("N"));
}

// Every ref gets the fixed endpoint id account_desktop, and the option's description serves as the
// endpoint's display name.
TEST_F(ModelPreferencesTest, TheCloudsUserApiCatalogueBecomesRefsOfTheDesktopsEndpoint)
{
    KernelModelOption described = option(" m1 ");
    described.description = q(" Office ");
    const QList<ModelRef> refs = ModelPreferencesService::userApiRefsFromCatalog(
        {described, option("m2"), option(" "), option("h", {}, "", false, true)});
    // Four options give two refs: the blank id and the hidden model are left out.
    ASSERT_EQ(refs.size(), 2);
    EXPECT_EQ(refs[0].identity(), q("user_api:account_desktop:m1"));
    EXPECT_EQ(refs[0].endpointName, q("Office"));
    // m2 has no description, so the built-in name stands in.
    EXPECT_EQ(refs[1].endpointName, q("电脑 API"));
}

// The id is part of every user-API identity, so a new one would cut stored refs off from their
// endpoint. It has to stay the same across calls and services.
TEST_F(ModelPreferencesTest, TheEndpointIdIsMadeOnceFromTheTimeAndRandomBytes)
{
    const QString id = prefs.ensureUserApiEndpointId();
    // The tail is 16 characters of the URL-safe Base64 alphabet, the length that 12 bytes take
    // without padding.
    const QRegularExpression form(q("^endpoint_(\\d+)_[A-Za-z0-9_-]{16}$"));
    const QRegularExpressionMatch match = form.match(id);
    ASSERT_TRUE(match.hasMatch()) << str(id);
    // The clock is virtual and has not moved since the call, so the time can be compared exactly.
    EXPECT_EQ(match.captured(1).toLongLong(), clock.now().microsecondsSinceEpoch());
    // Moved on so that an id made anew would carry a different time and fail the comparison.
    clock.advance(1s);
    EXPECT_EQ(prefs.ensureUserApiEndpointId(), id);
    // A second service on the same store finds the id there, so it is kept in the store and not
    // just in the object.
    EXPECT_EQ(ModelPreferencesService(store, updates, clock).ensureUserApiEndpointId(), id);
}

// Losing a change in silence is the failure ruled out here, even for the one read that has to
// write.
TEST_F(ModelPreferencesTest, AWriteTheStoreRefusesIsRaisedAndReadsStayLenient)
{
    prefs.saveCodexModelOptions({option("c1")});
    store.setFailWrites(true);
    EXPECT_THROW(prefs.saveSelectedAiKernel(AiKernel::codex), StateError);
    EXPECT_THROW(prefs.saveCodexModelOptions({option("c2")}), StateError);
    // Nothing is selected yet, so this read has to store its fallback and fails with the write.
    EXPECT_THROW((void)prefs.readSelectedModelRef(), StateError) << "the fallback selection must be stored";
    // The refused save of c2 left the old catalogue whole, and reading it works while writes fail.
    EXPECT_EQ(idsOf(prefs.readCodexModelOptions()), QStringList{q("c1")});
}

// Kept apart from the other fixture because it needs a cloud and an API client. The client shares
// the virtual clock, so the time limit can be tested without waiting.
class PlatformModelRefresh : public ::testing::Test {
protected:
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api{cloud.url(), QString(), ApiServiceOptions{.clock = &clock}};
    MemoryPreferenceStore store;
    ModelPreferencesService::CodexModelUpdates updates;
    ModelPreferencesService prefs{store, updates, clock};
};

// The refresh never fails its caller: a server error, an empty list and a timeout each end it
// normally with the stored list unchanged.
TEST_F(PlatformModelRefresh, SavesTheCloudsListAndKeepsTheStoredOneOnAnyFailure)
{
    cloud.on("GET", q("/api/llm/models"), FakeResponse::json(200, R"({"models": ["m1", " m2 ", "m1"]})"));
    waitForTask(prefs.refreshKelvraModels(api));
    // The cloud's list is cleaned like a saved one: " m2 " is trimmed and the second m1 dropped.
    EXPECT_EQ(prefs.readKelvraModels(), (QStringList{q("m1"), q("m2")}));

    cloud.on("GET", q("/api/llm/models"), FakeResponse::json(500, R"({"error": "down"})"));
    waitForTask(prefs.refreshKelvraModels(api));
    // An empty list in a successful answer is treated like a failure, as it would leave the user
    // without platform models.
    cloud.on("GET", q("/api/llm/models"), FakeResponse::json(200, R"({"models": []})"));
    waitForTask(prefs.refreshKelvraModels(api));
    EXPECT_EQ(prefs.readKelvraModels(), (QStringList{q("m1"), q("m2")}));

    // An answer that takes longer than 5 s is given up.
    cloud.on("GET", q("/api/llm/models"), FakeResponse::stalled());
    const int before = cloud.requestCount();
    auto refreshing = startTask(prefs.refreshKelvraModels(api));
    // The request must have reached the cloud before the clock moves; time advanced earlier might
    // not count against the limit.
    ASSERT_TRUE(cloud.waitForRequests(before + 1));
    // Just short of the limit. The pending events are run so that a refresh given up too early
    // would show as done.
    clock.advance(4s);
    drainEvents();
    EXPECT_FALSE(refreshing->done);
    // Brings the total to exactly 5 s, which is already enough to end the refresh.
    clock.advance(1s);
    ASSERT_TRUE(waitUntil([&] { return refreshing->done; }));
    // Giving up is not reported as an error, and the list from the first answer is still there.
    EXPECT_FALSE(refreshing->error);
    EXPECT_EQ(prefs.readKelvraModels(), (QStringList{q("m1"), q("m2")}));
}

} // namespace
