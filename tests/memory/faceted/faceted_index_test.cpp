/*
 * Checks the faceted memory index piece by piece and then as a whole. A vocabulary turns text into
 * terms per facet, time decay adds labels for a memory's age, the embedder makes a vector from
 * terms, and the frequency index counts in how many memories a term occurs. FacetedRetriever joins
 * them over a MemoryStore, which is opened first, and keeps the frequencies in a file beside the
 * store. A fixed virtual clock and temporary directories make the results repeatable.
 */
#include "memory/faceted/engine.h"
#include "memory/faceted/idf_index.h"
#include "memory/faceted/retriever.h"
#include "memory/faceted/storage.h"
#include "memory/faceted/time_decay.h"
#include "memory/faceted/vocabulary.h"

#include "core/errors.h"
#include "core/virtual_clock.h"

#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Mid-year, so that the local calendar year is the same in every time zone.
DateTime midYear()
{
    return *DateTime::fromFields(2026, 6, 15, 12, 0, 0, 0, 0, true);
}

// Loads the documents in the order given, which may differ from the order of the facets. They must
// be valid JSON, since the parse result is dereferenced without a check.
VocabularyManager vocabularyOf(const std::vector<std::pair<Dimension, const char *>> &documents)
{
    VocabularyManager vocabulary;
    for (const auto &[dimension, document] : documents)
        vocabulary.loadDimData(dimension, *json::parse(QByteArray(document)));
    return vocabulary;
}

QStringList termsOf(const FacetMap<QStringList> &facets, Dimension dimension)
{
    // Facet maps hold an entry for every dimension in enum order, so the enum value serves as the
    // index.
    return facets[size_t(dimension)].second;
}

} // namespace

struct MatchCase {
    const char *name;
    std::vector<std::pair<Dimension, const char *>> vocabularies;
    const char *text;
    std::vector<std::pair<Dimension, const char *>> expected;
};

class VocabularyMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(VocabularyMatch, TakesTheLongestTermAndTheEarlierFacetOnATie)
{
    const VocabularyManager vocabulary = vocabularyOf(GetParam().vocabularies);
    QList<MatchResult> expected;
    for (const auto &[dimension, term] : GetParam().expected)
        expected.append(MatchResult{dimension, QString::fromUtf8(term)});
    EXPECT_EQ(vocabulary.match(QString::fromUtf8(GetParam().text)), expected);
}

// Length decides first and facet order only on a tie: abcd beats abc although its facet is later,
// and earlierFacetOnTie loads verbTech first, so the order of loading does not count. The scan
// continues after a match, so in 因为了 the term 因为 uses up the 为 that 为了 would need.
INSTANTIATE_TEST_SUITE_P(
    Cases, VocabularyMatch,
    ::testing::Values(
        MatchCase{"longest", {{Dimension::nounObject, R"({"terms":["AB","A"]})"}}, "ABC",
                  {{Dimension::nounObject, "AB"}}},
        MatchCase{"earlierFacetOnTie",
                  {{Dimension::verbTech, R"({"terms":["abc"]})"}, {Dimension::nounPlace, R"({"terms":["abc"]})"}},
                  "xabc", {{Dimension::nounPlace, "abc"}}},
        MatchCase{"longerLaterFacet",
                  {{Dimension::nounPerson, R"({"terms":["abc"]})"}, {Dimension::manner, R"({"terms":["abcd"]})"}},
                  "abcd", {{Dimension::manner, "abcd"}}},
        MatchCase{"aliasIsCanonical", {{Dimension::nounTime, R"({"aliases":{"today":"今天"}})"}}, "done today",
                  {{Dimension::nounTime, "今天"}}},
        MatchCase{"movesPastAMatch", {{Dimension::cause, R"({"terms":["因为","为了"]})"}}, "因为了",
                  {{Dimension::cause, "因为"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VocabularyManagerTest, ListsATermOnceInOrderOfFirstMatchAndEveryFacet)
{
    const VocabularyManager vocabulary =
        vocabularyOf({{Dimension::nounObject, R"({"terms":["file","code"],"aliases":{"文件":"file"}})"}});
    // 文件 is an alias of file, so the text yields code, file, file, code; repeats are dropped and
    // the first places kept. Facets without a match still have an entry.
    const FacetMap<QStringList> facets = vocabulary.extractDimensions(QStringLiteral("code file 文件 code"));
    ASSERT_EQ(facets.size(), size_t(kDimensionCount));
    EXPECT_EQ(facets.front().first, QStringLiteral("noun_person"));
    EXPECT_EQ(termsOf(facets, Dimension::nounObject), (QStringList{"code", "file"}));
}

TEST(VocabularyManagerTest, KeepsWhatAFaultyDocumentHeldBeforeTheFault)
{
    VocabularyManager vocabulary;
    // Loading stops at the 7 without undoing what came before: lab stays and bank is never
    // reached.
    EXPECT_THROW(vocabulary.loadDimData(Dimension::nounOrg, *json::parse(QByteArray(R"({"terms":["lab",7,"bank"]})"))),
                 FormatError);
    EXPECT_TRUE(vocabulary.vocab(Dimension::nounOrg).terms.contains(QStringLiteral("lab")));
    EXPECT_FALSE(vocabulary.vocab(Dimension::nounOrg).terms.contains(QStringLiteral("bank")));
}

TEST(CharNGramEmbedderTest, PutsASingleByteInItsFnvBucket)
{
    // FNV-1a of the byte 0x61 is 0xe40c292c; its low 8 bits pick bucket 0x2c.
    EXPECT_EQ(CharNGramEmbedder::fnv1a("a", 1), 0xe40c292cu);
    const QList<double> vector = CharNGramEmbedder().embed({QStringLiteral("a")});
    ASSERT_EQ(vector.size(), 256);
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(vector[i], i == 0x2c ? 1.0 : 0.0) << i;

    // No terms means a zero vector of full size; there is no length to scale by.
    const QList<double> empty = CharNGramEmbedder().embed({});
    EXPECT_EQ(empty, QList<double>(256, 0.0));

    const QList<double> longer = CharNGramEmbedder().embed({QStringLiteral("今天"), QStringLiteral("code")});
    double norm = 0;
    for (const double value : longer)
        norm += value * value;
    EXPECT_NEAR(norm, 1.0, 1e-9);
}

struct BandCase {
    double ageDays;
    std::vector<const char *> labels;
};

class TimeBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(TimeBands, LabelsAnAgeByTheTableAndTheYearRule)
{
    VirtualClock clock(midYear());
    const double now = double(midYear().millisecondsSinceEpoch()) / 1000.0;
    QStringList expected;
    for (const char *label : GetParam().labels)
        expected.append(QString::fromUtf8(label));
    // Labels come back sorted, so rows may list them in any order.
    expected.sort();
    // Ages are in days but timestamps in seconds: 0.5 days is 43200 s before now.
    EXPECT_EQ(TimeDecay(clock).getRelativeLabels(now - GetParam().ageDays * 86400.0), expected);
}

// Bands may overlap, so 5 days carry three band labels besides 今年. Counted back from 15 June 2026,
// 30 days stay in the same year, 400 days reach May 2025 and 1000 days reach September 2023. 去年 is
// listed once at 400 days although two rules give it.
INSTANTIATE_TEST_SUITE_P(Cases, TimeBands,
                         ::testing::Values(BandCase{0.5, {"今天", "今年"}}, BandCase{5, {"前几天", "这周", "上一周", "今年"}},
                                           BandCase{30, {"上个月", "前几个月", "今年"}},
                                           // Mid-2025: the band says last year, the year rule agrees.
                                           BandCase{400, {"去年"}}, BandCase{1000, {"前年", "很久以前"}}));

TEST(TimeDecayTest, EnrichesTermsAndNamesEveryLabel)
{
    VirtualClock clock(midYear());
    const double now = double(midYear().millisecondsSinceEpoch()) / 1000.0;
    // Created now means age 0, which gives 今天 and 今年; the 今天 already among the terms is not
    // repeated.
    EXPECT_EQ(TimeDecay(clock).enrichWhenDimension({QStringLiteral("今天"), QStringLiteral("周末")}, now),
              (QStringList{"今天", "今年", "周末"}));
    const QStringList all = TimeDecay::getAllTimeTerms();
    EXPECT_EQ(all.size(), 12);
    EXPECT_TRUE(all.contains(QStringLiteral("很久以前")));
}

TEST(DocFrequencyIndexTest, CountsPairsOncePerDocumentAndWritesOnlySplittablePairs)
{
    DocFrequencyIndex index;
    // 今天 stands twice in the first document but counts once, so two documents give 2. The pair
    // with a|b is counted in memory yet left out of the written map, so it is lost on a round
    // trip.
    index.observe({{QStringLiteral("noun_time"), {QStringLiteral("今天"), QStringLiteral("今天")}},
                   {QStringLiteral("noun_object"), {QStringLiteral("a|b")}}});
    index.observe({{QStringLiteral("noun_time"), {QStringLiteral("今天")}}});
    EXPECT_EQ(index.documentCount(), 2);
    EXPECT_EQ(index.frequency(QStringLiteral("noun_time"), QStringLiteral("今天")), 2);
    EXPECT_EQ(index.frequency(QStringLiteral("noun_object"), QStringLiteral("a|b")), 1);
    EXPECT_EQ(json::dumpText(index.toMap()), QStringLiteral(R"({"N":2,"df":[["noun_time","今天",2]]})"));

    // A whole number written as 3.0 is accepted for N. Entries with a zero count, a null term or
    // too few elements are skipped, and only a, b, 2 survives.
    const std::optional<DocFrequencyIndex> read = DocFrequencyIndex::fromMap(
        *json::parse(QByteArray(R"({"N":3.0,"df":[["a","b",2],["c","d",0],["e",null,4],["f","g"]]})")));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->documentCount(), 3);
    EXPECT_EQ(read->frequency(QStringLiteral("a"), QStringLiteral("b")), 2);
    EXPECT_EQ(json::dumpText(read->toMap()), QStringLiteral(R"({"N":3,"df":[["a","b",2]]})"));
    // A string in place of a number, in N or in a count, rejects the whole map instead of one
    // entry.
    EXPECT_FALSE(DocFrequencyIndex::fromMap(*json::parse(QByteArray(R"({"N":"3","df":[]})"))));
    EXPECT_FALSE(DocFrequencyIndex::fromMap(*json::parse(QByteArray(R"({"N":1,"df":[["a","b","2"]]})"))));
}

TEST(MemoryStoreTest, ReadsTheIndexLeniently)
{
    TempDir dir;
    // Of these lines x and z survive. The text that is not JSON, the numeric id, the blank line
    // and y, whose vector holds a string, are skipped; the second x replaces the first but keeps
    // its place ahead of z.
    const QString path = dir.write(QStringLiteral("p.jsonl"),
                                   R"({"id":"x","summary":"old","createdAt":1.5}
not json
{"id":7}
{"id":"y","dimVectors":{"noun_time":[0.5,"bad"]}}

{"id":"z","dimTerms":{"noun_time":["今天"]}}
{"id":"x","summary":"new"}
)");
    MemoryStore store(path);
    // Reading before open() is an error and does not count as an empty store.
    EXPECT_THROW(store.count(), StateError);
    store.open();
    EXPECT_EQ(store.count(), 2);
    const QList<Json> index = store.getAllIndex();
    ASSERT_EQ(index.size(), 2);
    EXPECT_EQ(index[0]["_id"], "x");
    EXPECT_EQ(index[0]["_summary"], "new");
    EXPECT_EQ(index[1]["_terms_noun_time"], Json::array({"今天"}));
    EXPECT_FALSE(store.idfMap());
}

namespace {

// A retriever whose frequencies are expected to be saved every time.
FacetedRetriever::SaveFailureReport unexpectedSaveFailure()
{
    return [](std::exception_ptr failure) { ADD_FAILURE() << errorMessage(failure).toStdString(); };
}

} // namespace

TEST(FacetedRetrieverTest, RebuildsFrequenciesThatDoNotCoverTheIndexAndWritesThemAnew)
{
    TempDir dir;
    VirtualClock clock(midYear());
    const QString path = dir.write(QStringLiteral("p.jsonl"), R"({"id":"a","dimTerms":{"noun_time":["今天"]}}
{"id":"b","dimTerms":{"noun_time":["今天"],"verb_tech":["部署"]}}
)");
    // This file says N = 1 while the store holds two memories, so initIdf() must discard it, count
    // again and write the new file.
    dir.write(QStringLiteral("p.jsonl.idf.json"), R"({"N":1,"df":[["noun_time","今天",1]]})");

    auto store = std::make_unique<MemoryStore>(path);
    store->open();
    FacetedRetriever retriever(std::move(store), std::make_shared<VocabularyManager>(), clock, unexpectedSaveFailure());
    retriever.initIdf();
    EXPECT_EQ(retriever.docFrequencies().documentCount(), 2);
    EXPECT_EQ(retriever.docFrequencies().frequency(QStringLiteral("noun_time"), QStringLiteral("今天")), 2);
    EXPECT_EQ(dir.read(QStringLiteral("p.jsonl.idf.json")),
              QByteArray(R"({"N":2,"df":[["noun_time","今天",2],["verb_tech","部署",1]]})"));

    // Frequencies that match the index are taken over as they stand.
    dir.write(QStringLiteral("p.jsonl.idf.json"), R"({"N":2,"df":[["x","y",5]]})");
    auto again = std::make_unique<MemoryStore>(path);
    again->open();
    FacetedRetriever reopened(std::move(again), std::make_shared<VocabularyManager>(), clock, unexpectedSaveFailure());
    reopened.initIdf();
    // The pair x, y occurs in no memory, yet it is kept: N = 2 equals the number of memories, and
    // the pairs themselves are not compared with the index.
    EXPECT_EQ(reopened.docFrequencies().frequency(QStringLiteral("x"), QStringLiteral("y")), 5);
}

TEST(FacetedRetrieverTest, FilesAMemoryByFacetWithTimeLabels)
{
    TempDir dir;
    VirtualClock clock(midYear());
    auto vocabulary = std::make_shared<VocabularyManager>();
    vocabulary->loadDimData(Dimension::verbTech, *json::parse(QByteArray(R"({"aliases":{"deploy":"部署"}})")));
    // Nothing has been written at this path, so open() has to accept a missing file and start
    // empty. The folder and both files are there once a memory has been added.
    auto store = std::make_unique<MemoryStore>(dir.filePath(QStringLiteral("deep/p.jsonl")));
    store->open();
    FacetedRetriever retriever(std::move(store), vocabulary, clock, unexpectedSaveFailure());
    retriever.initIdf();
    const double now = double(midYear().millisecondsSinceEpoch()) / 1000.0;
    // The vocabulary knows deploy, an alias of 部署, but not today; 今天 and 今年 come from the creation
    // time, which is now.
    EXPECT_EQ(retriever.addMemory(QStringLiteral("content"), QStringLiteral("m1"), Json::object({{"k", "v"}}),
                                  QStringLiteral("please deploy it today"), QStringLiteral("sum"), now),
              QStringLiteral("m1"));

    const std::optional<Json> line = json::parse(dir.read(QStringLiteral("deep/p.jsonl")).trimmed());
    ASSERT_TRUE(line);
    EXPECT_EQ(json::dumpText((*line)["dimTerms"]), QStringLiteral(R"({"noun_time":["今天","今年"],"verb_tech":["部署"]})"));
    EXPECT_EQ((*line)["dimVectors"]["verb_tech"].size(), 256u);
    EXPECT_EQ((*line)["metadata"], Json::object({{"k", "v"}}));
    // Comparing arrays checks the order of the keys too, and that keys the call gave no value for,
    // such as conversationId, are still written.
    Json keys = Json::array();
    for (const auto &[key, value] : line->items())
        keys.push_back(key);
    EXPECT_EQ(keys, Json::array({"id", "summary", "content", "createdAt", "mentionedTime", "dimVectors", "dimTerms",
                                 "metadata", "conversationId", "chunkIndex"}));
    EXPECT_EQ(retriever.docFrequencies().documentCount(), 1);
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("deep/p.jsonl.idf.json"))));
}
