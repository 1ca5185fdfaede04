#pragma once

#include "core/clock.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "services/execution_host/replies/opencode_reply_neighbours.h"

#include <QtCore/QByteArray>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// The listener's hold on an open event stream: cancel() closes its
// connection and the stream ends without a failure.
class OpenCodeEventSubscription {
public:
    void cancel();
    bool isCancelled() const { return m_cancelled; }

private:
    friend class OpenCodeApiService;
    bool m_cancelled = false;
    QPointer<QNetworkReply> m_reply;
};

// The HTTP client of one local OpenCode server for one project folder:
// health, sessions, prompts, aborts and the event stream.
class OpenCodeApiService final : public OpenCodeApiClient {
public:
    static constexpr std::chrono::seconds kRequestTimeout{15};
    static constexpr std::chrono::seconds kHealthTimeout{3};
    static constexpr std::chrono::seconds kPermissionTimeout{8};

    using EventSink = std::function<void(const Json &event)>;

    // The clock runs every time-out and the waits between tries.
    OpenCodeApiService(QString baseUrl, QString directory, QString userName, QString password,
                       Clock &clock = Clock::system());
    ~OpenCodeApiService() override;

    const QString &baseUrl() const { return m_baseUrl; }
    const QString &directory() const { return m_directory; }

    // "/api/health", then "/global/health"; never fails.
    QCoro::Task<bool> healthCheck() override;
    // The same with another time-out for each path: a server still starting
    // may take a request and never answer it, so a wait for its start asks
    // briefly and often.
    QCoro::Task<bool> healthCheck(std::chrono::milliseconds timeout);
    // "/session", then "/api/session", then "/api/session" with a shorter
    // body and transport retry; StateError "OpenCode did not return a
    // session id" when the last try gives none.
    QCoro::Task<QString> createSession() override;
    // The server's answer to the prompt: it takes the prompt and runs the
    // turn on, followed on the event stream.
    QCoro::Task<Json> sendPromptAnswer(QStringList imagePaths, QString model, QString sessionId, QString text,
                                       bool voiceEnabled);
    // A prompt that was (or may have been) written before it failed is not
    // sent again, whatever the failure: a second copy would run the turn
    // twice, with every tool's side effects. Such a failure first aborts
    // the session, then goes to the caller.
    QCoro::Task<void> sendPrompt(QStringList imagePaths, QString model, QString sessionId, QString text,
                                 bool voiceEnabled) override;
    QCoro::Task<void> abortSession(QString sessionId) override;
    // Has the server load for this folder, before any prompt, what the
    // first prompt would otherwise load on its way to the model: its
    // providers, the folder's file services and the tools offered to the
    // model ("provider/model"; none asked for when empty). Read-only; the
    // answers are dropped. Whether every read was answered with success;
    // never fails.
    QCoro::Task<bool> warmUp(QString providerModel);
    // Reads "/event" (then once "/api/event" after a failure) and gives each
    // event to the sink. Ends when the body ends or the subscription is
    // cancelled; fails with "OpenCode event stream failed: <last failure>".
    QCoro::Task<void> subscribeEvents(EventSink sink, std::shared_ptr<OpenCodeEventSubscription> subscription = {});

    // "kelvra/<model>" for a platform model, "anthropic/<model>" for any
    // other bare id, a "provider/model" unchanged; trimmed.
    static QString normalizeModel(const QString &model);
    // The normalised model as the prompt names it, split at its first "/":
    // {"providerID", "modelID"}; null for an empty model.
    static Json modelReference(const QString &model);
    // The MIME type of an image file, from its ending.
    static QString imageMimeType(const QString &path);
    // The prompt's JSON body, keys in order: the text part, then a file part
    // per image; the model; in voice mode the speak tool and its system text.
    static Json promptBody(const QStringList &imagePaths, const QString &model, const QString &text,
                           bool voiceEnabled);

    struct Answer {
        int status = 0;
        QByteArray body;
    };

private:
    enum class HeaderSet { authorization, base, json };

    QNetworkRequest request(const QString &path, HeaderSet headers) const;
    // One exchange; `written` is set once any of the request left.
    QCoro::Task<Answer> exchange(QByteArray method, QString path, HeaderSet headers, std::optional<QByteArray> body,
                                 std::chrono::milliseconds timeout, std::shared_ptr<bool> written);
    // Tries again only when the request never left.
    QCoro::Task<Answer> postWithRetry(QString path, QByteArray body, std::shared_ptr<bool> written);
    // A GET whose answer is dropped: whether it succeeded; never fails.
    QCoro::Task<bool> readQuietly(QString path);
    QCoro::Task<void> readEvents(QString path, EventSink sink, std::shared_ptr<OpenCodeEventSubscription> subscription);
    QCoro::Task<std::optional<QString>> trySession(QString path, QByteArray body);

    QString m_baseUrl;
    QString m_directory;
    QByteArray m_authorization;
    Clock &m_clock;
    std::unique_ptr<QNetworkAccessManager> m_network;
    Lifetime m_lifetime;
};
