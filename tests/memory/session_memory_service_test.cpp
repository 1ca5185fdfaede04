/*
 * Runs the session memory service against real files in a temporary folder, with a virtual clock,
 * and checks what a recorded turn leaves on disk. A turn goes two ways: into a recent-turns file
 * kept per session, and into an index kept per project, which is reopened through a separate store
 * to count its entries. The service works in asynchronous tasks, so the tests wait for each one
 * before they look at a file. Vocabularies are loaded before the turn whose terms they are to tag.
 */
#include "memory/session_memory_service.h"

#include "core/errors.h"
#include "core/virtual_clock.h"
#include "memory/faceted/storage.h"

#include "support/event_loop.h"
#include "support/file_lines.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Opens a store of its own on the path, so the count comes from what reached the disk and not from
// the state the service holds in memory.
int indexCount(const QString &path)
{
    MemoryStore store(path);
    store.open();
    return store.count();
}

// The order of the members matters. They are built from the top down, so the folder, the clock and
// the report list exist before the service that uses them, and the service is destroyed first.
struct MemoryFixture {
    TempDir dir;
    VirtualClock clock;
    // The failures the service reported, as "event: text".
    QStringList reported;
    SessionMemoryService service{dir.filePath(QStringLiteral("memory")), clock,
                                 [this](QString event, std::exception_ptr failure) {
                                     reported.append(event + QStringLiteral(": ") + errorMessage(failure));
                                 }};

    // Blocks until the task has finished, so a test can read the files on its next line. The
    // defaults put a turn in session s1 and project:p1, and a test names others only when it
    // compares them.
    void record(const QString &user, const QString &assistant, const QString &turnId,
                const QString &session = QStringLiteral("s1"), const QString &project = QStringLiteral("project:p1"))
    {
        waitForTask(service.recordTurn(user, assistant, QStringLiteral("codex"), project, session, turnId));
    }
};

} // namespace

struct ClipCase {
    QString input;
    QString expected;
};

class TurnTextClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(TurnTextClip, TrimsThenCutsAtTheLimitOutsideASurrogatePair)
{
    EXPECT_EQ(SessionMemoryService::clipTurnText(GetParam().input), GetParam().expected);
}

// Trimming comes before the length check: 6,000 letters and three spaces come back whole, with no
// ellipsis. The ellipsis is added after the cut, so 6,001 letters give a result of 6,001 units.
// Text of nothing but white space becomes empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, TurnTextClip,
    ::testing::Values(ClipCase{QString(6000, u'a') + QStringLiteral("   "), QString(6000, u'a')},
                      ClipCase{QString(6001, u'a'), QString(6000, u'a') + QChar(0x2026)},
                      // The 6,000th unit is the high half of a pair: the pair goes whole.
                      ClipCase{QString(5999, u'a') + QStringLiteral("😀b"), QString(5999, u'a') + QChar(0x2026)},
                      ClipCase{QStringLiteral("  \n "), QString()}));

TEST(SessionMemoryServiceTest, SummarisesTheReplyOrElseThePrompt)
{
    // The limit of 160 characters includes the dots: 157 letters are kept and three dots follow.
    EXPECT_EQ(SessionMemoryService::summaryOf(QStringLiteral("u"), QString(200, u'x')),
              QString(157, u'x') + QStringLiteral("..."));
    // With no reply the prompt is used, and each run of white space, line breaks and tabs
    // included, becomes one space.
    EXPECT_EQ(SessionMemoryService::summaryOf(QStringLiteral("ask\n\tthis  now"), QString()),
              QStringLiteral("ask this now"));
}

TEST(SessionMemoryServiceTest, RecordsATurnInTheRecentTurnsFileAndTheProjectIndex)
{
    MemoryFixture memory;
    memory.record(QStringLiteral(" deploy it "), QStringLiteral("Done."), QStringLiteral("cmd-1"));

    const QList<QByteArray> lines = fileLines(memory.service.recentTurnsPath(QStringLiteral("s1")));
    ASSERT_EQ(lines.size(), 1);
    const Json line = *json::parse(lines[0]);
    EXPECT_EQ(line["turn_id"], "cmd-1");
    EXPECT_EQ(line["user"], "deploy it");
    EXPECT_EQ(line["kernel"], "codex");
    EXPECT_EQ(line["at"], "2026-01-01T00:00:00.000Z");
    // Four keys are checked above, so the count leaves room for just one more. A new field in the
    // line has to be reflected here.
    EXPECT_EQ(line.size(), 5u);

    const QString index = memory.service.projectIndexPath(QStringLiteral("project:p1"));
    // The key ignores letter case and the leading space, so both spellings of the project lead to
    // one index file.
    EXPECT_EQ(QFileInfo(index).fileName(), SessionMemoryService::keyOf(QStringLiteral(" PROJECT:p1")) + ".jsonl");
    const Json entry = *json::parse(fileLines(index).value(0));
    // The entry's id is derived from the turn id alone, which lets the index recognise a turn that
    // comes back.
    EXPECT_EQ(entry["id"], QString("turn_" + SessionMemoryService::keyOf(QStringLiteral("cmd-1"))).toStdString());
    EXPECT_EQ(entry["content"], "USER: deploy it\n\nASSISTANT: Done.");
    EXPECT_EQ(entry["summary"], "Done.");
    EXPECT_EQ(entry["metadata"], Json::object({{"session_id", "s1"}, {"turn_id", "cmd-1"}, {"kernel", "codex"}}));
    // The same instant as the "at" text above, here as seconds since 1970. Both come from the
    // virtual clock, so the expected values stay fixed.
    EXPECT_EQ(entry["createdAt"], 1767225600.0);
    // No vocabulary was loaded: only the time facet is filled.
    EXPECT_EQ(json::dumpText(entry["dimTerms"]), QStringLiteral(R"({"noun_time":["今天","今年"]})"));
    EXPECT_EQ(waitForTask(memory.service.readRecentTurns(QStringLiteral("s1"))),
              (QList<MemoryTurn>{{QStringLiteral("deploy it"), QStringLiteral("Done.")}}));
}

TEST(SessionMemoryServiceTest, SkipsARepeatOfTheLastTurnOnly)
{
    MemoryFixture memory;
    memory.record(QStringLiteral("q"), QStringLiteral("a"), QStringLiteral("t1"));
    // A new turn id does not save this turn: its texts equal those of the turn just before it, so
    // it reaches neither the file nor the index.
    memory.record(QStringLiteral("q"), QStringLiteral("a"), QStringLiteral("t2"));
    memory.record(QStringLiteral("other"), QStringLiteral("b"), QStringLiteral("t3"));
    // The repeat check looks no further back than the last turn, which is now t3, so these texts
    // are written to the session file again.
    memory.record(QStringLiteral("q"), QStringLiteral("a"), QStringLiteral("t1"));
    memory.record(QStringLiteral("other"), QStringLiteral("b"), QStringLiteral("t3"));
    // These texts are in the index already, but the id is new. The index tells entries apart by
    // id, so it grows to t1, t3 and t4.
    memory.record(QStringLiteral("q"), QStringLiteral("a"), QStringLiteral("t4"));

    EXPECT_EQ(fileLines(memory.service.recentTurnsPath(QStringLiteral("s1"))).size(), 5);
    // t1 and t3 came back under ids the index already held.
    EXPECT_EQ(indexCount(memory.service.projectIndexPath(QStringLiteral("project:p1"))), 3);
}

TEST(SessionMemoryServiceTest, CutsTheRecentTurnsFileBackToTwentyLinesAfterForty)
{
    MemoryFixture memory;
    // The number in each prompt keeps the turns different, or the repeat check would drop all but
    // the first.
    for (int i = 1; i <= 40; ++i)
        memory.record(QStringLiteral("q%1").arg(i), QStringLiteral("a"), QStringLiteral("t%1").arg(i));
    const QString path = memory.service.recentTurnsPath(QStringLiteral("s1"));
    // Forty lines are still allowed to stand; the cut comes only when an append goes past them.
    EXPECT_EQ(fileLines(path).size(), 40);

    memory.record(QStringLiteral("q41"), QStringLiteral("a"), QStringLiteral("t41"));
    EXPECT_EQ(fileLines(path).size(), 20);
    const QList<MemoryTurn> turns = waitForTask(memory.service.readRecentTurns(QStringLiteral("s1")));
    ASSERT_EQ(turns.size(), 20);
    // The newest lines survive the cut: of 41 turns the last 20 are 22 to 41, still in the order
    // they were recorded.
    EXPECT_EQ(turns.first().user, QStringLiteral("q22"));
    EXPECT_EQ(turns.last().user, QStringLiteral("q41"));
    // The cut touches the session file only, and the project index keeps every turn.
    EXPECT_EQ(indexCount(memory.service.projectIndexPath(QStringLiteral("project:p1"))), 41);
}

TEST(SessionMemoryServiceTest, SeparatesSessionsAndProjects)
{
    MemoryFixture memory;
    memory.record(QStringLiteral("q"), QStringLiteral("a"), QStringLiteral("t1"), QStringLiteral("s1"));
    // The same texts as in s1, yet the turn is kept: the repeat check works within one session,
    // while both sessions feed the index of their shared project.
    memory.record(QStringLiteral("q"), QStringLiteral("a"), QStringLiteral("t2"), QStringLiteral("s2"));
    memory.record(QStringLiteral("q"), QStringLiteral("a"), QStringLiteral("t3"), QStringLiteral("s3"),
                  QStringLiteral("path:/work"));
    EXPECT_EQ(indexCount(memory.service.projectIndexPath(QStringLiteral("project:p1"))), 2);
    EXPECT_EQ(indexCount(memory.service.projectIndexPath(QStringLiteral("path:/work"))), 1);
    EXPECT_EQ(fileLines(memory.service.recentTurnsPath(QStringLiteral("s2"))).size(), 1);
}

TEST(SessionMemoryServiceTest, RecordsNothingForAnEmptyTurn)
{
    MemoryFixture memory;
    memory.record(QStringLiteral("  "), QString(), QStringLiteral("t1"));
    // Not even the root folder appears, so neither building the service nor an empty turn creates
    // anything on disk.
    EXPECT_FALSE(QFileInfo::exists(memory.service.root()));
}

TEST(SessionMemoryServiceTest, KeepsThePlainTextMemoryToTheUser)
{
    MemoryFixture memory;
    memory.record(QStringLiteral("secret prompt"), QStringLiteral("reply"), QStringLiteral("t1"));
    // Only owner, group and other bits are compared. Qt can also report separate bits for the
    // current user, and the masks leave those out.
    constexpr QFile::Permissions kOwner = QFile::ReadOwner | QFile::WriteOwner;
    constexpr QFile::Permissions kOthers = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
                                           | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    const QString root = memory.service.root();
    for (const QString &folder : QStringList{root, root + "/sessions", root + "/projects"})
        EXPECT_EQ(QFileInfo(folder).permissions() & kOthers, QFile::Permissions()) << folder.toStdString();
    const QString index = memory.service.projectIndexPath(QStringLiteral("project:p1"));
    for (const QString &file : QStringList{memory.service.recentTurnsPath(QStringLiteral("s1")), index, index + ".idf.json"}) {
        EXPECT_EQ(QFileInfo(file).permissions() & (kOwner | kOthers), kOwner) << file.toStdString();
    }
}

TEST(SessionMemoryServiceTest, TriesAgainToOpenAProjectIndexThatFailedToOpen)
{
    MemoryFixture memory;
    const QString index = memory.service.projectIndexPath(QStringLiteral("project:p1"));
    ASSERT_TRUE(QDir().mkpath(index)); // a folder where the index file belongs cannot be read
    memory.record(QStringLiteral("q1"), QStringLiteral("a"), QStringLiteral("t1"));
    EXPECT_FALSE(memory.service.hasProjectIndex(QStringLiteral("project:p1")));
    // The two stores fail separately: the turn is in the session file although its index could not
    // be opened.
    EXPECT_EQ(fileLines(memory.service.recentTurnsPath(QStringLiteral("s1"))).size(), 1);

    ASSERT_TRUE(QDir(index).removeRecursively());
    memory.record(QStringLiteral("q2"), QStringLiteral("a"), QStringLiteral("t2"));
    EXPECT_TRUE(memory.service.hasProjectIndex(QStringLiteral("project:p1")));
    // The second turn alone is in the index. The one recorded while the index was unavailable is
    // not added later.
    EXPECT_EQ(indexCount(index), 1);
}

TEST(SessionMemoryServiceTest, ReportsDocumentFrequenciesThatCannotBeSavedAndStillIndexesTheTurn)
{
    MemoryFixture memory;
    const QString index = memory.service.projectIndexPath(QStringLiteral("project:p1"));
    // A folder where the frequencies belong: every save of them fails.
    ASSERT_TRUE(QDir().mkpath(index + QStringLiteral(".idf.json")));
    memory.record(QStringLiteral("q1"), QStringLiteral("a"), QStringLiteral("t1"));

    EXPECT_EQ(indexCount(index), 1);
    // The number of reports is left open; there must be at least one, and each must name the same
    // event.
    ASSERT_FALSE(memory.reported.isEmpty());
    for (const QString &report : memory.reported)
        EXPECT_TRUE(report.startsWith(QStringLiteral("document_frequencies_not_saved: "))) << report.toStdString();
}

TEST(SessionMemoryServiceTest, LoadsVocabulariesFacetByFacetSkippingWhatCannotBeRead)
{
    MemoryFixture memory;
    QStringList asked;
    // The name is taken by value so that the coroutine keeps its own copy. The captures live in
    // the closure, not in the coroutine's frame, so the closure has to outlast the task.
    SessionMemoryService::VocabularyLoader loader = [&asked](QString name) -> QCoro::Task<std::optional<QString>> {
        asked.append(name);
        if (name == QStringLiteral("verb_tech.json"))
            co_return QStringLiteral(R"({"terms":["部署"],"aliases":{"ship":7}})");
        if (name == QStringLiteral("noun_place.json"))
            co_return QStringLiteral("not json");
        if (name == QStringLiteral("noun_object.json"))
            co_return QStringLiteral(R"({"aliases":{"repo":"仓库"}})");
        co_return std::nullopt;
    };
    waitForTask(memory.service.ensureVocabulary(loader));
    // One file is asked for per facet, in a fixed order, and the unreadable or absent ones do not
    // stop the run.
    ASSERT_EQ(asked.size(), 18);
    EXPECT_EQ(asked.first(), QStringLiteral("noun_person.json"));
    EXPECT_EQ(asked.last(), QStringLiteral("manner.json"));

    // The first word is a term of verb_tech itself, and "repo" is an alias that leads to its
    // noun_object term. "ship" adds nothing, because its alias points to a number.
    memory.record(QStringLiteral("部署 the repo, ship it"), QStringLiteral("ok"), QStringLiteral("t1"));
    const Json entry = *json::parse(fileLines(memory.service.projectIndexPath(QStringLiteral("project:p1"))).value(0));
    EXPECT_EQ(json::dumpText(entry["dimTerms"]),
              QStringLiteral(R"({"noun_object":["仓库"],"noun_time":["今天","今年"],"verb_tech":["部署"]})"));
}

TEST(SessionMemoryServiceTest, ShipsAVocabularyForEveryFacet)
{
    MemoryFixture memory;
    int found = 0;
    const SessionMemoryService::VocabularyLoader assets = SessionMemoryService::assetVocabularyLoader();
    // Wraps the asset loader and hands its text on unchanged, counting only the files that exist
    // and parse as JSON.
    SessionMemoryService::VocabularyLoader counting = [&](QString name) -> QCoro::Task<std::optional<QString>> {
        std::optional<QString> text = co_await assets(name);
        if (text && json::parse(*text))
            ++found;
        co_return text;
    };
    waitForTask(memory.service.ensureVocabulary(counting));
    EXPECT_EQ(found, 18);
    // The reply is empty, so the terms come from the prompt alone: "user" and "deploy" are found
    // through the shipped vocabularies and stored as Chinese terms.
    memory.record(QStringLiteral("the user wants to deploy the database today"), QString(), QStringLiteral("t1"));
    const Json entry = *json::parse(fileLines(memory.service.projectIndexPath(QStringLiteral("project:p1"))).value(0));
    EXPECT_EQ(entry["dimTerms"]["noun_person"], Json::array({"用户"}));
    EXPECT_EQ(entry["dimTerms"]["verb_tech"], Json::array({"部署"}));
}
