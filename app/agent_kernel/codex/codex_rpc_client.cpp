/*
 * Runs the Codex app server's JSON-RPC traffic through one shared connection object, adding the
 * Codex framing, the initialize handshake and errors of a single exception type. Outgoing calls
 * check the closed flag and then wait on the connection, while incoming events arrive through the
 * callbacks given to it in the constructor. A stream failure or an exit is first queued for the
 * listeners and then fails every waiting request. Resumed waiters may destroy the client, so code
 * that goes on after a wait must test a lifetime token or touch no member.
 */
#include "agent_kernel/codex/codex_rpc_client.h"

#include "agent_kernel/codex/codex_protocol.h"
#include "core/errors.h"

#include <nlohmann/json.hpp>

namespace {

// Bounds the list of methods put into an exit failure. It counts distinct names, since
// pendingMethods() drops duplicates first.
constexpr int kExitPendingMethodLimit = 8;

std::exception_ptr codexResponseError(const Json &error)
{
    return std::make_exception_ptr(CodexRpcException::fromErrorObject(error));
}

// The duration is part of the callback's signature only: the error names the method and leaves the
// length of the wait out.
std::exception_ptr codexTimeoutError(const QString &method, std::chrono::microseconds)
{
    return std::make_exception_ptr(CodexRpcException::deadlineExceeded(method));
}

// Any failure other than the client's own becomes a write failure.
std::exception_ptr codexWriteError(std::exception_ptr failure)
{
    try {
        // Rethrowing is how the type behind an exception_ptr is found out. The client's own
        // exception goes back as the same pointer, so its flags survive; wrapping it would turn
        // "client closed" into a write failure.
        std::rethrow_exception(failure);
    } catch (const CodexRpcException &) {
        return failure;
    } catch (...) {
        return std::make_exception_ptr(CodexRpcException::writeFailed(errorMessage(std::current_exception())));
    }
}

std::exception_ptr codexUnreadableAnswer(const QString &reason)
{
    return std::make_exception_ptr(CodexRpcException::unreadableAnswer(reason));
}

// The app server's framing: no version member, the method before the id,
// ids matched by their decimal text, and a lenient reading of the rest.
const JsonRpcDialect kCodexDialect{
    .envelope = JsonRpcDialect::Envelope::bare,
    .method = JsonRpcDialect::MethodRule::nonEmptyTextForm,
    .nullIdIsNotification = true,
    .dropsResponseWithoutOutcome = false,
    .onlyErrorObjectsFail = true,
    .idMatch = JsonRpcDialect::IdMatch::decimalText,
    .timeoutStart = JsonRpcDialect::TimeoutStart::whenWritten,
    .responseError = codexResponseError,
    .timeoutError = codexTimeoutError,
    .writeError = codexWriteError,
    .unreadableAnswerError = codexUnreadableAnswer,
};

} // namespace

// The callbacks capture a bare this, so the object must stay at its address; the deleted copy
// operations see to that.
CodexRpcClient::CodexRpcClient(std::shared_ptr<CodexRpcTransport> transport, Clock &clock)
    : m_lifetime(std::make_unique<Lifetime>())
    , m_connection(std::move(transport), kCodexDialect,
                   JsonRpcConnection::Events{
                       .invalidLine =
                           [this](const QString &reason) {
                               publishDiagnostic(QStringLiteral("Invalid Codex protocol message: ") + reason);
                           },
                       .errorLine = [this](const QString &line) { publishDiagnostic(line); },
                       .streamFailed = [this](const QString &error) { handleStreamFailure(error); },
                       .outputEnded = {},
                       .exited = [this](int exitCode) { handleExit(exitCode); },
                   },
                   clock)
{
    m_connection.start();
}

CodexRpcClient::~CodexRpcClient()
{
    m_lifetime.reset();
    // Set before the waiters are failed, so that the client already counts as closed when the
    // first of them resumes.
    m_closed = true;
    m_connection.stopListening();
    m_connection.failPending(std::make_exception_ptr(CodexRpcException::clientClosed()));
}

QCoro::Task<void> CodexRpcClient::initialize(QString clientVersion)
{
    if (m_initialized)
        co_return;
    // Taken before the first wait, while the client surely exists. The token lives in the
    // coroutine's frame, so it can still be tested after the client is destroyed, which reading a
    // member could not.
    const LifetimeToken token = m_lifetime->token();
    Json clientInfo = Json::object();
    clientInfo[codex_protocol::param::name] = codex_protocol::clientName;
    clientInfo[codex_protocol::param::title] = codex_protocol::clientTitle;
    clientInfo[codex_protocol::param::version] = json::fromString(clientVersion);
    Json capabilities = Json::object();
    capabilities[codex_protocol::param::experimentalApi] = true;
    Json params = Json::object();
    params[codex_protocol::param::clientInfo] = std::move(clientInfo);
    params[codex_protocol::param::capabilities] = std::move(capabilities);
    const QString method = QString::fromLatin1(codex_protocol::method::initialize);
    co_await request(method, JsonObject(std::move(params)));
    if (!token)
        throw CodexRpcException::clientClosed();
    co_await sendNotification();
    if (!token)
        throw CodexRpcException::clientClosed();
    // Reached only when the request was answered and the notification was written. An exception
    // from either leaves the flag false.
    m_initialized = true;
}

QCoro::Task<JsonValue> CodexRpcClient::request(QString method, std::optional<JsonObject> params)
{
    // Not a coroutine itself: it hands on the task of sendRequest, so the exceptions thrown there
    // reach the caller when the task is awaited.
    return sendRequest(std::move(method), std::move(params), kDefaultRequestTimeout);
}

QCoro::Task<JsonValue> CodexRpcClient::requestWithTimeout(QString method, std::optional<JsonObject> params,
                                                          std::chrono::microseconds timeout)
{
    return sendRequest(std::move(method), std::move(params), timeout);
}

QCoro::Task<JsonValue> CodexRpcClient::sendRequest(QString method, std::optional<JsonObject> params,
                                                   std::optional<std::chrono::microseconds> timeout)
{
    // Checked before the closed flag, so a time-out of 0 or -5 gives an ArgumentError even on a
    // closed client.
    if (timeout && timeout->count() <= 0)
        throw ArgumentError(QStringLiteral("timeout must be positive"));
    if (m_closed)
        throw CodexRpcException::clientClosed();
    // Nothing of the client is touched after the wait.
    co_return co_await m_connection.request(std::move(method), std::move(params),
                                            timeout.value_or(std::chrono::microseconds::zero()));
}

QCoro::Task<void> CodexRpcClient::respond(JsonValue id, JsonValue result)
{
    if (m_closed)
        throw CodexRpcException::clientClosed();
    co_await m_connection.respond(std::move(id), std::move(result));
}

QCoro::Task<void> CodexRpcClient::sendNotification()
{
    if (m_closed)
        throw CodexRpcException::clientClosed();
    const QString method = QString::fromLatin1(codex_protocol::method::initialized);
    co_await m_connection.notify(method, std::nullopt);
}

QCoro::Task<void> CodexRpcClient::close()
{
    if (m_closed)
        co_return;
    m_closed = true;
    // This local pointer keeps the transport alive for the last wait, even if a waiter resumed by
    // failPending destroys the client and its connection.
    const std::shared_ptr<CodexRpcTransport> transport = m_connection.transport();
    m_connection.stopListening();
    // Nothing is published on failures: the owner asked for this. A waiter
    // that resumes here may drop the client, so nothing of it is touched
    // afterwards.
    m_connection.failPending(std::make_exception_ptr(CodexRpcException::clientClosed()));
    co_await transport->close();
}

void CodexRpcClient::handleStreamFailure(const QString &error)
{
    const CodexRpcException failure = CodexRpcException::streamFailed(error);
    // Queued before the waiters are failed, because one of them may drop the client. Listeners and
    // waiters get copies of the same exception, with equal text and flags.
    publishFailure(failure);
    m_connection.failPending(std::make_exception_ptr(failure));
}

void CodexRpcClient::handleExit(int exitCode)
{
    // An exit that close() caused is not a failure.
    if (m_closed)
        return;
    // Built while the requests are still pending: after failPending there would be no method names
    // left to report.
    const CodexRpcException failure =
        CodexRpcException::processExited(exitCode, m_connection.stderrTail(), pendingMethods());
    publishFailure(failure);
    m_connection.failPending(std::make_exception_ptr(failure));
}

void CodexRpcClient::publishDiagnostic(QString text)
{
    m_connection.deliverLater(m_diagnostics.delivery(std::move(text)));
}

void CodexRpcClient::publishFailure(CodexRpcException failure)
{
    m_connection.deliverLater(m_failures.delivery(std::move(failure)));
}

QStringList CodexRpcClient::pendingMethods() const
{
    QStringList methods;
    // Keeps the order of first appearance. Waiting calls a, a, b give a, b; with twenty distinct
    // methods the first eight are kept and the loop ends.
    for (const QString &method : m_connection.pendingMethods()) {
        if (methods.size() == kExitPendingMethodLimit)
            break;
        if (!methods.contains(method))
            methods.append(method);
    }
    return methods;
}
