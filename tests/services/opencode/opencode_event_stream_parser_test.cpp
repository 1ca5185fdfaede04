/*
 * Checks that a stream of server-sent events gives the same JSON events however its bytes arrive,
 * and that a bad event ends the delivery for good. Both suites use the parser's feed call, which
 * returns the events its bytes completed and an optional failure. One suite compares whole,
 * bytewise and split deliveries as compact JSON texts; the other sets a bad event between two good
 * ones. The parser keeps state between feeds, so each delivery starts with a new one.
 */
#include "services/opencode/opencode_event_stream_parser.h"

#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The events of a whole stream given in one piece, as compact JSON texts.
QStringList openCodeParsedEvents(const QByteArray &stream)
{
    OpenCodeEventStreamParser parser;
    QStringList events;
    const OpenCodeEventStreamParser::Read read = parser.feed(stream);
    EXPECT_EQ(read.failure, std::nullopt);
    for (const Json &event : read.events)
        events << json::dumpText(event);
    // The list is filled from feed alone, so an event still waiting for its blank line at this
    // point is not in the result.
    parser.finish();
    return events;
}

struct OpenCodeEventStreamCase {
    // Used as the test's suffix by the naming lambda; googletest wants these unique and made of
    // letters, digits or underscores.
    const char *name;
    const char *stream;
    QStringList events;
};

class OpenCodeEventStreamParserCases : public ::testing::TestWithParam<OpenCodeEventStreamCase> {};

TEST_P(OpenCodeEventStreamParserCases, ReadsEachEventWhereverTheBytesAreSplit)
{
    const QByteArray stream(GetParam().stream);
    EXPECT_EQ(openCodeParsedEvents(stream), GetParam().events);
    // The same stream one byte at a time, and split once at every byte.
    OpenCodeEventStreamParser bytewise;
    QStringList events;
    for (char byte : stream) {
        // Naming the member events directly keeps the returned Read alive for the whole loop.
        for (const Json &event : bytewise.feed(QByteArray(1, byte)).events)
            events << json::dumpText(event);
    }
    EXPECT_EQ(events, GetParam().events);
    // Both parts are non-empty: the 20 bytes of OneEvent give the cuts 1 to 19, among them the one
    // between the two closing line feeds.
    for (qsizetype cut = 1; cut < stream.size(); ++cut) {
        OpenCodeEventStreamParser split;
        QStringList halves;
        for (const QByteArray &part : {stream.left(cut), stream.mid(cut)}) {
            for (const Json &event : split.feed(part).events)
                halves << json::dumpText(event);
        }
        EXPECT_EQ(halves, GetParam().events) << "cut at " << cut;
    }
}

// In TwoDataLinesJoinWithALineFeed the joined text is {"type":, a line feed and "a"}; the line
// feed is JSON white space and vanishes in the compact dump. AnUnfinishedEventIsDropped ends in a
// single line feed, so no blank line closes its second event. The two characters of the last case
// take three bytes each, so some cuts fall inside a character.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenCodeEventStreamParserCases,
    ::testing::Values(
        OpenCodeEventStreamCase{"OneEvent", "data: {\"type\":\"a\"}\n\n", {q(R"({"type":"a"})")}},
        OpenCodeEventStreamCase{"WithoutTheBlank", "data:{\"type\":\"a\"}\n\n", {q(R"({"type":"a"})")}},
        OpenCodeEventStreamCase{"TwoDataLinesJoinWithALineFeed", "data: {\"type\":\ndata: \"a\"}\n\n",
                        {q(R"({"type":"a"})")}},
        OpenCodeEventStreamCase{"CarriageReturnsEndLines", "data: {\"n\":1}\r\n\r\ndata: {\"n\":2}\r\rdata: {\"n\":3}\n\r\n",
                        {q(R"({"n":1})"), q(R"({"n":2})"), q(R"({"n":3})")}},
        OpenCodeEventStreamCase{"CommentsAndOtherFieldsAreSkipped",
                        ": heartbeat\nevent: message\nid: 7\nretry: 100\ndata: {\"n\":1}\n\n", {q(R"({"n":1})")}},
        OpenCodeEventStreamCase{"BlankEventsAndNonObjectsAreNothing", "\n\ndata: \n\ndata: [1,2]\n\ndata: 5\n\ndata: {}\n\n",
                        {q("{}")}},
        OpenCodeEventStreamCase{"ALineWithoutColonIsAFieldName", "data\ndata: {\"n\":1}\n\n", {q(R"({"n":1})")}},
        OpenCodeEventStreamCase{"AnUnfinishedEventIsDropped", "data: {\"n\":1}\n\ndata: {\"n\":2}\n", {q(R"({"n":1})")}},
        OpenCodeEventStreamCase{"TextSplitInsideACharacterJoins", "data: {\"t\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}\n\n",
                        {q(R"({"t":"你好"})")}}),
    [](const auto &info) { return std::string(info.param.name); });

struct OpenCodeHostileStreamCase {
    const char *name;
    QByteArray bad;
    const char *failure;
};

class OpenCodeEventStreamParserHostile : public ::testing::TestWithParam<OpenCodeHostileStreamCase> {};

// A bad event is reported; the good events before it come out, and none
// after it, in the same bytes or later ones.
TEST_P(OpenCodeEventStreamParserHostile, ReportsTheBadEventAndDeliversOnlyTheGoodOnesBeforeIt)
{
    OpenCodeEventStreamParser parser;
    // The bad bytes bring no closing line end; the two line feeds added here end the event, and
    // without them the next data line would join it.
    const QByteArray stream = "data: {\"n\":1}\n\n" + GetParam().bad + "\n\ndata: {\"n\":2}\n\n";
    const OpenCodeEventStreamParser::Read read = parser.feed(stream);
    QStringList events;
    for (const Json &event : read.events)
        events << json::dumpText(event);
    EXPECT_EQ(events, QStringList({q(R"({"n":1})")}));
    ASSERT_TRUE(read.failure);
    EXPECT_TRUE(read.failure->startsWith(QLatin1String(GetParam().failure))) << read.failure->toStdString();
    EXPECT_TRUE(parser.feed("data: {\"n\":3}\n\n").events.isEmpty());
}

// The 600 nested arrays are balanced and so correct by JSON's grammar; the case expects them to be
// refused for their depth, with the same message as broken JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenCodeEventStreamParserHostile,
    ::testing::Values(
        OpenCodeHostileStreamCase{"MalformedUtf8", QByteArray("data: {\"t\":\"\xff\"}"), "malformed UTF-8"},
        OpenCodeHostileStreamCase{"MalformedUtf8InsideAnEvent", QByteArray("data: {\"t\":\ndata: \"\xff\"}"), "malformed UTF-8"},
        OpenCodeHostileStreamCase{"InvalidJson", QByteArray("data: {\"t\":"), "OpenCode event is not JSON"},
        OpenCodeHostileStreamCase{"DeepNesting", QByteArray("data: ") + QByteArray(600, '[') + QByteArray(600, ']'),
                                  "OpenCode event is not JSON"},
        OpenCodeHostileStreamCase{"ALineOverTheLimit",
                                  QByteArray("data: ") + QByteArray(OpenCodeEventStreamParser::kLineLimit + 1, 'x'),
                                  "line longer than"},
        OpenCodeHostileStreamCase{"AnEventOverTheLimit",
                                  [] {
                                      QByteArray stream;
                                      const QByteArray line = "data: " + QByteArray(1024 * 1024, 'x') + "\n";
                                      // Each line must itself fit the line limit, or the other
                                      // message would come first. The extra line in the bound
                                      // makes up for the "data: " prefixes and line ends, which
                                      // count in this size but not in the event's data.
                                      while (stream.size() <= OpenCodeEventStreamParser::kEventLimit + line.size())
                                          stream += line;
                                      // Drops the last line feed, since the test adds the two that
                                      // close the event.
                                      return stream.chopped(1);
                                  }(),
                                  "OpenCode event exceeds"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
