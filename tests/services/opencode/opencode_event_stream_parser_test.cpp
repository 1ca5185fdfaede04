#include "services/opencode/opencode_event_stream_parser.h"

#include "core/errors.h"

#include "support/text_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The events of a whole stream given in one piece, as compact JSON texts.
QStringList openCodeParsedEvents(const QByteArray &stream)
{
    OpenCodeEventStreamParser parser;
    QStringList events;
    for (const Json &event : parser.feed(stream))
        events << json::dumpText(event);
    parser.finish();
    return events;
}

struct OpenCodeEventStreamCase {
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
        for (const Json &event : bytewise.feed(QByteArray(1, byte)))
            events << json::dumpText(event);
    }
    EXPECT_EQ(events, GetParam().events);
    for (qsizetype cut = 1; cut < stream.size(); ++cut) {
        OpenCodeEventStreamParser split;
        QStringList halves;
        for (const QByteArray &part : {stream.left(cut), stream.mid(cut)}) {
            for (const Json &event : split.feed(part))
                halves << json::dumpText(event);
        }
        EXPECT_EQ(halves, GetParam().events) << "cut at " << cut;
    }
}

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
    QByteArray stream;
};

class OpenCodeEventStreamParserHostile : public ::testing::TestWithParam<OpenCodeHostileStreamCase> {};

TEST_P(OpenCodeEventStreamParserHostile, FailsTheStreamRatherThanGuessing)
{
    OpenCodeEventStreamParser parser;
    EXPECT_THROW(parser.feed(GetParam().stream), FormatError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenCodeEventStreamParserHostile,
    ::testing::Values(
        OpenCodeHostileStreamCase{"MalformedUtf8", QByteArray("data: {\"t\":\"\xff\"}\n\n")},
        OpenCodeHostileStreamCase{"InvalidJson", QByteArray("data: {\"t\":\n\n")},
        OpenCodeHostileStreamCase{"DeepNesting", QByteArray("data: ") + QByteArray(600, '[') + QByteArray(600, ']') + "\n\n"},
        OpenCodeHostileStreamCase{"ALineOverTheLimit",
                          QByteArray("data: ") + QByteArray(OpenCodeEventStreamParser::kLineLimit + 1, 'x')},
        OpenCodeHostileStreamCase{"AnEventOverTheLimit", [] {
                              QByteArray stream;
                              const QByteArray line = "data: " + QByteArray(1024 * 1024, 'x') + "\n";
                              while (stream.size() <= OpenCodeEventStreamParser::kEventLimit + line.size())
                                  stream += line;
                              return stream;
                          }()}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
