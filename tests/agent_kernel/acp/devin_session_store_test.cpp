/*
 * Checks two stores of session bindings: one that keeps the bindings of a key as a single JSON
 * object in a preference store, and one in memory. Each row of the parameterised test may put text
 * under the key, starts its updates on two store objects without waiting between them, awaits
 * them, then compares one read and the exact text left behind. Since that text is compared as it
 * stands, member order, spacing and escaping are fixed here too. Separate tests cover a failing
 * write, the key names and the in-memory store.
 */
#include "agent_kernel/acp/shared_preferences_devin_session_store.h"

#include "agent_kernel/acp/memory_devin_session_store.h"
#include "core/errors.h"
#include "core/preference_store.h"

#include "support/event_loop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

// GoogleTest finds a PrintTo through the namespace of its argument's type. Inside the unnamed
// namespace below it would not be found for a type declared outside it, and a failed comparison
// would not show the binding as JSON.
void PrintTo(const DevinSessionBinding &binding, std::ostream *out)
{
    *out << json::dumpText(binding.toJson()).toStdString();
}

namespace {

// The same text that the key test below expects from kernelKey for AiKernel::devin; the
// failed-write test also expects it inside the error message.
const QString kBindingsKey = QStringLiteral("tovira.devin_session_bindings.v1");

// The bytes are read as UTF-8, so a case can spell non-ASCII text with \x escapes. Rows that leave
// cwd out must expect "/w" in the stored text.
DevinSessionBinding sessionBinding(const char *sessionId, const char *acpSessionId, const char *cwd = "/w")
{
    return DevinSessionBinding{QString::fromUtf8(sessionId), QString::fromUtf8(acpSessionId), QString::fromUtf8(cwd)};
}

// One update, issued on one of two store objects of the same key without
// waiting for the ones before it.
struct BindingUpdate {
    // Index into the array of stores in the test body, so 0 and 1 are the only valid values.
    int store;
    // Decides the kind of update: with a value the test calls write and ignores remove, without
    // one it calls remove with the id given there.
    std::optional<DevinSessionBinding> write;
    const char *remove = nullptr;
};

BindingUpdate writeOn(int store, DevinSessionBinding binding)
{
    return BindingUpdate{store, std::move(binding)};
}

BindingUpdate removeOn(int store, const char *sessionId)
{
    return BindingUpdate{store, std::nullopt, sessionId};
}

struct StoreCase {
    const char *name;
    // The text under the key before the updates; none for no key.
    std::optional<const char *> stored;
    // Started in this order, all before the first is awaited; empty in the rows that check a read
    // alone.
    std::vector<BindingUpdate> updates;
    // Handed to the read untrimmed, so whitespace around the id is part of the case.
    const char *read;
    std::optional<DevinSessionBinding> expectedRead;
    // Compared as raw text, so a row fails on a changed member order or an added space even if the
    // JSON means the same.
    const char *expectedStored;
};

void PrintTo(const StoreCase &row, std::ostream *out)
{
    *out << row.name;
}

class SharedPreferencesDevinSessionStoreCases : public ::testing::TestWithParam<StoreCase> {};

} // namespace

TEST_P(SharedPreferencesDevinSessionStoreCases, KeepsTheBindingsOfAKeyAsOneCompactObject)
{
    const StoreCase &row = GetParam();
    MemoryPreferenceStore preferences;
    // Without a stored text the key is never set, so the stores start from an absent key and not
    // from an empty text.
    if (row.stored) {
        ASSERT_TRUE(preferences.setString(kBindingsKey, QString::fromUtf8(*row.stored)));
    }
    // Both objects share the preferences and the key. An update that took its copy of the text
    // before the other's write landed would wipe out that other binding.
    SharedPreferencesDevinSessionStore first(preferences, kBindingsKey);
    SharedPreferencesDevinSessionStore second(preferences, kBindingsKey);
    SharedPreferencesDevinSessionStore *stores[] = {&first, &second};

    // The tasks are gathered first; awaiting each one as it is issued would let the next start
    // from finished text and hide a lost update.
    std::vector<QCoro::Task<void>> updates;
    for (const BindingUpdate &update : row.updates) {
        DevinSessionStore &store = *stores[update.store];
        updates.push_back(update.write ? store.write(*update.write) : store.remove(QString::fromUtf8(update.remove)));
    }
    // A QCoro::Task cannot be copied, so each is moved out of the vector, in the order of issue.
    for (QCoro::Task<void> &update : updates)
        waitForTask(std::move(update));

    // Reads through the first store even where the second one wrote, so a binding must be visible
    // to an object that did not write it.
    EXPECT_EQ(waitForTask(first.read(QString::fromUtf8(row.read))), row.expectedRead);
    // Goes past the stores to the preferences, to see the text itself and not the stores' view of
    // it.
    EXPECT_EQ(preferences.string(kBindingsKey), QString::fromUtf8(row.expectedStored));
}

// Some rows traced: reading "  a\t" finds the member a, whose " other " comes back as "other", 7
// as "7" and null as an empty cwd, while the stored text stays as it was. Replacing a's binding
// keeps it first and adds the cwd it lacked; b, which is not written, gains none. Writes do not
// trim: " a " is stored with its spaces, so the trimmed read of "a" finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedPreferencesDevinSessionStoreCases,
    ::testing::Values(
        StoreCase{"TwoWritesBackToBackOnTwoStoresBothSurvive",
                  std::nullopt,
                  {writeOn(0, sessionBinding("a", "acp-1")), writeOn(1, sessionBinding("b", "acp-2", ""))},
                  "b",
                  sessionBinding("b", "acp-2", ""),
                  R"({"a":{"session_id":"a","acp_session_id":"acp-1","cwd":"/w"},)"
                  R"("b":{"session_id":"b","acp_session_id":"acp-2","cwd":""}})"},
        StoreCase{"AReplacedBindingKeepsItsPlace",
                  R"({"a":{"session_id":"a","acp_session_id":"old"},"b":{"session_id":"b","acp_session_id":"x"}})",
                  {writeOn(0, sessionBinding("a", "new"))},
                  "a",
                  sessionBinding("a", "new"),
                  R"({"a":{"session_id":"a","acp_session_id":"new","cwd":"/w"},)"
                  R"("b":{"session_id":"b","acp_session_id":"x"}})"},
        StoreCase{"ReadTrimsTheIdAndGivesTheStoredValuesTrimmed",
                  R"({"a":{"session_id":" other ","acp_session_id":7,"cwd":null}})",
                  {},
                  "  a\t",
                  sessionBinding("other", "7", ""),
                  R"({"a":{"session_id":" other ","acp_session_id":7,"cwd":null}})"},
        StoreCase{"ABindingWithoutTheAgentSessionReadsAsNoneAndStays",
                  R"({"a":{"session_id":"a","cwd":"/w"}})",
                  {},
                  "a",
                  std::nullopt,
                  R"({"a":{"session_id":"a","cwd":"/w"}})"},
        StoreCase{"AMemberThatIsNoObjectReadsAsNoneUntilItsSessionIsWritten",
                  R"({"a":"text","c":1})",
                  {writeOn(0, sessionBinding("b", "acp-2"))},
                  "a",
                  std::nullopt,
                  R"({"a":"text","c":1,"b":{"session_id":"b","acp_session_id":"acp-2","cwd":"/w"}})"},
        StoreCase{"RemovingTheLastBindingLeavesAnEmptyObject",
                  R"({"a":{"session_id":"a","acp_session_id":"acp-1"}})",
                  {removeOn(1, " a ")},
                  "a",
                  std::nullopt,
                  "{}"},
        StoreCase{"StoredTextThatIsNoObjectCountsAsNoBindings",
                  "[]",
                  {writeOn(0, sessionBinding("b", "acp-2"))},
                  "b",
                  sessionBinding("b", "acp-2"),
                  R"({"b":{"session_id":"b","acp_session_id":"acp-2","cwd":"/w"}})"},
        StoreCase{"StoredTextThatIsNoJsonCountsAsNoBindings",
                  "{not json",
                  {writeOn(0, sessionBinding("b", "acp-2"))},
                  "b",
                  sessionBinding("b", "acp-2"),
                  R"({"b":{"session_id":"b","acp_session_id":"acp-2","cwd":"/w"}})"},
        StoreCase{"AWriteKeepsItsSessionIdAsItStandsAndTextUnescaped",
                  std::nullopt,
                  {writeOn(0, sessionBinding(" a ", "acp-1", "/home/\xC3\xA9l\xC3\xA8ve"))},
                  "a",
                  std::nullopt,
                  "{\" a \":{\"session_id\":\" a \",\"acp_session_id\":\"acp-1\",\"cwd\":\"/home/\xC3\xA9l\xC3\xA8ve\"}}"}),
    [](const auto &info) { return std::string(info.param.name); });

// The failed write comes first, so the write of b shows that the store still takes updates after
// an error, and the read of a shows that nothing of the failed one was kept for later.
TEST(SharedPreferencesDevinSessionStoreTest, AFailedWriteFailsOnlyItsOwnUpdate)
{
    MemoryPreferenceStore preferences;
    SharedPreferencesDevinSessionStore store(preferences, kBindingsKey);
    preferences.setFailWrites(true);
    EXPECT_EQ(waitForError(store.write(sessionBinding("a", "acp-1"))),
              "Could not store the ACP session bindings of tovira.devin_session_bindings.v1");
    preferences.setFailWrites(false);
    waitForTask(store.write(sessionBinding("b", "acp-2")));
    EXPECT_EQ(waitForTask(store.read(QStringLiteral("b"))), sessionBinding("b", "acp-2"));
    EXPECT_EQ(waitForTask(store.read(QStringLiteral("a"))), std::nullopt);
}

// The kernel key is fixed per kernel; the session key ends in the trimmed id as base64url without
// padding. So " abc " gives YWJj, "ab" gives YWI without its =, and the two ids of question marks
// end in - and _ where plain base64 has + and /.
TEST(SharedPreferencesDevinSessionStoreTest, KeysOfTheKernelsAndOfTheirSessions)
{
    struct KeyCase {
        AiKernel kernel;
        const char *sessionId;
        const char *kernelKey;
        const char *sessionScopedKey;
    };
    const std::vector<KeyCase> cases{
        {AiKernel::devin, " abc ", "tovira.devin_session_bindings.v1", "tovira.devin_session_bindings.YWJj"},
        {AiKernel::claudeCode, "ab", "tovira.claude_session_bindings.v1", "tovira.claude_session_bindings.YWI"},
        {AiKernel::antigravity, "?\?>", "tovira.antigravity_session_bindings.v1",
         "tovira.antigravity_session_bindings.Pz8-"},
        {AiKernel::devin, "?\??", "tovira.devin_session_bindings.v1", "tovira.devin_session_bindings.Pz8_"},
        {AiKernel::devin, "\xC3\xA9", "tovira.devin_session_bindings.v1", "tovira.devin_session_bindings.w6k"},
    };
    for (const KeyCase &row : cases) {
        SCOPED_TRACE(row.sessionScopedKey);
        EXPECT_EQ(SharedPreferencesDevinSessionStore::kernelKey(row.kernel), QString::fromUtf8(row.kernelKey));
        EXPECT_EQ(SharedPreferencesDevinSessionStore::sessionScopedKey(row.kernel, QString::fromUtf8(row.sessionId)),
                  QString::fromUtf8(row.sessionScopedKey));
    }
    // A kernel without such keys is refused with an exception instead of getting a key built from
    // its name.
    EXPECT_THROW(SharedPreferencesDevinSessionStore::kernelKey(AiKernel::codex), ArgumentError);
    EXPECT_THROW(SharedPreferencesDevinSessionStore::sessionScopedKey(AiKernel::kelvra, QStringLiteral("a")),
                 ArgumentError);
}

TEST(MemoryDevinSessionStoreTest, KeepsBindingsAsWrittenUnderTheirSessionIds)
{
    // The map key is what finds the binding; its own session id is empty here and plays no part.
    MemoryDevinSessionStore store({{QStringLiteral("seeded"), sessionBinding("", "")}});
    // No checks: an empty binding is found as it was put.
    EXPECT_EQ(waitForTask(store.read(QStringLiteral(" seeded "))), sessionBinding("", ""));
    waitForTask(store.write(sessionBinding("a", "acp-1")));
    EXPECT_EQ(waitForTask(store.read(QStringLiteral("a "))), sessionBinding("a", "acp-1"));
    waitForTask(store.remove(QStringLiteral(" a")));
    EXPECT_EQ(waitForTask(store.read(QStringLiteral("a"))), std::nullopt);
    // Reads and removals trim the id, so " a" removed the entry under "a", and the seeded one is
    // untouched.
    EXPECT_EQ(store.bindings().keys(), QStringList({QStringLiteral("seeded")}));
}
