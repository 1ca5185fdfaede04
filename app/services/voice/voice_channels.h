#pragma once

#include "core/completer.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <utility>

// The two in-process channels between the application's voice call service
// and the voice audio engine. Values are what the standard method codec
// carries, as variants: null, bool, integer, double, string, bytes (a
// QByteArray), list and map (a QVariantMap).

// One answer of a call on "kelvra/voice_call": a value, an error with a code
// and a message, "not implemented", or "no handler" when no engine is
// attached to the channel.
class VoiceCallAnswer {
public:
    enum class Kind { success, error, notImplemented, noHandler };

    static VoiceCallAnswer success(QVariant value = {}) { return VoiceCallAnswer(Kind::success, std::move(value), {}, {}); }
    static VoiceCallAnswer error(QString code, QString message)
    {
        return VoiceCallAnswer(Kind::error, {}, std::move(code), std::move(message));
    }
    static VoiceCallAnswer notImplemented() { return VoiceCallAnswer(Kind::notImplemented, {}, {}, {}); }
    static VoiceCallAnswer noHandler() { return VoiceCallAnswer(Kind::noHandler, {}, {}, {}); }

    Kind kind() const { return m_kind; }
    bool isSuccess() const { return m_kind == Kind::success; }
    const QVariant &value() const { return m_value; }
    const QString &errorCode() const { return m_code; }
    const QString &errorMessage() const { return m_message; }

private:
    VoiceCallAnswer(Kind kind, QVariant value, QString code, QString message)
        : m_kind(kind)
        , m_value(std::move(value))
        , m_code(std::move(code))
        , m_message(std::move(message))
    {
    }

    Kind m_kind;
    QVariant m_value;
    QString m_code;
    QString m_message;
};

// The method channel "kelvra/voice_call", from the application to the
// engine. The engine's handler answers every call exactly once through the
// reply it is given, at once or later (a playback drain wait); the first
// answer counts and later ones are ignored.
class VoiceCallChannel {
public:
    static constexpr const char *kName = "kelvra/voice_call";

    using Reply = std::function<void(VoiceCallAnswer)>;
    using Handler = std::function<void(const QString &method, const QVariant &arguments, Reply reply)>;

    // The engine's call handler; an empty one removes it.
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    bool hasHandler() const { return bool(m_handler); }

    // Calls the engine and completes with its answer, or at once with
    // "no handler" when no engine is attached. Runs on the event loop.
    QCoro::Task<VoiceCallAnswer> invoke(QString method, QVariant arguments = {}) const
    {
        if (!m_handler)
            co_return VoiceCallAnswer::noHandler();
        Completer<VoiceCallAnswer> answer;
        m_handler(method, arguments, [answer](VoiceCallAnswer value) { answer.complete(std::move(value)); });
        co_return co_await answer;
    }

private:
    Handler m_handler;
};

// The event channel "kelvra/voice_audio", from the engine to the
// application. The application listens with one sink at a time; the engine's
// stream handler is told when a sink starts (replacing any older one) and
// when it is cancelled.
class VoiceAudioChannel {
public:
    static constexpr const char *kName = "kelvra/voice_audio";

    // A success event carries a value; the engine sends only byte arrays.
    // An error event carries a code and a message.
    struct Event {
        QVariant value = {};
        bool isError = false;
        QString errorCode = {};
        QString errorMessage = {};
    };
    using Sink = std::function<void(const Event &event)>;

    struct StreamHandler {
        // A new listener; the engine keeps this sink and drops an older one.
        std::function<void(Sink sink)> onListen;
        // The listener is gone; the engine drops its sink.
        std::function<void()> onCancel;
    };

    // The engine's stream handler; an empty one removes it.
    void setStreamHandler(StreamHandler handler) { m_stream = std::move(handler); }
    bool hasStreamHandler() const { return bool(m_stream.onListen); }

    // Application side: events go to sink until cancel(). Without an engine
    // attached nothing arrives.
    void listen(Sink sink) const
    {
        if (m_stream.onListen)
            m_stream.onListen(std::move(sink));
    }
    void cancel() const
    {
        if (m_stream.onCancel)
            m_stream.onCancel();
    }

private:
    StreamHandler m_stream;
};
