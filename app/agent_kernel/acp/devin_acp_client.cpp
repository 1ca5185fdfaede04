#include "agent_kernel/acp/devin_acp_client.h"

#include "core/errors.h"
#include "core/with_timeout.h"

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

// How long dispose lets the queued writes drain, as the transport's close
// does for its own.
constexpr std::chrono::microseconds kAcpDisposeDrainLimit = 250ms;

const QString kAcpCancelMethod = QStringLiteral("session/cancel");

std::exception_ptr acpResponseError(const Json &error)
{
    return std::make_exception_ptr(DevinAcpError::fromErrorMember(error));
}

std::exception_ptr acpTimeoutError(const QString &method, std::chrono::microseconds timeout)
{
    return std::make_exception_ptr(
        TimeoutError(QStringLiteral("ACP request \"") + method + QStringLiteral("\" timed out"), timeout));
}

// A request whose write failed fails with the write's own error.
std::exception_ptr acpWriteError(std::exception_ptr failure)
{
    return failure;
}

std::exception_ptr acpUnreadableAnswer(const QString &reason)
{
    return std::make_exception_ptr(DevinAcpError::unreadableAnswer(reason));
}

// JSON-RPC 2.0 as the ACP agents speak it: the version member first, a
// method only when it is a string, a null id dropped, a response only with
// "result" or "error", any "error" member failing its request, and the
// time-out counted from the call.
const JsonRpcDialect kAcpDialect{
    .envelope = JsonRpcDialect::Envelope::version2,
    .method = JsonRpcDialect::MethodRule::string,
    .nullIdIsNotification = false,
    .dropsResponseWithoutOutcome = true,
    .onlyErrorObjectsFail = false,
    .idMatch = JsonRpcDialect::IdMatch::integerOrText,
    .timeoutStart = JsonRpcDialect::TimeoutStart::whenCalled,
    .responseError = acpResponseError,
    .timeoutError = acpTimeoutError,
    .writeError = acpWriteError,
    .unreadableAnswerError = acpUnreadableAnswer,
};

// Awaits an answer or notification write that nobody needs to see fail.
QCoro::Task<void> writeAcpMessageUnchecked(QCoro::Task<void> write, QString what)
{
    std::exception_ptr failure;
    try {
        co_await write;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        printFailure(QStringLiteral("[acp] ") + what + QStringLiteral(" not written: "), failure);
}

} // namespace

DevinAcpClient::DevinAcpClient(std::shared_ptr<DevinAcpTransport> transport, Clock &clock)
    : m_clock(&clock)
    , m_lifetime(std::make_unique<Lifetime>())
    , m_connection(std::move(transport), kAcpDialect,
                   JsonRpcConnection::Events{
                       // Standard error is nothing to the client.
                       .invalidLine = [this](const QString &reason) { publishUnreadableLine(reason); },
                       .errorLine = {},
                       .streamFailed = {},
                       .outputEnded = [this] { handleOutputEnd(); },
                       .exited = [this](int exitCode) { handleExit(exitCode); },
                   },
                   clock)
{
    m_connection.start();
}

DevinAcpClient::~DevinAcpClient()
{
    m_lifetime.reset();
    m_closed = true;
    m_connection.stopListening();
    m_connection.failPending(std::make_exception_ptr(DevinAcpError::disposed()));
}

QCoro::Task<JsonValue> DevinAcpClient::request(QString method, JsonObject params, std::chrono::microseconds timeout)
{
    if (timeout.count() < 0)
        throw ArgumentError(QStringLiteral("timeout must not be negative"));
    if (m_closed)
        throw DevinAcpError::clientClosed();
    // Nothing of the client is touched after the wait.
    co_return co_await m_connection.request(std::move(method), std::move(params), timeout);
}

QCoro::Task<void> DevinAcpClient::respond(JsonValue id, JsonObject result)
{
    if (m_closed)
        co_return;
    QCoro::Task<void> write = m_connection.respond(std::move(id), JsonValue(result.json()));
    co_await writeAcpMessageUnchecked(std::move(write), QStringLiteral("answer"));
}

QCoro::Task<void> DevinAcpClient::respondError(JsonValue id, qint64 code, QString message)
{
    if (m_closed)
        co_return;
    QCoro::Task<void> write = m_connection.respondError(std::move(id), code, std::move(message));
    co_await writeAcpMessageUnchecked(std::move(write), QStringLiteral("error answer"));
}

QCoro::Task<void> DevinAcpClient::notify(JsonObject params)
{
    if (m_closed)
        co_return;
    QCoro::Task<void> write = m_connection.notify(kAcpCancelMethod, std::move(params));
    co_await writeAcpMessageUnchecked(std::move(write), kAcpCancelMethod);
}

QCoro::Task<void> DevinAcpClient::dispose()
{
    if (m_disposed)
        co_return;
    m_disposed = true;
    m_closed = true;
    const LifetimeToken token = m_lifetime->token();
    const std::shared_ptr<DevinAcpTransport> transport = m_connection.transport();
    m_connection.stopListening();
    // A waiter resumed here may drop the client.
    m_connection.failPending(std::make_exception_ptr(DevinAcpError::disposed()));
    if (token) {
        Clock &clock = *m_clock;
        QCoro::Task<void> drained = m_connection.writesDrained();
        co_await finishesWithin(clock, kAcpDisposeDrainLimit, std::move(drained));
    }
    if (token) {
        m_connection.notifications().close();
        m_connection.serverRequests().close();
        m_unreadableLines.close();
    }
    co_await transport->close();
}

void DevinAcpClient::publishUnreadableLine(QString reason)
{
    m_connection.deliverLater(m_unreadableLines.delivery(std::move(reason)));
}

void DevinAcpClient::handleOutputEnd()
{
    m_closed = true;
    m_connection.failPending(std::make_exception_ptr(DevinAcpError::transportClosed()));
}

void DevinAcpClient::handleExit(int exitCode)
{
    m_closed = true;
    m_connection.failPending(std::make_exception_ptr(DevinAcpError::processExited(exitCode)));
}
