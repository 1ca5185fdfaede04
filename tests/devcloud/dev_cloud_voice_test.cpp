/*
 * Runs one voice call against a started development cloud and checks both ends of it. HTTP
 * requests create and bind a session and set the transcript text; then a bare WebSocket streams
 * PCM, collects the control frames and acknowledges the prepared audio. Those frames pile up in
 * one list that the checks slice by position, so the steps depend on their order. The command id
 * ties the posted reply to the stored message, and the cloud's own record of the call is compared
 * last.
 */
#include "support/dev_cloud_process.h"
#include "support/event_loop.h"

#include <QtNetwork/QNetworkRequest>
#include <QtWebSockets/QWebSocket>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// A bare client of the voice stream, keeping whatever the cloud sends.
struct RawVoiceClient {
    QWebSocket socket;
    // A text frame that is not valid JSON is kept as a null value, so it still counts in the size
    // the test waits for.
    QList<Json> controls;
    QList<QByteArray> audio;

    RawVoiceClient(const QString &baseUrl, const QString &sessionId, const QString &token)
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                         [this](const QString &text) { controls.push_back(json::parse(text).value_or(Json())); });
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, &socket,
                         [this](const QByteArray &bytes) { audio.push_back(bytes); });
        QUrl url(baseUrl);
        url.setScheme(QStringLiteral("ws"));
        url.setPath(QStringLiteral("/api/voice/stream"));
        url.setQuery(QStringLiteral("session_id=%1&audio_mode=half_duplex").arg(sessionId));
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        // Opening only begins here; the handshake finishes later in the event loop, so a caller
        // waits for the first frames before sending.
        socket.open(request);
    }

    QStringList types() const
    {
        QStringList list;
        for (const Json &frame : controls)
            list.push_back(json::text(frame, "type"));
        return list;
    }
    // Searches from the newest frame back and gives null when the type has not come. The pointer
    // leads into controls and may dangle once another frame is appended, so use it before running
    // events again.
    const Json *last(const char *type) const
    {
        for (auto it = controls.crbegin(); it != controls.crend(); ++it) {
            if (json::text(*it, "type") == QLatin1String(type))
                return &*it;
        }
        return nullptr;
    }
};

TEST(DevCloudVoice, AVoiceModeReplyIsSpokenAndLeftAsTheFinalReply)
{
    DevCloudProcess cloud;
    ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
    const QString token = json::text(cloud.signIn(), "token");
    const DevCloudAnswer created = cloud.sendAs(token, "POST", QStringLiteral("/api/sessions"), Json{{"display_name", "Call"}});
    const QString sessionId = json::text(created.json()["session"], "id");
    ASSERT_FALSE(sessionId.isEmpty());

    // The voice self-test only calls a bound session with an assigned worker;
    // the app's later binding updates keep the assignment.
    const Json assignment{{"session_id", sessionId.toStdString()}, {"binding_type", "cloud_project"},
                          {"assigned_worker_id", "worker-1"}, {"assignment_status", "assigned"}};
    ASSERT_EQ(cloud.sendAs(token, "POST", QStringLiteral("/api/sessions/meta"), assignment).status, 200);
    const Json rebind{{"session_id", sessionId.toStdString()}, {"binding_type", "cloud_project"}};
    ASSERT_EQ(cloud.sendAs(token, "POST", QStringLiteral("/api/sessions/meta"), rebind).status, 200);
    // Without this flag the loop's checks would pass unnoticed if the session were not in the
    // list.
    bool listed = false;
    const Json sessions = cloud.sendAs(token, "GET", QStringLiteral("/api/sessions")).json();
    for (const Json &session : sessions["sessions"]) {
        if (json::text(session, "id") == sessionId) {
            listed = true;
            EXPECT_EQ(json::text(session, "assigned_worker_id"), QStringLiteral("worker-1"));
            EXPECT_EQ(json::text(session, "assignment_status"), QStringLiteral("assigned"));
        }
    }
    EXPECT_TRUE(listed);

    ASSERT_EQ(cloud.admin("POST", QStringLiteral("/devcloud/voice/transcript"), Json{{"text", "五个汉字呢"}}).status, 200);
    RawVoiceClient client(cloud.url(), sessionId, token);
    // Both frames must be in before audio goes out, as the later slices at 2 and 4 count from
    // them.
    ASSERT_TRUE(waitUntil([&] { return client.controls.size() == 2; }));
    EXPECT_EQ(client.types(), (QStringList{QStringLiteral("call.ready"), QStringLiteral("asr.ready")}));

    // Silence alone is no utterance; speech then 0.5 s of silence is one.
    for (int i = 0; i < 30; ++i)
        client.socket.sendBinaryMessage(QByteArray(640, '\0'));
    for (int i = 0; i < 5; ++i)
        client.socket.sendBinaryMessage(QByteArray(640, '\x40'));
    // These 24 messages are 15360 bytes and the half frame after them makes 15680, just short of
    // the 16000 bytes that are 0.5 s here (640 bytes are 20 ms). A count of silent messages
    // instead of bytes would reach 25 too early.
    for (int i = 0; i < 24; ++i)
        client.socket.sendBinaryMessage(QByteArray(640, '\0'));
    client.socket.sendBinaryMessage(QByteArray(320, '\0'));
    // 30 + 5 + 24 + 1 messages make 60. Once the cloud has counted them, two control frames mean
    // that it withheld the transcript, not that it had yet to read the audio. back() needs a call
    // in the list, so emptiness is tested first.
    ASSERT_TRUE(waitUntil([&] {
        const Json calls = cloud.admin("GET", QStringLiteral("/devcloud/voice/state")).json()["calls"];
        return !calls.empty() && json::integerOr(calls.back(), "pcm_frames", 0) == 60;
    }));
    EXPECT_EQ(client.controls.size(), 2);
    // The other half frame completes 16000 bytes of silence and ends the utterance.
    client.socket.sendBinaryMessage(QByteArray(320, '\0'));
    ASSERT_TRUE(waitUntil([&] { return client.last("transcript.final") != nullptr; }));
    EXPECT_EQ(client.types().mid(2), (QStringList{QStringLiteral("transcript.partial"), QStringLiteral("transcript.final")}));
    EXPECT_EQ(json::text(*client.last("transcript.final"), "text"), QStringLiteral("五个汉字呢"));

    // The params travel as a string of JSON inside the JSON body, hence the separate dump.
    const Json params{{"text", "五个汉字呢"}, {"voice_mode", true}};
    const DevCloudAnswer sent = cloud.sendAs(token, "POST", QStringLiteral("/api/commands"),
                                             Json{{"session_id", sessionId.toStdString()}, {"command", "reply"},
                                                  {"params", json::dump(params)}, {"client_message_id", "cm-voice-1"}});
    ASSERT_EQ(sent.status, 200);
    const QString commandId = json::text(sent.json(), "command_id");
    ASSERT_FALSE(commandId.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return client.last("assistant.audio.prepare") != nullptr; }));
    const QString messageId = json::text(*client.last("assistant.audio.prepare"), "message_id");
    ASSERT_FALSE(messageId.isEmpty());
    // Nothing is spoken before the client is ready for it.
    EXPECT_TRUE(client.audio.isEmpty());
    client.socket.sendTextMessage(
        QString::fromUtf8(json::dump(Json{{"type", "assistant.audio.ready"}, {"message_id", messageId.toStdString()}})));
    ASSERT_TRUE(waitUntil([&] { return client.last("assistant.audio.done") != nullptr; }));
    EXPECT_EQ(client.types().mid(4),
              (QStringList{QStringLiteral("assistant.audio.prepare"), QStringLiteral("assistant.audio.started"),
                           QStringLiteral("assistant.audio.done")}));
    ASSERT_FALSE(client.audio.isEmpty());
    // The last frame has to be full as well; a short tail would fail here.
    for (const QByteArray &frame : client.audio)
        EXPECT_EQ(frame.size(), 640);
    EXPECT_NE(client.audio.front(), QByteArray(640, '\0'));

    const Json page = cloud.sendAs(token, "GET", QStringLiteral("/api/messages?session_id=%1&limit=100").arg(sessionId)).json();
    // Other messages of the session are skipped; exactly one from pc under this command id shows
    // that no second or interim copy of the reply stays behind.
    int replies = 0;
    for (const Json &message : page["messages"]) {
        if (json::text(message, "conversation_id") != commandId || json::text(message, "sender") != QLatin1String("pc"))
            continue;
        ++replies;
        EXPECT_EQ(json::text(message, "msg_type"), QStringLiteral("text"));
        EXPECT_TRUE(json::booleanOr(message, "is_final", false));
        EXPECT_EQ(json::text(message, "content"), QStringLiteral("桌面实时语音测试成功"));
    }
    EXPECT_EQ(replies, 1);

    // The cloud recorded what the client sent.
    const Json call = cloud.admin("GET", QStringLiteral("/devcloud/voice/state")).json()["calls"].back();
    // 59 is 30 + 5 + 24 full messages, and the 2 are the half frames sent around the transcript
    // check.
    EXPECT_EQ(call["pcm_sizes"], (Json{{"320", 2}, {"640", 59}}));
    EXPECT_EQ(call["control_frames"],
              (Json::array({Json{{"type", "assistant.audio.ready"}, {"message_id", messageId.toStdString()}}})));
}

} // namespace
