// Bytes from an agent's standard output: the line decoder splits and decodes
// them (also with a small line limit), each line is read and classified as a
// message of a dialect, a line that cannot be read is scanned for its
// envelope, and what the kernels take further apart is read too (the error
// objects of failed requests, notifications through the Codex kernel's
// translation with a turn table that keeps its state from line to line, as
// the kernel adapter applies it, and ACP session updates).
//
// Input: one byte of dialect switches, one byte that places a read boundary,
// then the stream.

#include "fuzz_support.h"

#include "agent_kernel/codex/codex_notification_translation.h"
#include "agent_kernel/codex/codex_rpc_exception.h"
#include "agent_kernel/acp/acp_session_update.h"
#include "agent_kernel/codex/codex_turn_table.h"
#include "agent_kernel/jsonrpc/json_rpc_envelope_scan.h"
#include "agent_kernel/jsonrpc/json_rpc_incoming.h"
#include "core/date_time.h"
#include "core/utf8_line_decoder.h"

#include <nlohmann/json.hpp>

namespace {

JsonRpcDialect dialectOf(uint8_t switches)
{
    JsonRpcDialect dialect;
    dialect.method = (switches & 1) ? JsonRpcDialect::MethodRule::nonEmptyTextForm : JsonRpcDialect::MethodRule::string;
    dialect.nullIdIsNotification = (switches & 2) != 0;
    dialect.dropsResponseWithoutOutcome = (switches & 4) != 0;
    dialect.onlyErrorObjectsFail = (switches & 8) != 0;
    dialect.idMatch = (switches & 16) ? JsonRpcDialect::IdMatch::decimalText : JsonRpcDialect::IdMatch::integerOrText;
    return dialect;
}

// Small enough that the fuzzer's lines pass it.
constexpr qsizetype kFuzzLineLimit = 64;

QList<Utf8LineDecoder::Line> decodeInTwoReads(const QByteArray &stream, qsizetype boundary, qsizetype limit = 0)
{
    Utf8LineDecoder decoder(limit);
    QList<Utf8LineDecoder::Line> lines = decoder.feed(stream.left(boundary));
    lines += decoder.feed(stream.mid(boundary));
    lines += decoder.finish();
    return lines;
}

void takeApart(JsonRpcIncoming &incoming, CodexTurnTable &table, const DateTime &now)
{
    switch (incoming.kind) {
    case JsonRpcIncoming::Kind::skipped:
    case JsonRpcIncoming::Kind::serverRequest:
        return;
    case JsonRpcIncoming::Kind::invalid:
        // The reason is all the diagnostic line says about the message.
        fuzzCheck(!incoming.reason.isEmpty(), "an invalid line has a reason");
        return;
    case JsonRpcIncoming::Kind::response:
        if (incoming.isError)
            (void)CodexRpcException::fromErrorObject(incoming.value.json()).message();
        return;
    case JsonRpcIncoming::Kind::notification: {
        const AcpSessionUpdate update = AcpSessionUpdate::fromParams(incoming.params.json());
        fuzzCheck(update == AcpSessionUpdate::fromParams(incoming.params.json()), "an update reads the same twice");
        (void)update.planText(true);
        const CodexNotificationEffects effects =
            codex_translation::notificationEffects(incoming.method, incoming.params, table);
        table.apply(effects.changes, now);
        if (effects.turnCompleted)
            (void)table.receiveCompletion(incoming.params);
        return;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const JsonRpcDialect dialect = dialectOf(data[0]);
    const QByteArray stream = fuzzBytes(data + 2, size - 2);

    const QList<Utf8LineDecoder::Line> lines = decodeInTwoReads(stream, stream.size());
    fuzzCheck(lines == decodeInTwoReads(stream, data[1] % (stream.size() + 1)),
              "the lines do not depend on where a read ends");
    const QList<Utf8LineDecoder::Line> limited = decodeInTwoReads(stream, stream.size(), kFuzzLineLimit);
    fuzzCheck(limited == decodeInTwoReads(stream, data[1] % (stream.size() + 1), kFuzzLineLimit),
              "the lines under a limit do not depend on where a read ends");
    for (const Utf8LineDecoder::Line &line : limited) {
        fuzzCheck(line.text.size() <= kFuzzLineLimit, "no line passes the limit");
        if (line.error)
            (void)JsonRpcEnvelopeScan::of(line.refusedBytes);
    }

    const DateTime now = DateTime::fromMicrosecondsSinceEpoch(1'767'225'600'000'000, true);
    // A session on a thread with a turn under way, so that the translation
    // finds a session and a turn for the ids the lines name.
    CodexTurnTable table;
    table.bindThread(QStringLiteral("thread-1"), QStringLiteral("session-1"));
    const auto logical = std::make_shared<CodexLogicalTurnState>();
    logical->sessionId = QStringLiteral("session-1");
    logical->threadId = QStringLiteral("thread-1");
    table.beginLogicalTurn(logical);
    (void)table.acceptPhysicalTurn(logical, QStringLiteral("turn-1"), now);
    for (const Utf8LineDecoder::Line &line : lines) {
        if (line.error) {
            (void)JsonRpcEnvelopeScan::of(line.refusedBytes);
            continue;
        }
        JsonRpcIncoming incoming = JsonRpcIncoming::read(line.text, dialect);
        if (incoming.kind == JsonRpcIncoming::Kind::invalid)
            (void)JsonRpcEnvelopeScan::of(line.text.toUtf8());
        takeApart(incoming, table, now);
    }
    return 0;
}
