#pragma once

#include "devcloud/fake_cloud.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <memory>

// One scripted answer of the fake model server to one model call.
struct FakeModelReply {
    enum class Kind {
        text,     // the text, streamed as the given deltas
        toolCall, // one function call, streamed whole
        error,    // an HTTP error status with a JSON body, no stream
        slowText, // the deltas one per interval, for interrupts mid-turn
    };

    Kind kind = Kind::text;
    QStringList deltas;
    QString toolName;
    // The function call's arguments: a JSON object in its text form, sent
    // as given.
    QByteArray toolArguments;
    QString callId;
    int status = 200;
    QByteArray errorBody;
    std::chrono::milliseconds interval{0};

    static FakeModelReply text(QStringList deltas);
    static FakeModelReply toolCall(QString name, QByteArray arguments, QString callId = QStringLiteral("call_1"));
    // The body defaults to an error object in the Responses API's shape.
    static FakeModelReply error(int status, QByteArray body = {});
    static FakeModelReply slowText(QStringList deltas, std::chrono::milliseconds interval);
    // The whole text the deltas make.
    QString joinedText() const { return deltas.join(QString()); }
};

// A model provider on 127.0.0.1 for real agent programs: the OpenAI
// Responses API ("POST /v1/responses"), Chat Completions ("POST
// /v1/chat/completions") and the Anthropic Messages API ("POST
// /v1/messages", with "/v1/messages/count_tokens"), answered with
// server-sent events (a call without "stream" gets the whole answer). Each
// model call takes the next scripted reply; the last one repeats. Of the
// Messages and Chat Completions calls only the agent's own loop, which
// carries tools, takes a reply; its side calls (titles, checks) get the text
// "ok". Every request is recorded, whatever its route.
class FakeModelServer {
public:
    // On a server of its own, under "/v1".
    FakeModelServer();
    // On another server (the development cloud's model gateway), under each
    // of the prefixes ("/api/llm/v1", ...); `cloud` must outlive it.
    FakeModelServer(FakeCloud &cloud, const QStringList &prefixes);
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer &) = delete;
    FakeModelServer &operator=(const FakeModelServer &) = delete;

    // "http://127.0.0.1:<port>"; the API lives under "/v1" (or the prefixes).
    QString url() const;
    quint16 port() const;

    // Replaces the script and restarts it at its first reply. Without a
    // script a Responses or Chat Completions call of the agent's loop
    // follows the cues of the user's latest message (model_cues.h), and
    // any other call, or one without a cue, gets the text "Hello from the
    // fake model.".
    void script(QList<FakeModelReply> replies);

    QList<FakeRequest> requests() const;
    // The Responses API calls only, in order.
    QList<FakeRequest> responsesRequests() const;
    // The Chat Completions calls only, in order.
    QList<FakeRequest> chatCompletionsRequests() const;
    bool waitForResponsesRequests(int count, std::chrono::milliseconds watchdog = std::chrono::seconds(30));
    // The Messages calls of the agent's loop only, in order.
    QList<FakeRequest> messagesRequests() const;
    bool waitForMessagesRequests(int count, std::chrono::milliseconds watchdog = std::chrono::seconds(30));
    // Whether a slow reply's stream is still open and sending.
    bool isStreaming() const;

    struct Impl;

private:
    void mount();

    std::unique_ptr<Impl> d;
};
