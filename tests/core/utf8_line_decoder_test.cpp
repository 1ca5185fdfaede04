/*
 * Checks how a stream of bytes, cut into arbitrary reads, becomes lines of text. Most tests feed
 * chunks to a Utf8LineDecoder in order and call finish once, which gives out a last line that has
 * no end. A line comes back either as text or as an error with the refused bytes, and a refusal
 * doesn't disturb the lines after it. The tables cover line ends, split characters, malformed
 * UTF-8 and the length limit. The last test watches how much the decoder holds while a line keeps
 * growing.
 */
#include "core/utf8_line_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using Line = Utf8LineDecoder::Line;

Line text(const char *utf8)
{
    // A good line has no error and no refused bytes, so comparing whole Line values also proves
    // that nothing was refused.
    return Line{QString::fromUtf8(utf8), std::nullopt, {}};
}

// Refused, with the line's bytes kept for a reader that looks into it.
Line malformed(const QByteArray &bytes)
{
    return Line{QString(), Utf8LineDecoder::malformedUtf8Text(), bytes};
}

// Feeds the chunks in order, then ends the stream.
QList<Line> decode(const std::vector<QByteArray> &chunks)
{
    Utf8LineDecoder decoder;
    QList<Line> lines;
    for (const QByteArray &chunk : chunks)
        lines += decoder.feed(chunk);
    // Without finish an unterminated last line would stay in the decoder: for "a\nlast" feed can
    // give only "a".
    lines += decoder.finish();
    return lines;
}

struct FramingCase {
    const char *name;
    std::vector<QByteArray> chunks;
    QList<Line> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure
// instead of a dump of the struct's bytes.
void PrintTo(const FramingCase &row, std::ostream *out)
{
    *out << row.name;
}

class Utf8LineDecoderFraming : public ::testing::TestWithParam<FramingCase> {};

} // namespace

TEST_P(Utf8LineDecoderFraming, SplitsAtEveryLineEndAndJoinsSplitInput)
{
    EXPECT_EQ(decode(GetParam().chunks), GetParam().expected);
}

// A carriage return ends a line at once, and a line feed directly after it belongs to the same
// end, even when it comes in the next read: "a\r" then "\nb\n" gives a and b, with no empty line
// between. Two carriage returns are two ends, so "a\r\rb" gives a, an empty line and b. Bytes of a
// split character wait for the rest, but a line end closes the line, so "caf\xC3\n" is malformed
// rather than held.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8LineDecoderFraming,
    ::testing::Values(
        FramingCase{"LineFeed", {"a\nb\n"}, {text("a"), text("b")}},
        FramingCase{"CarriageReturnLineFeed", {"a\r\nb\r\n"}, {text("a"), text("b")}},
        FramingCase{"LoneCarriageReturn", {"a\rb\r"}, {text("a"), text("b")}},
        FramingCase{"CarriageReturnThenLineFeedInTheNextRead", {"a\r", "\nb\n"}, {text("a"), text("b")}},
        FramingCase{"EmptyLinesAreLines", {"\n\r\n\r"}, {text(""), text(""), text("")}},
        FramingCase{"TwoCarriageReturnsEndTwoLines", {"a\r\rb"}, {text("a"), text(""), text("b")}},
        FramingCase{"PartialLineHeldUntilItsEnd", {"{\"me", "thod\":1}", "\n"}, {text("{\"method\":1}")}},
        FramingCase{"CharacterSplitAcrossReads", {"caf\xC3", "\xA9\n"}, {text("caf\xC3\xA9")}},
        FramingCase{"FourByteCharacterSplitThreeWays", {"\xF0\x9F", "\x98", "\x80!\n"}, {text("\xF0\x9F\x98\x80!")}},
        FramingCase{"UnterminatedLastLineAtTheEnd", {"a\nlast"}, {text("a"), text("last")}},
        FramingCase{"MalformedLineIsAnErrorAndTheNextGoesOn",
                    {"ok\n\xC3(\nnext\n"},
                    {text("ok"), malformed("\xC3("), text("next")}},
        FramingCase{"TruncatedCharacterAtALineEndIsMalformed", {"caf\xC3\nx\n"}, {malformed("caf\xC3"), text("x")}},
        FramingCase{"EncodedSurrogateIsMalformed", {"\xED\xA0\x80\n"}, {malformed("\xED\xA0\x80")}},
        FramingCase{"OverlongEncodingIsMalformed", {"\xC0\xAF\n"}, {malformed("\xC0\xAF")}}),
    [](const auto &info) { return std::string(info.param.name); });

// A recorded exchange with every kind of line end, multi-byte text, a long
// line and one malformed line: split anywhere, it must decode the same.
TEST(Utf8LineDecoderTest, ARecordedSessionSplitAtEveryByteDecodesTheSame)
{
    QByteArray session;
    session += "{\"id\":1,\"result\":{\"userAgent\":\"codex\"}}\n";
    // The literal is broken after \x9F because a hex escape takes in as many hex digits as follow,
    // and the e of the word would be read as one.
    session += "{\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":\"Gr\xC3\xBC\xC3\x9F""e \xE2\x80\x94 "
               "\xF0\x9F\x91\x8B\"}}\r\n";
    session += "{\"method\":\"item/commandExecution/requestApproval\",\"id\":0,\"params\":{}}\r";
    // The line before ended in a lone carriage return, so this carriage return and line feed end
    // an empty line of their own, found at index 3 below.
    session += "\r\n";
    session += "\xC3(\n";
    session += "{\"method\":\"turn/completed\",\"params\":{\"text\":\"" + QByteArray(3000, 'x') + "\"}}\n";
    session += "{\"id\":2,\"result\":null}";

    // The undivided decode serves as the reference for the split ones, so its count and its tricky
    // lines are checked first: six ended lines, the empty one included, and an unterminated last
    // one make seven.
    const QList<Line> whole = decode({session});
    ASSERT_EQ(whole.size(), 7);
    EXPECT_EQ(whole[1].text, QString::fromUtf8("{\"method\":\"item/agentMessage/delta\",\"params\":{\"delta\":"
                                               "\"Gr\xC3\xBC\xC3\x9F""e \xE2\x80\x94 \xF0\x9F\x91\x8B\"}}"));
    EXPECT_EQ(whole[3], text(""));
    EXPECT_EQ(whole[4], malformed("\xC3("));
    EXPECT_EQ(whole[6], text("{\"id\":2,\"result\":null}"));

    // Both ends are included, so the first and last rounds feed an empty chunk, which must add no
    // line. ASSERT stops at the first bad split instead of reporting thousands.
    for (qsizetype at = 0; at <= session.size(); ++at)
        ASSERT_EQ(decode({session.left(at), session.mid(at)}), whole) << "split at byte " << at;

    // One byte per read puts a boundary inside each multi-byte character and each CRLF pair at the
    // same time.
    std::vector<QByteArray> bytes;
    for (const char byte : session)
        bytes.emplace_back(1, byte);
    EXPECT_EQ(decode(bytes), whole);
}

TEST(Utf8LineDecoderTest, ALineLongerThanTheLimitIsRefusedAloneWhereverItIsSplit)
{
    struct LimitCase {
        const char *name;
        std::vector<QByteArray> chunks;
        QList<Line> expected;
    };
    // With a limit of 4 the error text names the limit and the refused bytes are the line's first
    // four, as "abcd" for "abcde".
    const auto tooLong = [](const char *head) {
        return Line{QString(), Utf8LineDecoder::lineTooLongText(4), QByteArray(head)};
    };
    // The limit counts bytes of the line without its end, so "abcd\r\n" passes. Two two-byte
    // characters fill it exactly, and one more byte makes the line too long; that extra byte is
    // also an incomplete character, yet the length error is the one reported. The refused line is
    // skipped up to its end, across reads if need be, and gives one error however many chunks it
    // spans.
    const std::vector<LimitCase> cases{
        {"AtTheLimit", {"abcd\r\n", "ab"}, {text("abcd"), text("ab")}},
        {"CompleteLineOverTheLimit", {"ok\nabcde\nnext\n"}, {text("ok"), tooLong("abcd"), text("next")}},
        {"GrowingAcrossReadsWithoutAnEnd", {"ab", "cd", "e", "more", "\r", "\nnext\n"}, {tooLong("abcd"), text("next")}},
        {"EndsInALoneCarriageReturn", {"abcdef\rnext\n"}, {tooLong("abcd"), text("next")}},
        {"UnterminatedAtTheEnd", {"a\nabcde"}, {text("a"), tooLong("abcd")}},
        {"MultiByteCharactersCountInBytes", {"\xC3\xA9\xC3\xA9", "\n\xC3\xA9\xC3\xA9\xC3\n"},
         {text("\xC3\xA9\xC3\xA9"), tooLong("\xC3\xA9\xC3\xA9")}},
        {"TwoInARow", {"abcdefgh\nijklmnop\nq\n"}, {tooLong("abcd"), tooLong("ijkl"), text("q")}},
    };
    for (const LimitCase &row : cases) {
        SCOPED_TRACE(row.name);
        // A new decoder for each row, since finish ends the stream and a skipped line's state must
        // not reach the next row.
        Utf8LineDecoder decoder(4);
        QList<Line> lines;
        for (const QByteArray &chunk : row.chunks)
            lines += decoder.feed(chunk);
        lines += decoder.finish();
        EXPECT_EQ(lines, row.expected);
    }
}

// A peer that writes an endless line: what the decoder holds stays within
// the limit, and the line's refusal keeps only its head.
TEST(Utf8LineDecoderTest, AnEndlessLineHoldsNoMoreThanTheLimit)
{
    constexpr qsizetype limit = qsizetype(1024) * 1024;
    Utf8LineDecoder decoder(limit);
    const QByteArray chunk(256 * 1024, 'x');
    QList<Line> lines;
    // 64 reads of 256 KiB make 16 MiB against a limit of 1 MiB: four reads fill it, and the rest
    // must not add to what is held.
    for (int read = 0; read < 64; ++read) {
        lines += decoder.feed(chunk);
        ASSERT_LE(decoder.heldBytes(), limit);
    }
    // The line feed ends the oversized line, and the short line after it shows that decoding has
    // resumed.
    lines += decoder.feed("\n{\"id\":1}\n");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].error, Utf8LineDecoder::lineTooLongText(limit));
    // The kept head is bounded twice, by the line limit and by kRefusedHeadLimit, so the smaller
    // one gives the size.
    EXPECT_EQ(lines[0].refusedBytes.size(), std::min(limit, Utf8LineDecoder::kRefusedHeadLimit));
    EXPECT_EQ(lines[1], text("{\"id\":1}"));
}
