/*
 * Plays a language-model service on a FakeCloud, answering the Responses, chat-completions and
 * Messages wire formats with scripted or cue-driven replies. Each handler that mount() registers
 * for these formats picks a FakeModelReply, returns an error as plain JSON, or returns an open
 * stream and schedules a play function to write its events; the latter two formats also answer
 * unstreamed calls with one JSON body. The event structs only build bytes, while Impl holds the
 * script, the reply numbers and the count of slow streams. The three formats share one script
 * position. Stream bodies are written from Qt timers, so the event loop must run for them to
 * leave.
 */
#include "devcloud/fake_model_server.h"

#include "devcloud/event_wait.h"
#include "devcloud/model_cues.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Appended to each prefix both when the handlers are mounted and when recorded requests are looked
// up, so the two uses stay in step.
const QString kResponsesRoute = QStringLiteral("/responses");
const QString kChatCompletionsRoute = QStringLiteral("/chat/completions");
const QString kMessagesRoute = QStringLiteral("/messages");
const QString kCountTokensRoute = QStringLiteral("/messages/count_tokens");

// Takes the event name from the data's own "type" field, so the two cannot differ; data without a
// "type" makes at() throw. dump() without an indent gives a single line, so one "data:" field
// holds it all, and the blank line ends the event.
QByteArray sseEvent(const Json &data)
{
    return "event: " + QByteArray::fromStdString(data.at("type").get<std::string>()) + "\ndata: "
           + QByteArray::fromStdString(data.dump()) + "\n\n";
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

// The events of one streamed response, named by its number.
struct ResponseEvents {
    // Set from a counter that is raised before use, so the first response is resp_1 with the
    // message msg_1.
    int number = 0;

    std::string responseId() const { return "resp_" + std::to_string(number); }
    std::string messageId() const { return "msg_" + std::to_string(number); }

    // The response object that both the first and the last event carry. Token usage is added only
    // for the "completed" status; its total must stay the sum of the other two, 12 + 5 = 17.
    Json response(const char *status, Json output) const
    {
        Json value = {{"id", responseId()},
                      {"object", "response"},
                      {"created_at", 1700000000},
                      {"status", status},
                      {"model", "fake-model"},
                      {"output", std::move(output)}};
        // The string_view makes this a comparison of the characters; two plain char pointers would
        // compare addresses.
        if (std::string_view(status) == "completed") {
            value["usage"] = {{"input_tokens", 12},
                              {"input_tokens_details", {{"cached_tokens", 0}}},
                              {"output_tokens", 5},
                              {"output_tokens_details", {{"reasoning_tokens", 0}}},
                              {"total_tokens", 17}};
        }
        return value;
    }

    QByteArray created() const
    {
        return sseEvent({{"type", "response.created"}, {"response", response("in_progress", Json::array())}});
    }

    // The closing event repeats the whole output, so a client can take the result from here
    // without adding up the deltas.
    QByteArray completed(Json output) const
    {
        return sseEvent({{"type", "response.completed"}, {"response", response("completed", std::move(output))}});
    }

    Json textPart(const std::string &text) const
    {
        return {{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}};
    }

    // The id depends only on the number, so the item named when the message starts, in its deltas
    // and at its end is the same one.
    Json message(const char *status, Json content) const
    {
        return {{"id", messageId()}, {"type", "message"}, {"status", status}, {"role", "assistant"},
                {"content", std::move(content)}};
    }

    // Announces the output item with no content, then its text part with empty text. The deltas
    // name this item and content index 0, so these two events have to go out before the first
    // delta.
    QByteArray messageStart() const
    {
        return sseEvent({{"type", "response.output_item.added"},
                         {"output_index", 0},
                         {"item", message("in_progress", Json::array())}})
               + sseEvent({{"type", "response.content_part.added"},
                           {"item_id", messageId()},
                           {"output_index", 0},
                           {"content_index", 0},
                           {"part", textPart("")}});
    }

    QByteArray delta(const QString &piece) const
    {
        return sseEvent({{"type", "response.output_text.delta"},
                         {"item_id", messageId()},
                         {"output_index", 0},
                         {"content_index", 0},
                         {"delta", utf8(piece)}});
    }

    // From the end of the text to the end of the response.
    QByteArray messageEnd(const QString &text) const
    {
        // Built once and sent twice, in the item's own done event and in the completed response,
        // so that both show the same message.
        const Json item = message("completed", Json::array({textPart(utf8(text))}));
        return sseEvent({{"type", "response.output_text.done"},
                         {"item_id", messageId()},
                         {"output_index", 0},
                         {"content_index", 0},
                         {"text", utf8(text)}})
               + sseEvent({{"type", "response.content_part.done"},
                           {"item_id", messageId()},
                           {"output_index", 0},
                           {"content_index", 0},
                           {"part", textPart(utf8(text))}})
               + sseEvent({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}})
               + completed(Json::array({item}));
    }

    // A whole tool-call response after created(): the item is added with empty arguments, then
    // sent again as completed with the full arguments. No argument deltas are sent, so a client
    // has to read them from the finished item.
    QByteArray functionCall(const FakeModelReply &reply) const
    {
        // The item's own id; the call_id below is a separate value, taken from the reply, which a
        // client quotes when it returns the tool's result.
        const std::string itemId = "fc_" + std::to_string(number);
        Json item = {{"id", itemId},
                     {"type", "function_call"},
                     {"status", "in_progress"},
                     {"call_id", utf8(reply.callId)},
                     {"name", utf8(reply.toolName)},
                     {"arguments", ""}};
        QByteArray events = sseEvent({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}});
        item["status"] = "completed";
        // The arguments go in as a string, not as parsed JSON, so dump() escapes them: {"a":1}
        // travels as "{\"a\":1}". They are not checked, so a reply can carry arguments that are
        // not valid JSON.
        item["arguments"] = reply.toolArguments.toStdString();
        events += sseEvent({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
        return events + completed(Json::array({item}));
    }
};


// The events of one streamed Anthropic message, named by its number.
struct MessageEvents {
    int number = 0;

    static QByteArray event(const Json &data)
    {
        return sseEvent(data);
    }

    // Opens the message with empty content and a null stop_reason; the reason follows in end().
    // The output count of 1 is provisional, and end() reports the final 5.
    QByteArray start() const
    {
        const Json message = {{"id", "msg_" + std::to_string(number)},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"model", "fake-model"},
                              {"content", Json::array()},
                              {"stop_reason", nullptr},
                              {"stop_sequence", nullptr},
                              {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}};
        return event({{"type", "message_start"}, {"message", message}});
    }

    // Opens content block 0, which the text deltas refer to and end() closes. A tool call opens
    // block 0 through toolUse() instead, so a stream uses one or the other.
    QByteArray textStart() const
    {
        return event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    }

    QByteArray textDelta(const QString &piece) const
    {
        return event({{"type", "content_block_delta"},
                      {"index", 0},
                      {"delta", {{"type", "text_delta"}, {"text", utf8(piece)}}}});
    }

    // The block starts with an empty input object, and the arguments follow as one
    // input_json_delta holding their whole text. Block 0 is left open here; end() closes it.
    QByteArray toolUse(const FakeModelReply &reply) const
    {
        const Json block = {{"type", "tool_use"}, {"id", utf8(reply.callId)}, {"name", utf8(reply.toolName)},
                            {"input", Json::object()}};
        return event({{"type", "content_block_start"}, {"index", 0}, {"content_block", block}})
               + event({{"type", "content_block_delta"},
                        {"index", 0},
                        {"delta", {{"type", "input_json_delta"}, {"partial_json", reply.toolArguments.toStdString()}}}});
    }

    // Closes block 0, reports the stop reason and final usage, then ends the message. It relies on
    // textStart() or toolUse() having opened the block.
    QByteArray end(const char *stopReason) const
    {
        return event({{"type", "content_block_stop"}, {"index", 0}})
               + event({{"type", "message_delta"},
                        {"delta", {{"type", "message_delta"}, {"stop_reason", stopReason}, {"stop_sequence", nullptr}}},
                        {"usage", {{"output_tokens", 5}}}})
               + event({{"type", "message_stop"}});
    }

    // The whole message, for a call that does not stream.
    Json whole(const QString &text) const
    {
        return {{"id", "msg_" + std::to_string(number)},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "fake-model"},
                {"content", Json::array({{{"type", "text"}, {"text", utf8(text)}}})},
                {"stop_reason", "end_turn"},
                {"stop_sequence", nullptr},
                {"usage", {{"input_tokens", 12}, {"output_tokens", 5}}}};
    }
};

// The chunks of one streamed chat completion, named by its number.
struct ChatCompletionEvents {
    int number = 0;

    std::string id() const { return "chatcmpl-" + std::to_string(number); }

    // Chat-completion events have only a "data:" field and no event name, so this does not go
    // through sseEvent(), which would need a "type" in the data.
    static QByteArray event(const Json &data)
    {
        return "data: " + QByteArray::fromStdString(data.dump()) + "\n\n";
    }

    // One chunk with a single choice. finish_reason is null until end() passes one, which is how a
    // client tells a piece from the finish.
    QByteArray chunk(Json delta, Json finishReason = nullptr) const
    {
        Json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finishReason)}};
        return event({{"id", id()},
                      {"object", "chat.completion.chunk"},
                      {"created", 1700000000},
                      {"model", "fake-model"},
                      {"choices", Json::array({std::move(choice)})}});
    }

    // The role is sent once, here, with empty content; the later chunks carry only what they add.
    QByteArray start() const { return chunk({{"role", "assistant"}, {"content", ""}}); }

    QByteArray textDelta(const QString &piece) const { return chunk({{"content", utf8(piece)}}); }

    // Sends the id, the name and the complete arguments in one chunk, so a client has nothing to
    // join. The index of 0 places the call in the message's list of tool calls.
    QByteArray toolCall(const FakeModelReply &reply) const
    {
        const Json call = {{"index", 0},
                           {"id", utf8(reply.callId)},
                           {"type", "function"},
                           {"function", {{"name", utf8(reply.toolName)}, {"arguments", reply.toolArguments.toStdString()}}}};
        return chunk({{"tool_calls", Json::array({call})}});
    }

    // The finishing chunk with the usage, and the stream's end marker.
    QByteArray end(const char *finishReason) const
    {
        QByteArray last = chunk(Json::object(), finishReason);
        // The usage travels in a chunk of its own whose choices are empty, after the chunk with
        // the finish reason, so a client must not expect a choice in every chunk.
        last += event({{"id", id()},
                       {"object", "chat.completion.chunk"},
                       {"created", 1700000000},
                       {"model", "fake-model"},
                       {"choices", Json::array()},
                       {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}}}});
        return last + "data: [DONE]\n\n";
    }

    // The whole completion, for a call that does not stream.
    Json whole(const FakeModelReply &reply) const
    {
        // Starts as a text answer. For a tool call the content becomes null and the finish reason
        // changes with it, so that message and reason agree.
        Json message = {{"role", "assistant"}, {"content", utf8(reply.joinedText())}};
        const char *finish = "stop";
        if (reply.kind == FakeModelReply::Kind::toolCall) {
            message["content"] = nullptr;
            message["tool_calls"] = Json::array({{{"id", utf8(reply.callId)},
                                                  {"type", "function"},
                                                  {"function",
                                                   {{"name", utf8(reply.toolName)},
                                                    {"arguments", reply.toolArguments.toStdString()}}}}});
            finish = "tool_calls";
        }
        return {{"id", id()},
                {"object", "chat.completion"},
                {"created", 1700000000},
                {"model", "fake-model"},
                {"choices", Json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
                {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 5}, {"total_tokens", 17}}}};
    }
};

// Whether an Anthropic or a chat-completions call is the agent's own loop,
// which carries its tools; the agent's side calls (titles, checks) carry
// none.
bool isAgentLoopCall(const FakeRequest &request)
{
    // A body that is not JSON, or not an object, counts as a side call, and so does an empty
    // "tools" array: {"tools":[]} gives false.
    const std::optional<Json> body = json::parse(request.body);
    if (!body || !body->is_object())
        return false;
    const auto tools = body->find("tools");
    return tools != body->end() && tools->is_array() && !tools->empty();
}

// A call without "stream" is not streamed, and neither is one whose body is not a JSON object.
bool isStreamedCall(const FakeRequest &request)
{
    const std::optional<Json> body = json::parse(request.body);
    return body && body->is_object() && body->value("stream", false) == true;
}

} // namespace

// One entry per piece to send. The kind is left at its default, as is the interval, since these
// pieces are written without waiting.
FakeModelReply FakeModelReply::text(QStringList deltas)
{
    FakeModelReply reply;
    reply.deltas = std::move(deltas);
    return reply;
}

FakeModelReply FakeModelReply::toolCall(QString name, QByteArray arguments, QString callId)
{
    FakeModelReply reply;
    reply.kind = Kind::toolCall;
    reply.toolName = std::move(name);
    reply.toolArguments = std::move(arguments);
    reply.callId = std::move(callId);
    return reply;
}

FakeModelReply FakeModelReply::error(int status, QByteArray body)
{
    FakeModelReply reply;
    reply.kind = Kind::error;
    reply.status = status;
    // An empty body is replaced by a ready-made error object, so a caller that cares only about
    // the status still sends JSON. Any other body is sent as given.
    reply.errorBody = body.isEmpty()
                          ? QByteArray(R"({"error":{"message":"The fake model failed.","type":"server_error","code":"server_error"}})")
                          : std::move(body);
    return reply;
}

// Like text(), but a timer sends one piece per interval, which leaves time for a test to act while
// the answer is still under way.
FakeModelReply FakeModelReply::slowText(QStringList deltas, std::chrono::milliseconds interval)
{
    FakeModelReply reply;
    reply.kind = Kind::slowText;
    reply.deltas = std::move(deltas);
    reply.interval = interval;
    return reply;
}

struct FakeModelServer::Impl {
    Impl(std::unique_ptr<FakeCloud> own, FakeCloud &server, QStringList mountedAt)
        : owned(std::move(own))
        , cloud(server)
        , prefixes(std::move(mountedAt))
    {
    }

    // Null when the cloud belongs to the caller. Members are destroyed in reverse order, so
    // declaring this before the context makes the timers, whose slots write to streams, go before
    // the cloud they write to.
    std::unique_ptr<FakeCloud> owned;
    // The cloud in use, owned or not. A caller's cloud is held only by this reference, so it must
    // outlive this object.
    FakeCloud &cloud;
    QStringList prefixes;
    // Owns the timers of the streams, which end with the server.
    QObject context;
    QList<FakeModelReply> replies;
    // Counts the replies taken since script() and runs on past the end of the list; nextReply()
    // limits it to the last entry.
    int next = 0;
    // Each format numbers its own replies, so resp_1 and chatcmpl-1 can both occur. A new script
    // does not reset these counters, so ids are not reused during the server's life.
    int responses = 0;
    int completions = 0;
    int messages = 0;
    // Slow streams whose timer is still running: raised when the timer is made, lowered once by
    // its last tick. isStreaming() reads it.
    int slowStreams = 0;

    // Collects prefix by prefix, so with several prefixes the result is grouped by prefix and not
    // in order of arrival. It reads the cloud's recording, so requests that were cleared or not
    // recorded are missing.
    QList<FakeRequest> requestsOf(const QString &route) const
    {
        QList<FakeRequest> found;
        for (const QString &prefix : prefixes)
            found += cloud.requests("POST", prefix + route);
        return found;
    }

    FakeResponse answerChatCompletion(const FakeRequest &request)
    {
        // As with Messages: the agent's side calls (a session's title) take
        // no scripted reply.
        const FakeModelReply reply = isAgentLoopCall(request) ? nextReply(request, model_cues::WireApi::chatCompletions)
                                                              : FakeModelReply::text({QStringLiteral("ok")});
        if (reply.kind == FakeModelReply::Kind::error)
            return FakeResponse::json(reply.status, reply.errorBody);
        // Raised only after the error check, so a failed call uses up no number here; a side call
        // does.
        const ChatCompletionEvents events{++completions};
        if (!isStreamedCall(request))
            return FakeResponse::json(200, QByteArray::fromStdString(events.whole(reply).dump()));
        // The stream for this answer does not exist yet, so the present count is the index it will
        // get: with two streams started, 2. The zero timer waits until this handler has returned
        // and the stream is open. The lambda copies the events and the reply because the locals
        // are gone by then.
        const int streamIndex = cloud.streamCount();
        QTimer::singleShot(0, &context, [this, streamIndex, events, reply] {
            playCompletion(cloud.stream(streamIndex), events, reply);
        });
        FakeResponse response = FakeResponse::streamed(200);
        response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
        return response;
    }

    // Writes the opening chunk, then the body for the reply's kind. Error replies do not get here,
    // since answerChatCompletion() returns them as plain JSON.
    void playCompletion(FakeStream stream, const ChatCompletionEvents &events, const FakeModelReply &reply)
    {
        stream.write(events.start());
        if (reply.kind == FakeModelReply::Kind::toolCall) {
            stream.write(events.toolCall(reply));
            stream.write(events.end("tool_calls"));
            stream.finish();
            return;
        }
        // Plain text goes out in one pass, one write per piece, and needs no timer.
        if (reply.kind != FakeModelReply::Kind::slowText) {
            for (const QString &piece : reply.deltas)
                stream.write(events.textDelta(piece));
            stream.write(events.end("stop"));
            stream.finish();
            return;
        }
        ++slowStreams;
        auto *timer = new QTimer(&context);
        timer->setInterval(reply.interval);
        auto sent = std::make_shared<qsizetype>(0);
        // Sends one piece per tick, the first after a full interval, and finishes on the tick
        // after the last piece: two pieces take three ticks. If the client has gone, the next tick
        // skips the writing but still lowers the count and drops the timer. The slot is mutable
        // because writing needs a non-const stream, and the position is shared so that it survives
        // between ticks.
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, stream, events, reply, sent]() mutable {
            if (stream.isOpen() && *sent < reply.deltas.size()) {
                stream.write(events.textDelta(reply.deltas[(*sent)++]));
                return;
            }
            if (stream.isOpen()) {
                stream.write(events.end("stop"));
                stream.finish();
            }
            --slowStreams;
            timer->stop();
            // deleteLater() because this slot belongs to the timer, which must not be deleted
            // while its own signal is being delivered.
            timer->deleteLater();
        });
        timer->start();
    }

    // Without a script, the cues of the user's latest message.
    FakeModelReply nextReply(const FakeRequest &request, std::optional<model_cues::WireApi> api)
    {
        if (replies.isEmpty()) {
            if (!api)
                return FakeModelReply::text({QStringLiteral("Hello from the fake model.")});
            const std::optional<Json> body = json::parse(request.body);
            return model_cues::cueReply(model_cues::readModelExchange(*api, body.value_or(Json::object())));
        }
        // Replies are taken in order and the last one repeats: a script of three gives indexes 0,
        // 1, 2, 2, 2. The list is not empty here, so size() - 1 is a valid index.
        const qsizetype index = std::min<qsizetype>(next++, replies.size() - 1);
        return replies[index];
    }

    FakeResponse answer(const FakeRequest &request)
    {
        // Unlike the other two formats, every call here takes a reply from the script, with or
        // without tools, and the answer is streamed without looking at the request's "stream"
        // field.
        const FakeModelReply reply = nextReply(request, model_cues::WireApi::responses);
        if (reply.kind == FakeModelReply::Kind::error)
            return FakeResponse::json(reply.status, reply.errorBody);
        // The fake cloud opens the stream right after this returns.
        const int streamIndex = cloud.streamCount();
        const ResponseEvents events{++responses};
        QTimer::singleShot(0, &context, [this, streamIndex, events, reply] {
            play(cloud.stream(streamIndex), events, reply);
        });
        FakeResponse response = FakeResponse::streamed(200);
        response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
        return response;
    }

    // Side calls get a fixed "ok" and leave the script where it is. Agent calls pass no wire
    // format to nextReply(), so without a script they get its fixed greeting and the cues are not
    // read.
    FakeResponse answerMessages(const FakeRequest &request)
    {
        const bool loop = isAgentLoopCall(request);
        const FakeModelReply reply = loop ? nextReply(request, std::nullopt) : FakeModelReply::text({QStringLiteral("ok")});
        // Numbered before the error check, so here a failed call uses up a number too: an error on
        // the first call makes the next message msg_2.
        const MessageEvents events{++messages};
        if (reply.kind == FakeModelReply::Kind::error)
            return FakeResponse::json(reply.status, reply.errorBody);
        if (!isStreamedCall(request))
            return FakeResponse::json(200, QByteArray::fromStdString(events.whole(reply.joinedText()).dump()));
        const int streamIndex = cloud.streamCount();
        QTimer::singleShot(0, &context, [this, streamIndex, events, reply] {
            playMessage(cloud.stream(streamIndex), events, reply);
        });
        FakeResponse response = FakeResponse::streamed(200);
        response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
        return response;
    }

    // Follows the order message start, block start, deltas, end. The tool branch leaves before
    // textStart() because toolUse() opens block 0 itself.
    void playMessage(FakeStream stream, const MessageEvents &events, const FakeModelReply &reply)
    {
        stream.write(events.start());
        if (reply.kind == FakeModelReply::Kind::toolCall) {
            stream.write(events.toolUse(reply));
            stream.write(events.end("tool_use"));
            stream.finish();
            return;
        }
        stream.write(events.textStart());
        if (reply.kind != FakeModelReply::Kind::slowText) {
            for (const QString &piece : reply.deltas)
                stream.write(events.textDelta(piece));
            stream.write(events.end("end_turn"));
            stream.finish();
            return;
        }
        ++slowStreams;
        auto *timer = new QTimer(&context);
        timer->setInterval(reply.interval);
        auto sent = std::make_shared<qsizetype>(0);
        // Same pacing as in playCompletion(): a piece per tick, then a last tick that closes the
        // block and the message, or only tidies up when the client has gone.
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, stream, events, reply, sent]() mutable {
            if (stream.isOpen() && *sent < reply.deltas.size()) {
                stream.write(events.textDelta(reply.deltas[(*sent)++]));
                return;
            }
            if (stream.isOpen()) {
                stream.write(events.end("end_turn"));
                stream.finish();
            }
            --slowStreams;
            timer->stop();
            timer->deleteLater();
        });
        timer->start();
    }

    // Writes the response for its kind after the created event. The slow case returns with the
    // stream still open and leaves the ending to the timer of playSlowly().
    void play(FakeStream stream, const ResponseEvents &events, const FakeModelReply &reply)
    {
        stream.write(events.created());
        switch (reply.kind) {
        case FakeModelReply::Kind::text:
            stream.write(events.messageStart());
            // One write per delta, so that they travel as separate pieces.
            for (const QString &piece : reply.deltas)
                stream.write(events.delta(piece));
            stream.write(events.messageEnd(reply.joinedText()));
            stream.finish();
            return;
        case FakeModelReply::Kind::toolCall:
            stream.write(events.functionCall(reply));
            stream.finish();
            return;
        case FakeModelReply::Kind::slowText:
            stream.write(events.messageStart());
            playSlowly(stream, events, reply);
            return;
        // Not reached from answer(), which returns errors before it schedules a stream; the case
        // keeps the switch complete.
        case FakeModelReply::Kind::error:
            return;
        }
    }

    // Expects messageStart() to have been written already, and sends the deltas and the end of the
    // message.
    void playSlowly(FakeStream stream, const ResponseEvents &events, const FakeModelReply &reply)
    {
        ++slowStreams;
        auto *timer = new QTimer(&context);
        timer->setInterval(reply.interval);
        auto sent = std::make_shared<qsizetype>(0);
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, stream, events, reply, sent]() mutable {
            const bool more = stream.isOpen() && *sent < reply.deltas.size();
            if (more) {
                stream.write(events.delta(reply.deltas[(*sent)++]));
                return;
            }
            if (stream.isOpen()) {
                // The closing events repeat the full text, which equals the joined deltas because
                // this branch is reached on an open stream only after the last piece.
                stream.write(events.messageEnd(reply.joinedText()));
                stream.finish();
            }
            --slowStreams;
            timer->stop();
            timer->deleteLater();
        });
        timer->start();
    }
};

FakeModelServer::FakeModelServer()
{
    auto own = std::make_unique<FakeCloud>();
    // Taken before the pointer is moved; the cloud itself stays where it is on the heap, so the
    // reference remains good inside Impl.
    FakeCloud &server = *own;
    d = std::make_unique<Impl>(std::move(own), server, QStringList{QStringLiteral("/v1")});
    mount();
}

FakeModelServer::FakeModelServer(FakeCloud &cloud, const QStringList &prefixes)
    : d(std::make_unique<Impl>(nullptr, cloud, prefixes))
{
    mount();
}

// Needs d to be set, so both constructors call it last. The cloud lets the latest script for a
// route win, so on a shared cloud this replaces earlier answers for the same paths.
void FakeModelServer::mount()
{
    for (const QString &prefix : std::as_const(d->prefixes)) {
        // The handlers hold the Impl by plain pointer, so it must exist whenever the cloud can
        // call them.
        d->cloud.onRequest("POST", prefix + kResponsesRoute, [impl = d.get()](const FakeRequest &request) { return impl->answer(request); });
        d->cloud.onRequest("POST", prefix + kChatCompletionsRoute,
                           [impl = d.get()](const FakeRequest &request) { return impl->answerChatCompletion(request); });
        d->cloud.onRequest("POST", prefix + kMessagesRoute,
                           [impl = d.get()](const FakeRequest &request) { return impl->answerMessages(request); });
        // A fixed count that matches the input_tokens of the messages and takes no reply from the
        // script.
        d->cloud.onRequest("POST", prefix + kCountTokensRoute,
                           [](const FakeRequest &) { return FakeResponse::json(200, R"({"input_tokens":12})"); });
        // The models it lists, as an OpenAI-compatible endpoint does.
        d->cloud.onRequest("GET", prefix + QStringLiteral("/models"), [](const FakeRequest &) {
            return FakeResponse::json(200, R"({"object":"list","data":[{"id":"fake-model","object":"model"},)"
                                           R"({"id":"fake-model-large","object":"model"}]})");
        });
    }
}

FakeModelServer::~FakeModelServer() = default;

QString FakeModelServer::url() const
{
    return d->cloud.url();
}

quint16 FakeModelServer::port() const
{
    return d->cloud.port();
}

// Replaces the script and starts again at its first reply. An empty list goes back to the
// unscripted answers of nextReply().
void FakeModelServer::script(QList<FakeModelReply> replies)
{
    d->replies = std::move(replies);
    d->next = 0;
}

QList<FakeRequest> FakeModelServer::requests() const
{
    QList<FakeRequest> found;
    for (const FakeRequest &request : d->cloud.requests()) {
        for (const QString &prefix : std::as_const(d->prefixes)) {
            // The added slash keeps "/v1" from matching "/v10/models". Any path below a prefix
            // counts, including the model list and paths without a handler.
            if (request.path.startsWith(QByteArray(prefix.toUtf8() + '/'))) {
                found.push_back(request);
                // One match is enough; without this, a request under two overlapping prefixes such
                // as "/a" and "/a/b" would be listed twice.
                break;
            }
        }
    }
    return found;
}

QList<FakeRequest> FakeModelServer::responsesRequests() const
{
    return d->requestsOf(kResponsesRoute);
}

// Includes the side calls without tools, unlike messagesRequests(), so the size can exceed the
// number of scripted replies taken.
QList<FakeRequest> FakeModelServer::chatCompletionsRequests() const
{
    return d->requestsOf(kChatCompletionsRoute);
}

// The count is the total recorded so far, not the number that arrive during the wait: after two
// earlier requests, waiting for the next one takes a count of 3.
bool FakeModelServer::waitForResponsesRequests(int count, std::chrono::milliseconds watchdog)
{
    return waitUntil([&] { return responsesRequests().size() >= count; }, watchdog);
}

// Leaves out the calls that answerMessages() meets with the fixed "ok", using the same test, so
// what remains are the calls that went to nextReply().
QList<FakeRequest> FakeModelServer::messagesRequests() const
{
    QList<FakeRequest> loop;
    for (const FakeRequest &request : d->requestsOf(kMessagesRoute)) {
        if (isAgentLoopCall(request))
            loop.append(request);
    }
    return loop;
}

bool FakeModelServer::waitForMessagesRequests(int count, std::chrono::milliseconds watchdog)
{
    return waitUntil([&] { return messagesRequests().size() >= count; }, watchdog);
}

// Covers slow text only, since other replies are written in one pass. It turns true when the play
// function runs, shortly after the handler returned, and stays true after the last piece until the
// tick that ends the stream.
bool FakeModelServer::isStreaming() const
{
    return d->slowStreams > 0;
}
