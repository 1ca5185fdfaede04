#include "services/self_test/desktop_stream_probe.h"

#include "core/errors.h"
#include "core/sha256.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace {

const DesktopStreamProbe &streamProbe()
{
    static const DesktopStreamProbe probe = DesktopStreamProbe::forStamp(1'767'225'600'123'456);
    return probe;
}

// A copy with the fields that `edit` sets changed.
PushMessage altered(const PushMessage &message, const std::function<void(PushMessage::Changes &)> &edit)
{
    PushMessage::Changes changes;
    edit(changes);
    return message.copyWith(changes);
}

// The history a cloud that stored every event once, in order, would give.
QList<PushMessage> committedHistory()
{
    const DesktopStreamProbe &probe = streamProbe();
    const DateTime at = DateTime::fromMicrosecondsSinceEpoch(1'767'225'600'000'000, true);
    QList<PushMessage> history;
    for (int i = 0; i < DesktopStreamProbe::kChunkCount; ++i)
        history << altered(probe.chunkEvent(i, at), [i](PushMessage::Changes &c) { c.serverSeq = 10 + i; });
    history << altered(probe.finalEvent(at), [](PushMessage::Changes &c) { c.serverSeq = 200; });
    return history;
}

TEST(DesktopStreamProbeTest, ValuesComeFromTheStamp)
{
    const DesktopStreamProbe &probe = streamProbe();
    EXPECT_EQ(probe.sessionId, "session_stream_smoke_1767225600123456");
    EXPECT_EQ(probe.displayName, "__kelvra_stream_smoke_1767225600123456");
    EXPECT_EQ(probe.turnId, "kelvra_desktop_stream_1767225600123456");
    ASSERT_EQ(probe.chunkTexts.size(), 96);
    ASSERT_EQ(probe.eventIds.size(), 97);

    struct IdCase { qsizetype index; const char *suffix; };
    for (const IdCase &row : {IdCase{0, "_chunk_000"}, IdCase{7, "_chunk_007"}, IdCase{42, "_chunk_042"},
                              IdCase{95, "_chunk_095"}, IdCase{96, "_final"}})
        EXPECT_EQ(probe.eventIds[row.index], probe.turnId + QString::fromLatin1(row.suffix)) << row.index;

    struct TextCase { int index; const char *text; };
    for (const TextCase &row : {TextCase{0, "[0]Kelvra弱网流式校验-0;\n"}, TextCase{10, "[10]Kelvra弱网流式校验-10;\n"},
                                TextCase{11, "[11]Kelvra弱网流式校验-0;\n"}, TextCase{95, "[95]Kelvra弱网流式校验-7;\n"}})
        EXPECT_EQ(probe.chunkTexts[row.index], QString::fromUtf8(row.text)) << row.index;

    EXPECT_EQ(probe.fullText, probe.chunkTexts.join(QString()));
    EXPECT_EQ(probe.fullHash, sha256Hex(probe.fullText.toUtf8()));
    EXPECT_EQ(probe.fullHash.size(), 64);
    EXPECT_EQ(probe.fullHash, probe.fullHash.toLower());
}

TEST(DesktopStreamProbeTest, EventsCarryTheirContractAndSurviveTheirJsonForm)
{
    const DesktopStreamProbe &probe = streamProbe();
    const DateTime at = DateTime::fromMicrosecondsSinceEpoch(1'767'225'600'000'000, true);

    const PushMessage chunk = probe.chunkEvent(3, at);
    EXPECT_EQ(chunk.id, probe.turnId + "_chunk_003");
    EXPECT_EQ(chunk.msgType, "stream");
    EXPECT_EQ(chunk.eventType, "agent_delta");
    EXPECT_EQ(chunk.renderTarget, "hidden");
    EXPECT_EQ(chunk.commandName, "kelvra.stream_stability_probe");
    EXPECT_EQ(chunk.streamId, probe.turnId);
    EXPECT_EQ(chunk.conversationId, probe.turnId);
    EXPECT_EQ(chunk.chunkIndex, 3);
    EXPECT_FALSE(chunk.isFinal);
    EXPECT_EQ(chunk.stage, "delta");
    EXPECT_EQ(chunk.delta, probe.chunkTexts[3]);
    EXPECT_EQ(chunk.metadata.json().dump(),
              Json({{"diagnostic", true},
                    {"turn_id", probe.turnId.toStdString()},
                    {"turn_seq", 3},
                    {"chunk_sha256", sha256Hex(probe.chunkTexts[3].toUtf8()).toStdString()}})
                  .dump());

    const PushMessage last = probe.finalEvent(at);
    EXPECT_EQ(last.id, probe.turnId + "_final");
    EXPECT_EQ(last.msgType, "text");
    EXPECT_EQ(last.eventType, "chat");
    EXPECT_EQ(last.renderTarget, "chat");
    EXPECT_EQ(last.chunkIndex, 96);
    EXPECT_TRUE(last.isFinal);
    EXPECT_EQ(last.stage, "final");
    EXPECT_TRUE(last.delta.isEmpty());
    EXPECT_EQ(json::text(last.metadata.json(), "final_content_sha256"), probe.fullHash);
    EXPECT_TRUE(last.hasValidFinalContentHash());

    // The queue stores the JSON form and the delivery reads it back.
    EXPECT_EQ(PushMessage::fromJson(chunk.toJson()), chunk);
    EXPECT_EQ(PushMessage::fromJson(last.toJson()), last);
}

TEST(DesktopStreamProbeTest, AFaithfulHistoryGivesTheVerification)
{
    const DesktopStreamProbe &probe = streamProbe();
    const DesktopStreamVerification verification = verifyDesktopStreamHistory(
        probe.chunkTexts, probe.eventIds, probe.fullText, probe.fullHash, committedHistory());
    EXPECT_EQ(verification.toJson().dump(), Json({{"committed_events", 97},
                                                  {"stream_chunks", 96},
                                                  {"first_server_seq", 10},
                                                  {"last_server_seq", 200},
                                                  {"unique_event_ids", 97},
                                                  {"content_sha256", probe.fullHash.toStdString()}})
                                                .dump());
}

struct HistoryFaultCase {
    const char *name;
    std::function<void(QList<PushMessage> &)> spoil;
    const char *failure;
};

class DesktopStreamHistoryFaults : public ::testing::TestWithParam<HistoryFaultCase> {};

TEST_P(DesktopStreamHistoryFaults, FailWithTheFirstMismatch)
{
    const DesktopStreamProbe &probe = streamProbe();
    QList<PushMessage> history = committedHistory();
    GetParam().spoil(history);
    try {
        verifyDesktopStreamHistory(probe.chunkTexts, probe.eventIds, probe.fullText, probe.fullHash, history);
        FAIL() << "a spoiled history passed";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QString::fromUtf8(GetParam().failure));
    }
}

// Each spoils one thing of a faithful history.
using HistorySpoil = std::function<void(QList<PushMessage> &)>;

HistorySpoil setInHistory(int index, std::function<void(PushMessage::Changes &)> edit)
{
    return [index, edit](QList<PushMessage> &h) { h[index] = altered(h[index], edit); };
}

HistorySpoil setMetadata(int index, const char *key, Json value)
{
    return [index, key, value](QList<PushMessage> &h) {
        JsonObject metadata = h[index].metadata;
        metadata.set(key, value);
        h[index] = altered(h[index], [&](PushMessage::Changes &c) { c.metadata = metadata; });
    };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopStreamHistoryFaults,
    ::testing::Values(
        HistoryFaultCase{"missingEvent", [](QList<PushMessage> &h) { h.removeAt(40); },
                         "history count mismatch: 96/97"},
        HistoryFaultCase{"duplicateCommit",
                         [](QList<PushMessage> &h) {
                             const qint64 seq = h[41].serverSeq;
                             h[41] = altered(h[40], [seq](PushMessage::Changes &c) { c.serverSeq = seq; });
                         },
                         "duplicate committed event IDs"},
        HistoryFaultCase{"finalBeforeAChunk", [](QList<PushMessage> &h) { h.move(96, 5); },
                         "event order mismatch at index 5"},
        HistoryFaultCase{"chunksSwapped", [](QList<PushMessage> &h) { h.swapItemsAt(12, 13); },
                         "event order mismatch at index 12"},
        HistoryFaultCase{"sequenceStalls", setInHistory(30, [](PushMessage::Changes &c) { c.serverSeq = 38; }),
                         "server sequence is not strictly increasing"},
        HistoryFaultCase{"sequenceMissing", setInHistory(0, [](PushMessage::Changes &c) { c.serverSeq = 0; }),
                         "server sequence is not strictly increasing"},
        HistoryFaultCase{"chunkTextChanged", setInHistory(3, [](PushMessage::Changes &c) { c.content = "x"; }),
                         "stream chunk contract mismatch at index 3"},
        HistoryFaultCase{"deltaLost", setInHistory(9, [](PushMessage::Changes &c) { c.delta = QString(); }),
                         "stream chunk contract mismatch at index 9"},
        HistoryFaultCase{"chunkMarkedFinal", setInHistory(2, [](PushMessage::Changes &c) { c.isFinal = true; }),
                         "stream chunk contract mismatch at index 2"},
        HistoryFaultCase{"turnSeqWrong", setMetadata(4, "turn_seq", 5), "stream chunk contract mismatch at index 4"},
        HistoryFaultCase{"finalHashWrong", setMetadata(96, "final_content_sha256", std::string(64, 'a')),
                         "final snapshot contract mismatch"},
        HistoryFaultCase{"finalContentCut",
                         setInHistory(96, [](PushMessage::Changes &c) { c.content = QStringLiteral("[0]"); }),
                         "final snapshot contract mismatch"},
        HistoryFaultCase{"finalNotFinal", setInHistory(96, [](PushMessage::Changes &c) { c.isFinal = false; }),
                         "final snapshot contract mismatch"}),
    [](const ::testing::TestParamInfo<HistoryFaultCase> &info) { return std::string(info.param.name); });

} // namespace
