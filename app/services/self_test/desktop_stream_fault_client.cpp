/*
 * Stands between the API client and the network and makes chosen cloud pushes fail, so that the
 * code above has to retry them. A POST to the push path gets a FaultReply at once; after a short
 * delay deliver() either fails it unsent or sends it through the base class, then ends the outer
 * reply with an error or a copy of the answer. Other requests go straight to the base class.
 * Replies of both kinds sit in one list, which close() uses to abort them, and the push metrics
 * are counted on the way.
 */
#include "services/self_test/desktop_stream_fault_client.h"

#include "core/clock.h"

#include <QtCore/QBuffer>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace {

// The cloud's answers to a push are small; anything past this is not one.
constexpr qint64 kFaultClientAnswerLimit = qint64(16) << 20;

// The path must match exactly, but a query string makes no difference because path() leaves it
// out. A POST to another path is passed through and takes no attempt number.
bool isStreamPush(QNetworkAccessManager::Operation operation, const QNetworkRequest &request)
{
    return operation == QNetworkAccessManager::PostOperation && request.url().path() == QLatin1String("/api/push");
}

} // namespace

Json DesktopStreamFaultMetrics::toJson() const
{
    Json object = Json::object();
    object["attempts"] = attempts;
    object["pre_send_failures"] = preSendFailures;
    object["post_commit_ack_losses"] = postCommitAckLosses;
    object["inserted_acknowledgements"] = insertedAcknowledgements;
    object["duplicate_acknowledgements"] = duplicateAcknowledgements;
    object["max_request_latency_ms"] = maxRequestLatencyMs;
    return object;
}

// The reply the API client holds for one push: it ends with the injected
// failure, the inner reply's failure, or a copy of the inner answer.
class FaultInjectingClient::FaultReply final : public QNetworkReply {
public:
    FaultReply(Operation operation, const QNetworkRequest &request, QObject *parent)
        : QNetworkReply(parent)
    {
        // QNetworkReply leaves these to its subclass; without open() a read from the reply would
        // fail.
        setOperation(operation);
        setRequest(request);
        setUrl(request.url());
        open(QIODevice::ReadOnly);
    }

    ~FaultReply() override { dropInner(); }

    void abort() override
    {
        if (isFinished())
            return;
        // With the timer and the inner reply stopped first, nothing is left that could try to end
        // this reply later.
        wait.cancel();
        dropInner();
        failWith(OperationCanceledError, QStringLiteral("Operation canceled"));
    }

    bool isSequential() const override { return true; }
    // The base class adds the bytes QIODevice has already buffered through readData(); m_read
    // counts those as taken, so no byte is counted twice.
    qint64 bytesAvailable() const override { return m_body.size() - m_read + QNetworkReply::bytesAvailable(); }

    // The first outcome wins: a reply that has finished ignores a later failure. Error and
    // finished state are set before the signals, because setError() emits nothing itself and a
    // handler may look at both.
    void failWith(NetworkError code, const QString &message)
    {
        if (isFinished())
            return;
        setError(code, message);
        setFinished(true);
        Q_EMIT errorOccurred(code);
        Q_EMIT finished();
    }

    // A new answer with the inner one's status, reason, headers and request,
    // carrying the body that was read and its length.
    void answerAs(const QNetworkReply &answered, QByteArray body)
    {
        for (const auto &[name, value] : answered.rawHeaderPairs()) {
            // The body is handed over decoded, so no encoding applies to it.
            if (name.compare("Content-Encoding", Qt::CaseInsensitive) != 0)
                setRawHeader(name, value);
        }
        // The copied header may give the length of the compressed body, while this body is the
        // decoded one.
        setRawHeader("Content-Length", QByteArray::number(body.size()));
        for (const QNetworkRequest::Attribute attribute :
             {QNetworkRequest::HttpStatusCodeAttribute, QNetworkRequest::HttpReasonPhraseAttribute}) {
            // The inner error is not copied, so an answer with status 500 arrives as a finished
            // reply that carries this status and no network error.
            setAttribute(attribute, answered.attribute(attribute));
        }
        // Body and finished state are in place before the first signal, so a readyRead handler can
        // already take the whole answer.
        m_body = std::move(body);
        setFinished(true);
        Q_EMIT metaDataChanged();
        Q_EMIT readyRead();
        Q_EMIT finished();
    }

    void dropInner()
    {
        if (!inner)
            return;
        // The pointer is cleared and the signals are cut before abort(), which emits finished()
        // itself and would otherwise run the handler that deliver() connected.
        QNetworkReply *held = inner;
        inner = nullptr;
        held->disconnect(this);
        if (!held->isFinished())
            held->abort();
        held->deleteLater();
    }

    ClockTimer wait;
    QPointer<QNetworkReply> inner;
    QByteArray received;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = std::min(maxSize, m_body.size() - m_read);
        // On a sequential device 0 means that nothing is there yet and -1 that nothing more will
        // come.
        if (count <= 0)
            return isFinished() ? -1 : 0;
        std::memcpy(data, m_body.constData() + m_read, size_t(count));
        m_read += count;
        return count;
    }

private:
    QByteArray m_body;
    qint64 m_read = 0;
};

FaultInjectingClient::FaultInjectingClient(Clock &clock, QObject *parent)
    : QNetworkAccessManager(parent)
    , m_clock(clock)
{
}

FaultInjectingClient::~FaultInjectingClient() = default;

bool FaultInjectingClient::failsBeforeSending(qint64 attempt)
{
    // Numbers run over all pushes, retries included, so the retry of attempt 1 carries a higher
    // number and is not failed again for the same entry. This list and the one for lost answers
    // share no number.
    return attempt == 1 || attempt == 19 || attempt == 58;
}

bool FaultInjectingClient::losesAcknowledgement(qint64 attempt)
{
    return attempt == 7 || attempt == 33 || attempt == 79;
}

std::chrono::milliseconds FaultInjectingClient::delayBefore(qint64 attempt)
{
    // Stays between 5 and 47 ms: attempt 1 waits 17 + 5 = 22, attempt 5 waits 85 mod 43 + 5 = 47,
    // and attempt 43 waits 0 + 5 = 5.
    return std::chrono::milliseconds((17 * attempt) % 43 + 5);
}

void FaultInjectingClient::recordAcknowledgement(int status, const QByteArray &body)
{
    if (status < 200 || status > 299 || body.isEmpty())
        return;
    const std::optional<Json> decoded = json::parse(body);
    if (!decoded || !decoded->is_object())
        return;
    // An empty optional equals neither true nor false, so such an answer moves neither counter.
    const std::optional<bool> inserted = json::boolean(*decoded, "inserted");
    if (inserted == true)
        ++m_metrics.insertedAcknowledgements;
    else if (inserted == false)
        ++m_metrics.duplicateAcknowledgements;
}

void FaultInjectingClient::close()
{
    // abort() runs the callers' handlers. With the flag set and the list moved out first, a
    // request made in a handler is refused and cannot change the list being walked; a reply
    // deleted there turns its pointer null.
    m_closed = true;
    const QList<QPointer<QNetworkReply>> underWay = std::exchange(m_underWay, {});
    for (const QPointer<QNetworkReply> &reply : underWay) {
        if (reply)
            reply->abort();
    }
}

QNetworkReply *FaultInjectingClient::createRequest(Operation operation, const QNetworkRequest &request,
                                                   QIODevice *outgoingData)
{
    // Forgets replies that their owners have deleted, so the list does not grow with each request
    // made.
    m_underWay.removeAll(nullptr);
    if (m_closed) {
        auto *refused = new FaultReply(operation, request, this);
        QPointer<FaultReply> guard(refused);
        // Signals go out once the caller has had the reply and connected.
        QTimer::singleShot(0, refused, [guard] {
            if (guard)
                guard->failWith(QNetworkReply::OperationCanceledError, QStringLiteral("client is closed"));
        });
        return refused;
    }
    if (!isStreamPush(operation, request)) {
        QNetworkReply *plain = QNetworkAccessManager::createRequest(operation, request, outgoingData);
        m_underWay.append(plain);
        return plain;
    }

    // The body is taken now: the attempt goes out later, after its delay.
    QByteArray body = outgoingData ? outgoingData->readAll() : QByteArray();
    const qint64 attempt = ++m_metrics.attempts;
    auto *reply = new FaultReply(operation, request, this);
    m_underWay.append(reply);
    QPointer<FaultReply> guard(reply);
    // If the caller deletes the reply during the delay, the guard is null and nothing is sent,
    // though the attempt stays counted.
    reply->wait = m_clock.singleShot(delayBefore(attempt), [this, guard, attempt, body] {
        if (guard)
            deliver(guard, attempt, body);
    });
    return reply;
}

void FaultInjectingClient::deliver(FaultReply *reply, qint64 attempt, QByteArray body)
{
    // Nothing has reached the cloud at this point, so this loss alone does not turn the retry into
    // a duplicate.
    if (failsBeforeSending(attempt)) {
        ++m_metrics.preSendFailures;
        reply->failWith(QNetworkReply::RemoteHostClosedError, QStringLiteral("simulated pre-send network loss"));
        return;
    }

    auto *buffer = new QBuffer;
    buffer->setData(body);
    buffer->open(QIODevice::ReadOnly);
    // Taken after the delay, so the latency leaves out the injected wait.
    const std::chrono::microseconds sentAt = m_clock.monotonic();
    // Names the base class on purpose: post() would come back through createRequest() and be
    // counted and delayed as a new push.
    QNetworkReply *inner = QNetworkAccessManager::createRequest(PostOperation, reply->request(), buffer);
    // The upload reads from the buffer while it runs, so the buffer belongs to the inner reply and
    // goes with it.
    buffer->setParent(inner);
    reply->inner = inner;
    QPointer<FaultReply> guard(reply);

    QObject::connect(inner, &QNetworkReply::readyRead, reply, [guard] {
        if (!guard || !guard->inner)
            return;
        guard->received += guard->inner->readAll();
        if (guard->received.size() > kFaultClientAnswerLimit) {
            guard->dropInner();
            guard->failWith(QNetworkReply::ProtocolFailure, QStringLiteral("push answer too large"));
        }
    });
    QObject::connect(inner, &QNetworkReply::finished, reply, [this, guard, attempt, sentAt] {
        if (!guard || !guard->inner)
            return;
        // Let go of the inner reply before anything is emitted: the API
        // client resumes inside those signals and may tear everything down.
        QNetworkReply *answered = guard->inner;
        guard->inner = nullptr;
        answered->disconnect(guard);
        answered->deleteLater();
        const QByteArray answer = guard->received + answered->readAll();
        const QVariant status = answered->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Without a status no HTTP answer arrived, so the inner error is passed on. NoError is
        // replaced, since a failure carrying it would look like a success.
        if (!status.isValid()) {
            const QNetworkReply::NetworkError code = answered->error();
            guard->failWith(code == QNetworkReply::NoError ? QNetworkReply::UnknownNetworkError : code,
                            answered->errorString());
            return;
        }
        const qint64 latencyMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.monotonic() - sentAt).count();
        m_metrics.maxRequestLatencyMs = std::max(m_metrics.maxRequestLatencyMs, latencyMs);
        // Runs before the loss check, so an attempt whose answer is then dropped still counts in
        // the latency and in the inserted or duplicate total.
        recordAcknowledgement(status.toInt(), answer);
        if (losesAcknowledgement(attempt)) {
            ++m_metrics.postCommitAckLosses;
            guard->failWith(QNetworkReply::RemoteHostClosedError, QStringLiteral("simulated acknowledgement loss"));
            return;
        }
        guard->answerAs(*answered, answer);
    });
}
