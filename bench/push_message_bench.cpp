// A stream chunk read into a PushMessage and written back as text, against a
// bare parse and dump of the same text by the JSON library alone.

#include "bench_timer.h"

#include "core/json.h"
#include "core/virtual_clock.h"
#include "models/push_message.h"

#include <nlohmann/json.hpp>

#include <cstdio>

// Times three pairs over one fixed chunk: the round trip, then its reading half and its writing
// half, so that a change in the first figure can be traced to one side. In each pair the
// PushMessage path comes first and the bare library second, and both hand their result to keep.
int main()
{
    // The pieces join into one JSON object. In a raw literal \n and \" stay as two characters
    // each, so they are JSON escapes that the parser must decode and the dump must write again.
    const QByteArray chunk = R"({"msg_type":"stream","stream_id":"st_7f3a9c","session_id":"s_9f2c41d0a7",)"
                             R"("conversation_id":"c_5e1b77","sender":"pc","event_type":"chat","render_target":"chat",)"
                             R"("delta":"the next few words of the answer, with 一些中文 and a \"quote\"\n",)"
                             R"("chunk_index":57,"is_final":false,"created_at":"2024-05-06T07:08:09.123456Z",)"
                             R"("opencode_message_id":"msg_01HZX","part_id":"prt_01HZY","server_seq":1201,)"
                             R"("metadata":{"kernel_type":"codex","model":"large-2","reasoning_effort":"high"}})";
    const VirtualClock clock;
    // With exceptions off, malformed text would give a discarded value instead of throwing.
    const auto bareParse = [&] { return Json::parse(chunk.cbegin(), chunk.cend(), nullptr, false); };
    std::printf("stream chunk: %lld bytes\n", static_cast<long long>(chunk.size()));

    printFigures("parse, read, write, dump", "bare parse + dump",
                 compare(
                     [&] {
                         const std::optional<Json> value = json::parse(chunk);
                         keep(json::dump(PushMessage::fromJson(*value, clock).toJson()));
                     },
                     [&] { keep(bareParse().dump()); }));
    printFigures("parse + fromJson", "bare parse",
                 compare(
                     [&] {
                         const std::optional<Json> value = json::parse(chunk);
                         keep(PushMessage::fromJson(*value, clock));
                     },
                     [&] { keep(bareParse()); }));
    // Built once, outside the timed lambdas, so the last pair measures writing alone. The optional
    // is dereferenced directly, so the chunk must stay valid JSON.
    const PushMessage message = PushMessage::fromJson(*json::parse(chunk), clock);
    const Json parsed = bareParse();
    printFigures("toJson + dump", "bare dump",
                 compare([&] { keep(json::dump(message.toJson())); }, [&] { keep(parsed.dump()); }));
    return 0;
}
