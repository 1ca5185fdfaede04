/*
 * Runs JSON-RPC over a line transport: it writes requests, answers and notifications, and sorts
 * the lines that come in. request() enters itself in m_pending, has its line written by a separate
 * coroutine and waits on the entry's completion, which an answer, a time-out, a failed write or
 * failPending() settles. Notifications and server requests are gathered in batches and reach their
 * listeners from the event loop. Listeners and waiters may destroy the connection, so code that
 * continues after calling out or waiting works on copies or checks a LifetimeToken first.
 */
#include "agent_kernel/jsonrpc/json_rpc_connection.h"

#include "agent_kernel/jsonrpc/json_rpc_envelope_scan.h"
#include "agent_kernel/jsonrpc/json_rpc_incoming.h"
#include "agent_kernel/jsonrpc/json_rpc_transport.h"
#include "core/errors.h"
#include "core/task_value.h"

#include <QtCore/QObject>

#include <nlohmann/json.hpp>

// The event may destroy this connection, so the deliveries are held by a copy and no member is
// touched after the call. Sealing sends later deliveries to a new batch, which is posted behind
// anything the event itself posted.
template<typename Event, typename... Args>
void JsonRpcConnection::raise(const Event &event, const Args &...args)
{
    if (!event)
        return;
    const std::shared_ptr<Deliveries> deliveries = m_deliveries;
    event(args...);
    deliveries->seal();
}

JsonRpcConnection::JsonRpcConnection(std::shared_ptr<JsonRpcTransport> transport, const JsonRpcDialect &dialect,
                                     Events events, Clock &clock)
    : m_transport(std::move(transport))
    , m_dialect(dialect)
    , m_events(std::move(events))
    , m_lifetime(std::make_unique<Lifetime>())
    , m_deliveryContext(std::make_unique<QObject>())
    , m_pending(clock)
{
    // These four are called without a further check once a request or a write fails.
    Q_ASSERT(m_dialect.responseError && m_dialect.timeoutError && m_dialect.writeError
             && m_dialect.unreadableAnswerError);
}

JsonRpcConnection::~JsonRpcConnection()
{
    // The order matters: failing the requests resumes their waiters, and these must already find a
    // dead token so that they leave the members alone.
    m_lifetime.reset();
    stopListening();
    m_pending.failAll(std::make_exception_ptr(StateError(QStringLiteral("JSON-RPC connection closed"))));
}

void JsonRpcConnection::start()
{
    if (m_started)
        return;
    m_started = true;
    m_listening = true;
    m_outputSubscription = m_transport->outputLines().listen(
        [this](const QString &line) { handleOutputLine(line); },
        [this](const JsonRpcRefusedLine &line) { refuseLine(line.reason, line.bytes); },
        [this] { raise(m_events.outputEnded); });
    // A refused line on standard error fails nothing.
    m_errorSubscription = m_transport->errorLines().listen([this](const QString &line) { handleErrorLine(line); });
    // The task is not awaited. A QCoro task starts at once and carries on after its Task object is
    // dropped, so the watch lasts until the exit code arrives.
    watchExit(m_transport->exitCode());
}

// Clearing m_listening also silences watchExit(). Pending requests are not failed here; they go on
// waiting for a time-out or failPending().
void JsonRpcConnection::stopListening()
{
    m_listening = false;
    m_outputSubscription.cancel();
    m_errorSubscription.cancel();
}

QCoro::Task<JsonValue> JsonRpcConnection::request(QString method, std::optional<JsonObject> params,
                                                  std::chrono::microseconds timeout)
{
    const LifetimeToken token = m_lifetime->token();
    // Entered before the line is written, so that an answer arriving while the write still runs
    // finds its request.
    const JsonRpcPendingRequests::Request pending = m_pending.add(method);
    Json message = envelope();
    if (m_dialect.envelope == JsonRpcDialect::Envelope::bare) {
        message["method"] = json::fromString(method);
        message["id"] = pending.id;
    } else {
        message["id"] = pending.id;
        message["method"] = json::fromString(method);
    }
    if (params)
        message["params"] = params->json();

    // A time-out of zero or less means waiting without a limit.
    const bool timed = timeout.count() > 0;
    // With whenWritten, time spent in the write queue does not count: given a 5 s time-out and 2 s
    // until the line is out, the request fails after about 7 s instead of 5.
    const bool timedWhenWritten = timed && m_dialect.timeoutStart == JsonRpcDialect::TimeoutStart::whenWritten;
    if (timed && !timedWhenWritten)
        m_pending.startTimeout(pending.id, timeout, timeoutError(method, timeout));
    // The write runs on its own: the caller's wait ends with the answer, the
    // time-out or the write's failure, whichever comes first.
    sendRequestLine(std::move(message), pending, method,
                    timedWhenWritten ? timeout : std::chrono::microseconds::zero());

    JsonValue result;
    std::exception_ptr failure;
    try {
        result = co_await pending.completion;
    } catch (...) {
        failure = std::current_exception();
    }
    // With a dead token the members are gone, and only the local outcome is passed on.
    if (token) {
        // The caller resumes next and may post events of its own.
        m_deliveries->seal();
        // A time-out or a failed write leaves the entry behind: gone now, so
        // that a late answer finds nothing.
        if (failure)
            m_pending.take(pending.id);
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

// Nobody awaits this task, so a failed write reaches the caller through request.completion, the
// one request() waits on. The parameters are taken by value because the coroutine can outlive the
// call that made them.
QCoro::Task<void> JsonRpcConnection::sendRequestLine(Json message, JsonRpcPendingRequests::Request request,
                                                     QString method, std::chrono::microseconds writtenTimeout)
{
    const LifetimeToken token = m_lifetime->token();
    std::exception_ptr failure;
    try {
        co_await write(std::move(message));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A request that already ended (answered, timed out, failed by the
        // agent's exit) keeps that outcome.
        request.completion.completeError(failure);
        co_return;
    }
    // The answer can arrive before the write reports back, and a request that is over needs no
    // clock.
    if (token && writtenTimeout.count() > 0 && !request.completion.isCompleted())
        m_pending.startTimeout(request.id, writtenTimeout, timeoutError(method, writtenTimeout));
}

// The id is the one delivered with the server request. It goes back as the JSON value it was,
// since the peer matches its request by it.
QCoro::Task<void> JsonRpcConnection::respond(JsonValue id, JsonValue result)
{
    Json message = envelope();
    message["id"] = id.json();
    message["result"] = result.json();
    co_await write(std::move(message));
}

QCoro::Task<void> JsonRpcConnection::respondError(JsonValue id, qint64 code, QString text)
{
    Json error = Json::object();
    error["code"] = code;
    error["message"] = json::fromString(text);
    Json message = envelope();
    message["id"] = id.json();
    message["error"] = std::move(error);
    co_await write(std::move(message));
}

// Without an id there is no entry in m_pending and no answer to wait for; the task ends when the
// line is written or its write fails.
QCoro::Task<void> JsonRpcConnection::notify(QString method, std::optional<JsonObject> params)
{
    Json message = envelope();
    message["method"] = json::fromString(method);
    if (params)
        message["params"] = params->json();
    co_await write(std::move(message));
}

// Sends an empty step through the queue the writes use, so it ends once the writes queued before
// it are done. Writes queued later are not waited for.
QCoro::Task<void> JsonRpcConnection::writesDrained()
{
    return m_writes.run([] { return finishedTask(); });
}

// The first delivery posts one event for its batch, and the next ones join until the batch is
// sealed. Three notifications in a row share one event; if raise() runs after the second, the
// third starts a new batch.
void JsonRpcConnection::deliverLater(std::function<void()> delivery)
{
    if (!delivery)
        return;
    if (!m_deliveries->open) {
        const auto batch = std::make_shared<DeliveryBatch>();
        m_deliveries->open = batch;
        // The context object dies with the connection, and Qt then discards a call that is still
        // posted.
        QMetaObject::invokeMethod(
            m_deliveryContext.get(),
            [weakDeliveries = std::weak_ptr<Deliveries>(m_deliveries), batch] {
                // What listeners hand in meanwhile takes a new posted event.
                if (const auto deliveries = weakDeliveries.lock(); deliveries && deliveries->open == batch)
                    deliveries->seal();
                // A listener may drop the connection: each delivery checks
                // its own stream.
                for (const std::function<void()> &delivery : *batch)
                    delivery();
            },
            Qt::QueuedConnection);
    }
    m_deliveries->open->push_back(std::move(delivery));
}

// The connection stays usable: listening goes on, and new requests can be made.
void JsonRpcConnection::failPending(std::exception_ptr error)
{
    m_pending.failAll(std::move(error));
}

QCoro::Task<void> JsonRpcConnection::write(Json message)
{
    // Copied before the wait, since the connection may be gone when the write ends while the
    // queued step and the error below still need them.
    const std::shared_ptr<JsonRpcTransport> transport = m_transport;
    const auto writeError = m_dialect.writeError;
    // The text is made now, so the step depends on neither the message nor the connection when its
    // turn comes.
    auto send = [transport, line = json::dumpText(message)] { return transport->writeLine(line); };
    QCoro::Task<void> queued = m_writes.run(std::move(send));
    std::exception_ptr failure;
    try {
        co_await queued;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(writeError(failure));
}

QCoro::Task<void> JsonRpcConnection::watchExit(QCoro::Task<int> exitCode)
{
    const LifetimeToken token = m_lifetime->token();
    int code = 0;
    std::exception_ptr failure;
    try {
        code = co_await exitCode;
    } catch (...) {
        failure = std::current_exception();
    }
    // A transport fails its exit code only when it is destroyed first, which
    // a connection gone or no longer listening caused itself.
    if (!token || !m_listening)
        co_return;
    if (failure) {
        raise(m_events.streamFailed, errorMessage(failure));
        co_return;
    }
    raise(m_events.exited, code);
}

// Answers settle their request right here, while notifications and server requests wait for the
// event loop.
void JsonRpcConnection::handleOutputLine(const QString &line)
{
    JsonRpcIncoming incoming = JsonRpcIncoming::read(line, m_dialect);
    switch (incoming.kind) {
    case JsonRpcIncoming::Kind::skipped:
        return;
    case JsonRpcIncoming::Kind::invalid:
        refuseLine(incoming.reason, line.toUtf8());
        return;
    case JsonRpcIncoming::Kind::notification:
        deliverLater(
            m_notifications.delivery(JsonRpcNotification{std::move(incoming.method), std::move(incoming.params)}));
        return;
    case JsonRpcIncoming::Kind::serverRequest:
        deliverLater(m_serverRequests.delivery(
            JsonRpcServerRequest{std::move(incoming.id), std::move(incoming.method), std::move(incoming.params)}));
        return;
    case JsonRpcIncoming::Kind::response:
        settle(incoming);
        return;
    }
}

// Serves lines the transport refused as well as those that could not be read as a message. If the
// scan still finds which request a line answers, that request fails now instead of running into
// its time-out; otherwise the event is all that happens. A reason "bad value; last read: 'x'"
// reaches the request as "bad value".
void JsonRpcConnection::refuseLine(const QString &reason, QByteArrayView bytes)
{
    // Taken before the event runs: the event may drop the connection, and the
    // request failed below is then no longer in its table.
    const std::optional<qint64> id = JsonRpcEnvelopeScan::of(bytes).answeredRequest();
    const std::optional<Completer<JsonValue>> completion = id ? m_pending.take(*id) : std::nullopt;
    const auto unreadable = m_dialect.unreadableAnswerError;
    raise(m_events.invalidLine, reason);
    // Only that request fails; the others wait on. The parser's echo of what
    // it last read is left out: the line may be large.
    if (completion && !completion->isCompleted())
        completion->completeError(unreadable(reason.section(QStringLiteral("; last read"), 0, 0)));
}

void JsonRpcConnection::settle(JsonRpcIncoming &response)
{
    // Late, repeated or never sent: dropped without a trace.
    const std::optional<Completer<JsonValue>> completion = m_pending.take(response.requestId);
    // A request that timed out stays in the table until request() resumes and removes it, so an
    // entry found here may already be completed.
    if (!completion || completion->isCompleted())
        return;
    // The waiter resumes inside the completion and may drop the connection.
    if (response.isError)
        completion->completeError(m_dialect.responseError(response.value.json()));
    else
        completion->complete(std::move(response.value));
}

void JsonRpcConnection::handleErrorLine(const QString &line)
{
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return;
    // Stored before the event, so that a listener finds the line in the tail, and because the
    // event may drop the connection.
    m_stderrTail.append(trimmed);
    raise(m_events.errorLine, trimmed);
}

// Returns a maker, so the error is built when the time-out strikes. It captures copies and not the
// connection, and therefore does not depend on its lifetime.
std::function<std::exception_ptr()> JsonRpcConnection::timeoutError(const QString &method,
                                                                    std::chrono::microseconds timeout) const
{
    return [make = m_dialect.timeoutError, method, timeout] { return make(method, timeout); };
}

Json JsonRpcConnection::envelope() const
{
    Json message = Json::object();
    if (m_dialect.envelope == JsonRpcDialect::Envelope::version2)
        message["jsonrpc"] = "2.0";
    return message;
}
