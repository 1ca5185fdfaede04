/*
 * Checks the prompt that KernelHandoffService builds from a handoff record, and the two numbers it
 * keeps in a preference store for a native session: a watermark of completed input and a branch.
 * remember raises these numbers; startPrepare then leaves out exchanges at or below the watermark,
 * and startNeedsBranchReset compares the stored branch with the record's. Calls for one key depend
 * on order, so the last tests start further calls from inside a store write and check that they
 * wait for it and fail with it.
 */
#include "services/execution_host/replies/kernel_handoff_service.h"

#include "core/errors.h"
#include "core/preference_store.h"
#include "core/sha256.h"

#include "support/event_loop.h"
#include "support/json_fixture.h"

#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace {

const QString kHandoffSession = QStringLiteral("s1");
const QString kOwner = QStringLiteral("owner@example.com|worker-7");
const QString kNative = QStringLiteral("native-1");
const QString kRequest = QStringLiteral("Now add the logout button.\nKeep the style.");
const QString kArchive = QStringLiteral(R"(C:\Users\dev\shop\data\replies)");

// Codex to Claude Code, two exchanges, an edited branch, shortened by the cloud.
const char *const kFullRecord = R"({
    "version": 1, "session_id": "s1", "target_kernel": "claude_code", "source_kernel": "codex",
    "history": [
        {"user_seq": 1, "user": "修复登录页", "assistant_seq": 2, "assistant": "Fixed the \"login\" form.", "message_id": "m-2"},
        {"user_seq": 3, "user": "Add tests", "assistant_seq": 4, "assistant": "Added 3 tests."}
    ],
    "through_seq": 4, "branch_seq": 2, "truncated": true
})";

const char *const kBareRecord = R"({
    "version": 1, "session_id": "s1", "target_kernel": "claude_code", "source_kernel": "devin",
    "history": [], "through_seq": 0, "branch_seq": 0, "truncated": false
})";

KernelHandoffRecord record(const char *text)
{
    const std::optional<KernelHandoffRecord> parsed =
        KernelHandoffRecord::parse(jsonFixture(text), kHandoffSession, AiKernel::claudeCode);
    // GoogleTest's fatal assertions cannot be used in a function that returns a value, so the
    // failure is recorded and an empty record lets the caller carry on.
    if (!parsed)
        ADD_FAILURE() << "not a record: " << text;
    return parsed.value_or(KernelHandoffRecord{});
}

// A record with the given branch number and the history of kFullRecord.
KernelHandoffRecord recordOnBranch(qint64 branchSeq)
{
    Json value = jsonFixture(kFullRecord);
    value["branch_seq"] = branchSeq;
    // Dereferenced unchecked: the fixture is not null, and a branch number that parse refuses,
    // such as -1, throws first.
    return *KernelHandoffRecord::parse(value, kHandoffSession, AiKernel::claudeCode);
}

// The arguments of prepare that most tests leave alone.
struct PrepareCall {
    bool archiveExists = true;
    QString requestText = kRequest;
    bool includeExchanges = true;
    QString nativeSessionId = kNative;
    QString contextOwner = kOwner;
    QString archiveFolder = kArchive;
    QString sessionId = kHandoffSession;
    QString previousNativeConversationId = {};
    AiKernel kernel = AiKernel::claudeCode;
};

QCoro::Task<QString> startPrepare(KernelHandoffService &service, KernelHandoffRecord handoff, PrepareCall call = {})
{
    // The task is returned, not awaited, so a test can start several calls and look at isReady
    // before waiting.
    return service.prepare(call.archiveExists, call.requestText, call.includeExchanges, call.nativeSessionId,
                           call.contextOwner, std::move(handoff), call.archiveFolder, call.sessionId,
                           call.previousNativeConversationId, call.kernel);
}

// The branch comes before the input number: remember(service, 0, 4) sets the watermark to 4 and
// raises no branch.
QCoro::Task<void> remember(KernelHandoffService &service, qint64 branchSeq, qint64 inputSeq,
                           QString nativeSessionId = kNative, QString contextOwner = kOwner)
{
    return service.rememberCompletedInput(branchSeq, inputSeq, AiKernel::claudeCode, std::move(nativeSessionId),
                                          std::move(contextOwner), kHandoffSession);
}

QCoro::Task<bool> startNeedsBranchReset(KernelHandoffService &service, KernelHandoffRecord handoff,
                                        QString nativeSessionId = kNative)
{
    return service.needsBranchReset(AiKernel::claudeCode, std::move(nativeSessionId), kOwner, std::move(handoff),
                                    kHandoffSession);
}

// The key the stored numbers live under, spelled out independently.
QString watermarkKey(const QString &nativeSessionId = kNative)
{
    // Owner, session, kernel and native session all enter the hash, so a change in one of them
    // leads to separate numbers. The branch lives under the same key plus ".branch". If the
    // service changed this layout, numbers already stored would be out of reach.
    const QString identity = kOwner + QStringLiteral("\n") + kHandoffSession + QStringLiteral("\nclaude_code\n") + nativeSessionId;
    return QStringLiteral("tovira.kernel_context.v1.") + sha256Hex(identity.toUtf8());
}

// The list paragraph after the exchanges heading, parsed; none without one.
std::optional<Json> includedExchanges(const QString &prompt)
{
    // Relies on the JSON list being one paragraph: line feeds inside JSON strings are escaped, so
    // a blank line in a message cannot split it. The heading must match a whole paragraph.
    const QStringList paragraphs = prompt.split(QStringLiteral("\n\n"));
    const qsizetype heading =
        paragraphs.indexOf(QStringLiteral("Recent completed exchanges not already supplied to this native session:"));
    if (heading < 0 || heading + 1 >= paragraphs.size())
        return std::nullopt;
    return json::parse(paragraphs[heading + 1]);
}

QList<qint64> userSeqs(const Json &exchanges)
{
    QList<qint64> seqs;
    for (const Json &exchange : exchanges)
        seqs << json::integerOr(exchange, "user_seq", -1);
    return seqs;
}

// The golden files end with one line feed of their own, which the prompt lacks.
QString golden(const QString &name)
{
    QFile file(QStringLiteral(TOVIRA_TEST_SOURCE_DIR "/services/execution_host/replies/golden/") + name + QStringLiteral(".txt"));
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "missing golden file " << name.toStdString();
        return {};
    }
    // Read without text translation, so a golden file saved with CRLF line ends would not match. A
    // second line feed at the end would count as part of the expected prompt.
    QByteArray bytes = file.readAll();
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    return QString::fromUtf8(bytes);
}

template<typename T>
std::optional<QString> stateErrorOf(QCoro::Task<T> task)
{
    // Waiting rethrows what the task threw. A task that ends normally gives nullopt, and
    // exceptions other than StateError escape and fail the test.
    try {
        waitForTask(std::move(task));
    } catch (const StateError &error) {
        return error.message();
    }
    return std::nullopt;
}

// A store whose next write can run code in the middle of being stored (before
// memory takes the new value) and can be made to fail.
class InterleavingPreferenceStore final : public PreferenceStore {
public:
    std::function<void()> duringNextWrite;
    bool failNextWrite = false;

protected:
    std::optional<Values> load() override { return Values{}; }
    bool persist(const Values &) override
    {
        // The slot is emptied before the hook runs, so the hook fires for one write and a nested
        // write cannot start it again.
        if (const std::function<void()> hook = std::exchange(duringNextWrite, {}))
            hook();
        // Read after the hook, so calls started there meet a write that is still pending even when
        // it is about to fail. Resetting the flag limits the failure to one write.
        return !std::exchange(failNextWrite, false);
    }
};

} // namespace

struct PromptCase {
    const char *name;
    const char *record;
    bool archiveExists;
    const char *previousNativeConversationId;
    bool includeExchanges;
    qint64 watermark; // 0: nothing remembered
    const char *golden;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PromptCase. Without it, failure messages would show raw bytes.
void PrintTo(const PromptCase &row, std::ostream *out)
{
    *out << row.name;
}

class KernelHandoffPromptTest : public ::testing::TestWithParam<PromptCase> {};

TEST_P(KernelHandoffPromptTest, MatchesTheGoldenText)
{
    const PromptCase &row = GetParam();
    MemoryPreferenceStore preferences;
    KernelHandoffService service(preferences);
    if (row.watermark > 0)
        waitForTask(remember(service, 0, row.watermark));

    PrepareCall call;
    call.archiveExists = row.archiveExists;
    call.previousNativeConversationId = QString::fromUtf8(row.previousNativeConversationId);
    call.includeExchanges = row.includeExchanges;
    // Compares the entire prompt, so wording, paragraph order and blank lines are fixed by the
    // golden files.
    EXPECT_EQ(waitForTask(startPrepare(service, record(row.record), call)), golden(QString::fromUtf8(row.golden)));
}

// Two rows share without_exchanges: a list emptied by the watermark must give the same text as one
// not asked for. Row names become test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Paragraphs, KernelHandoffPromptTest,
    ::testing::Values(PromptCase{"every_paragraph", kFullRecord, true, "thread-019a", true, 0, "all_paragraphs"},
                      PromptCase{"exchanges_not_asked_for", kFullRecord, true, "thread-019a", false, 0,
                                 "without_exchanges"},
                      // user_seq 3 is not above a watermark of 3.
                      PromptCase{"no_exchange_above_the_watermark", kFullRecord, true, "thread-019a", true, 3,
                                 "without_exchanges"},
                      PromptCase{"no_archive_no_previous_id_no_flags_no_history", kBareRecord, false, "", true, 0,
                                 "bare"}),
    [](const ::testing::TestParamInfo<PromptCase> &info) { return std::string(info.param.name); });

class KernelHandoffServiceTest : public ::testing::Test {
protected:
    MemoryPreferenceStore preferences;
    KernelHandoffService service{preferences};
};

TEST_F(KernelHandoffServiceTest, IncludesOnlyExchangesAboveTheWatermark)
{
    const KernelHandoffRecord handoff = record(R"({
        "version": 1, "session_id": "s1", "target_kernel": "claude_code", "source_kernel": "codex",
        "history": [
            {"user_seq": 1, "user": "a", "assistant_seq": 2, "assistant": "b"},
            {"user_seq": 3, "user": "c", "assistant_seq": 4, "assistant": "d"},
            {"user_seq": 5, "user": "e", "assistant_seq": 6, "assistant": "f"}
        ],
        "through_seq": 6
    })");
    // Watermark 4 against user_seq 1, 3 and 5: only 5 is greater, so one exchange remains.
    waitForTask(remember(service, 0, 4));

    const std::optional<Json> included = includedExchanges(waitForTask(startPrepare(service, handoff)));
    ASSERT_TRUE(included);
    EXPECT_EQ(*included, Json::array({handoff.history[2].json()}));

    // Another native conversation of the same chat has seen nothing yet.
    PrepareCall other;
    other.nativeSessionId = QStringLiteral("native-2");
    const std::optional<Json> all = includedExchanges(waitForTask(startPrepare(service, handoff, other)));
    ASSERT_TRUE(all);
    EXPECT_EQ(userSeqs(*all), (QList<qint64>{1, 3, 5}));
}

TEST_F(KernelHandoffServiceTest, ClipsLongTextsOnlyWhenTheExchangesExceedTheLimit)
{
    const QString emoji = QString::fromUtf8("😀");
    const QString longAscii(20000, QLatin1Char('x'));
    const QString longEmoji = emoji.repeated(1300); // 2,600 UTF-16 units
    // Exactly at the clipping limit of 1,200 code points, so it must stay whole. A limit counted
    // in UTF-16 units would cut it.
    const QString exact = QString(1199, QLatin1Char('y')) + emoji; // 1,200 code points, 1,201 units

    auto exchange = [](qint64 seq, const QString &user, const QString &assistant) {
        Json entry = Json::object();
        entry["user_seq"] = seq;
        entry["user"] = json::fromString(user);
        entry["assistant_seq"] = seq + 1;
        entry["assistant"] = json::fromString(assistant);
        // A long member other than the two texts, which clipping has to leave alone.
        entry["note"] = json::fromString(QString(3000, QLatin1Char('n')));
        return JsonObject(entry);
    };
    // Made directly: the parser would refuse a record this large as a whole.
    KernelHandoffRecord oversized;
    // Texts and notes together come to about 75,400 UTF-8 bytes, enough to trigger clipping.
    oversized.history = {exchange(1, longAscii, exact), exchange(3, longEmoji, QStringLiteral("short")),
                         exchange(5, longAscii, longAscii)};
    oversized.payload = JsonObject(jsonFixture(R"({"source_kernel": "codex"})"));

    const std::optional<Json> clipped = includedExchanges(waitForTask(startPrepare(service, oversized)));
    ASSERT_TRUE(clipped);
    ASSERT_EQ(clipped->size(), 3u);
    const QString ellipsis = QString(QChar(0x2026));
    EXPECT_EQ(json::text((*clipped)[0], "user"), longAscii.left(1200) + ellipsis);
    EXPECT_EQ(json::text((*clipped)[0], "assistant"), exact);
    // Of 1,300 emoji 1,200 stay. A cut at 1,200 UTF-16 units would keep only 600, and a cut at an
    // odd unit would split a surrogate pair.
    EXPECT_EQ(json::text((*clipped)[1], "user"), emoji.repeated(1200) + ellipsis);
    EXPECT_EQ(json::text((*clipped)[1], "assistant"), QStringLiteral("short"));
    EXPECT_EQ(json::text((*clipped)[2], "note"), QString(3000, QLatin1Char('n')));
    EXPECT_EQ(json::integerOr((*clipped)[2], "assistant_seq", 0), 6);

    // Under the limit, long texts go out whole.
    KernelHandoffRecord small = oversized;
    // About 28,200 bytes. Both texts exceed 1,200 code points, yet stay whole because clipping
    // depends on the size of the whole list.
    small.history = {exchange(1, longAscii, longEmoji)};
    const std::optional<Json> whole = includedExchanges(waitForTask(startPrepare(service, small)));
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, Json::array({small.history[0].json()}));
}

TEST_F(KernelHandoffServiceTest, PrepareNeedsAContextOwnerAndANativeSession)
{
    // The conditional expression below yields the member itself, so each round clears one of the
    // two. call is created anew, which keeps the other one set.
    for (const bool ownerMissing : {true, false}) {
        PrepareCall call;
        (ownerMissing ? call.contextOwner : call.nativeSessionId) = QString();
        EXPECT_EQ(waitForError(startPrepare(service, record(kFullRecord), call)),
                  QStringLiteral("Kernel context identity is missing"));
    }
}

TEST_F(KernelHandoffServiceTest, RememberedNumbersOnlyGrowUnderTheirKeys)
{
    waitForTask(remember(service, 3, 9));
    EXPECT_EQ(preferences.integer(watermarkKey()), 9);
    EXPECT_EQ(preferences.integer(watermarkKey() + QStringLiteral(".branch")), 3);

    // Both calls carry smaller numbers: 7 and 8 against 9, 0 and 1 against 3. If the watermark
    // went down, exchanges already supplied would be included again.
    waitForTask(remember(service, 0, 7));
    waitForTask(remember(service, 1, 8));
    EXPECT_EQ(preferences.integer(watermarkKey()), 9);
    EXPECT_EQ(preferences.integer(watermarkKey() + QStringLiteral(".branch")), 3);

    // The two numbers move independently: 11 raises the watermark while branch 0 leaves the stored
    // 3 alone.
    waitForTask(remember(service, 0, 11));
    EXPECT_EQ(preferences.integer(watermarkKey()), 11);
    EXPECT_EQ(preferences.integer(watermarkKey() + QStringLiteral(".branch")), 3);

    // Without an owner, a native session or a positive sequence nothing is kept.
    const QStringList before = preferences.keys();
    // These four calls would write under keys not used so far, so comparing the key list is enough
    // to catch a stray write.
    waitForTask(remember(service, 5, 20, QString()));
    waitForTask(remember(service, 5, 20, kNative, QString()));
    waitForTask(remember(service, 5, 0, QStringLiteral("native-2")));
    waitForTask(remember(service, 5, -1, QStringLiteral("native-2")));
    EXPECT_EQ(preferences.keys(), before);
}

TEST(KernelHandoffBranchResetTest, NeededWhenTheStoredBranchIsOlder)
{
    // A reset is needed when the record's branch is greater than the stored one, with a missing
    // number read as 0: 2 against nothing is true, 0 against nothing is false. Without a native
    // session the answer is false even for branch 2.
    struct Case {
        const char *name;
        qint64 recordBranch;
        qint64 storedBranch; // 0: nothing stored
        QString nativeSessionId;
        bool expected;
    };
    const Case cases[] = {
        {"stored 1, record 2", 2, 1, kNative, true},
        {"stored 2, record 2", 2, 2, kNative, false},
        {"stored 3, record 2", 2, 3, kNative, false},
        {"nothing stored, record 2", 2, 0, kNative, true},
        {"record on branch 0", 0, 0, kNative, false},
        {"no native session", 2, 0, QString(), false},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        MemoryPreferenceStore preferences;
        KernelHandoffService service(preferences);
        // The input number is 1 because a sequence of 0 would store nothing, not even the branch.
        if (row.storedBranch > 0)
            waitForTask(remember(service, row.storedBranch, 1));
        EXPECT_EQ(waitForTask(startNeedsBranchReset(service, recordOnBranch(row.recordBranch), row.nativeSessionId)),
                  row.expected);
    }
}

TEST_F(KernelHandoffServiceTest, WritesThatDoNotPersistAreReportedAndChangeNothing)
{
    preferences.setFailWrites(true);
    EXPECT_EQ(stateErrorOf(remember(service, 1, 5)), QStringLiteral("Kernel context watermark was not persisted"));
    EXPECT_TRUE(preferences.keys().isEmpty());

    preferences.setFailWrites(false);
    waitForTask(remember(service, 1, 5));
    preferences.setFailWrites(true);
    // The watermark needs no write, the branch does.
    EXPECT_EQ(stateErrorOf(remember(service, 2, 5)), QStringLiteral("Kernel context branch was not persisted"));
    // The watermark write fails first; the branch is not attempted.
    EXPECT_EQ(stateErrorOf(remember(service, 2, 6)), QStringLiteral("Kernel context watermark was not persisted"));
    // Still the values of the one call that persisted. A failed write must not leave its number in
    // memory, where later calls would take it as stored.
    EXPECT_EQ(preferences.integer(watermarkKey()), 5);
    EXPECT_EQ(preferences.integer(watermarkKey() + QStringLiteral(".branch")), 1);

    // A write that does not persist is never taken for a write that did.
    preferences.setFailWrites(false);
    // Stored 1 is below 2, so the reset is still asked for; the earlier failures do not make this
    // later read fail.
    EXPECT_TRUE(waitForTask(startNeedsBranchReset(service, recordOnBranch(2))));
}

TEST(KernelHandoffServiceInterleavingTest, ReadsOfAKeyWaitForItsPendingUpdate)
{
    InterleavingPreferenceStore preferences;
    KernelHandoffService service(preferences);
    const KernelHandoffRecord handoff = recordOnBranch(1);

    // Declared outside the hook because the tasks start inside it and are awaited after it has
    // returned.
    std::optional<QCoro::Task<QString>> prompt;
    std::optional<QCoro::Task<bool>> reset;
    std::optional<QCoro::Task<QString>> otherPrompt;
    // At this point the store does not hold the new numbers. A read that did not wait would put
    // exchanges 1 and 3 in the prompt and ask for a reset.
    preferences.duringNextWrite = [&] {
        prompt = startPrepare(service, handoff);
        reset = startNeedsBranchReset(service, handoff);
        PrepareCall other;
        other.nativeSessionId = QStringLiteral("native-2");
        otherPrompt = startPrepare(service, handoff, other);
        EXPECT_FALSE(prompt->isReady());
        EXPECT_FALSE(reset->isReady());
        EXPECT_TRUE(otherPrompt->isReady()); // another key does not wait
    };
    // The hook runs inside the watermark write, before memory holds 2.
    waitForTask(remember(service, 1, 2));

    ASSERT_TRUE(prompt && reset && otherPrompt);
    const std::optional<Json> included = includedExchanges(waitForTask(std::move(*prompt)));
    ASSERT_TRUE(included);
    EXPECT_EQ(userSeqs(*included), QList<qint64>{3}); // 1 was completed by the update
    EXPECT_FALSE(waitForTask(std::move(*reset)));     // the update stored branch 1
    const std::optional<Json> otherIncluded = includedExchanges(waitForTask(std::move(*otherPrompt)));
    ASSERT_TRUE(otherIncluded);
    // native-2 has its own key without a watermark, so the update for native-1 takes nothing out
    // of its list.
    EXPECT_EQ(userSeqs(*otherIncluded), (QList<qint64>{1, 3}));
}

TEST(KernelHandoffServiceInterleavingTest, AFailedUpdateFailsItsWaitersAndTheUpdateBehindIt)
{
    InterleavingPreferenceStore preferences;
    KernelHandoffService service(preferences);

    std::optional<QCoro::Task<QString>> prompt;
    std::optional<QCoro::Task<void>> chained;
    // The failing write also runs the hook, so the prompt and the second update queue up behind an
    // update that is about to fail.
    preferences.failNextWrite = true;
    preferences.duringNextWrite = [&] {
        prompt = startPrepare(service, record(kFullRecord));
        chained = remember(service, 0, 6);
    };
    EXPECT_EQ(stateErrorOf(remember(service, 0, 4)), QStringLiteral("Kernel context watermark was not persisted"));

    ASSERT_TRUE(prompt && chained);
    // Waiters receive the error of the update they waited for, so no prompt is built from a
    // watermark that was never stored.
    EXPECT_EQ(stateErrorOf(std::move(*prompt)), QStringLiteral("Kernel context watermark was not persisted"));
    EXPECT_EQ(stateErrorOf(std::move(*chained)), QStringLiteral("Kernel context watermark was not persisted"));
    // The chained update never ran, although its write would have persisted.
    EXPECT_EQ(preferences.integer(watermarkKey()), std::nullopt);

    // Once both have ended, the key is free again.
    waitForTask(remember(service, 0, 6));
    // A failed update must not stay behind as the key's pending one, or this call would fail like
    // the chained one.
    EXPECT_EQ(preferences.integer(watermarkKey()), 6);
}
