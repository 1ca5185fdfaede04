#include "agent_kernel/codex/codex_rpc_client.h"

#include "agent_kernel/codex/codex_protocol.h"
#include "agent_kernel/codex/codex_rpc_transport.h"
#include "core/errors.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

constexpr int kStderrTailLines = 32;
constexpr qsizetype kStderrLineLimit = 1024;
constexpr qsizetype kStderrTailLimit = 4096;
constexpr int kExitPendingMethodLimit = 8;

const QString &tailSeparator()
{
    static const QString separator = QStringLiteral(" | ");
    return separator;
}

// The completion of a request whose time-out ran out.
struct RequestTimedOut {};

// Encodes nothing itself: the caller's message is already compact JSON. Any
// failure other than the client's own becomes a write failure.
QCoro::Task<void> writeMessage(std::shared_ptr<CodexRpcTransport> transport, QString line)
{
    std::exception_ptr failure;
    try {
        co_await transport->writeLine(std::move(line));
    } catch (const CodexRpcException &) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        throw CodexRpcException::writeFailed(errorMessage(failure));
}

void failEach(const QList<Completer<JsonValue>> &completions, const CodexRpcException &error)
{
    const std::exception_ptr failure = std::make_exception_ptr(error);
    for (const Completer<JsonValue> &completion : completions)
        completion.completeError(failure);
}

} // namespace

CodexRpcClient::CodexRpcClient(std::shared_ptr<CodexRpcTransport> transport, Clock &clock)
    : m_transport(std::move(transport))
    , m_clock(&clock)
    , m_lifetime(std::make_unique<Lifetime>())
{
    m_outputSubscription = m_transport->outputLines().listen(
        [this](const QString &line) { handleOutputLine(line); },
        [this](const QString &error) { handleStreamFailure(error); });
    // A decoding error on standard error fails nothing.
    m_errorSubscription = m_transport->errorLines().listen([this](const QString &line) { handleErrorLine(line); });
    watchExit(m_transport->exitCode());
}

CodexRpcClient::~CodexRpcClient()
{
    m_lifetime.reset();
    m_closed = true;
    m_outputSubscription.cancel();
    m_errorSubscription.cancel();
    failEach(takePending(), CodexRpcException::clientClosed());
}

QCoro::Task<void> CodexRpcClient::initialize(QString clientVersion)
{
    if (m_initialized)
        co_return;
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
    m_initialized = true;
}

QCoro::Task<JsonValue> CodexRpcClient::request(QString method, std::optional<JsonObject> params)
{
    return sendRequest(std::move(method), std::move(params), std::nullopt);
}

QCoro::Task<JsonValue> CodexRpcClient::requestWithTimeout(QString method, std::optional<JsonObject> params,
                                                          std::chrono::microseconds timeout)
{
    return sendRequest(std::move(method), std::move(params), timeout);
}

QCoro::Task<JsonValue> CodexRpcClient::sendRequest(QString method, std::optional<JsonObject> params,
                                                   std::optional<std::chrono::microseconds> timeout)
{
    if (timeout && timeout->count() <= 0)
        throw ArgumentError(QStringLiteral("timeout must be positive"));
    if (m_closed)
        throw CodexRpcException::clientClosed();
    const qint64 id = m_nextId++;
    const QString key = QString::number(id);
    const Completer<JsonValue> completion;
    m_pending.insert(key, Pending{id, method, completion});

    Json message = Json::object();
    message["method"] = json::fromString(method);
    message["id"] = id;
    if (params)
        message["params"] = params->json();
    const LifetimeToken token = m_lifetime->token();
    Clock *const clock = m_clock;

    std::exception_ptr writeFailure;
    try {
        co_await writeMessage(m_transport, json::dumpText(message));
    } catch (...) {
        writeFailure = std::current_exception();
    }
    // A request that the client's close or the child's exit already failed
    // reports that failure rather than the write's.
    if (writeFailure && !completion.isCompleted()) {
        if (token)
            m_pending.remove(key);
        std::rethrow_exception(writeFailure);
    }

    // The time-out covers only the wait for the response.
    ClockTimer timer;
    if (timeout && !completion.isCompleted()) {
        timer = clock->singleShot(*timeout, [completion] {
            completion.completeError(std::make_exception_ptr(RequestTimedOut{}));
        });
    }
    std::exception_ptr failure;
    try {
        co_return co_await completion;
    } catch (const CodexRpcException &) {
        failure = std::current_exception();
    } catch (const RequestTimedOut &) {
        failure = std::make_exception_ptr(CodexRpcException::deadlineExceeded(method));
    } catch (...) {
        failure = std::make_exception_ptr(CodexRpcException::writeFailed(errorMessage(std::current_exception())));
    }
    if (token)
        m_pending.remove(key);
    std::rethrow_exception(failure);
}

QCoro::Task<void> CodexRpcClient::respond(JsonValue id, JsonValue result)
{
    if (m_closed)
        throw CodexRpcException::clientClosed();
    Json message = Json::object();
    message["id"] = id.json();
    message["result"] = result.json();
    co_await writeMessage(m_transport, json::dumpText(message));
}

QCoro::Task<void> CodexRpcClient::sendNotification()
{
    if (m_closed)
        throw CodexRpcException::clientClosed();
    Json message = Json::object();
    message["method"] = codex_protocol::method::initialized;
    co_await writeMessage(m_transport, json::dumpText(message));
}

QString CodexRpcClient::stderrTail() const
{
    return m_stderrTail.join(tailSeparator());
}

QCoro::Task<void> CodexRpcClient::close()
{
    if (m_closed)
        co_return;
    m_closed = true;
    const QList<Completer<JsonValue>> pending = takePending();
    m_outputSubscription.cancel();
    m_errorSubscription.cancel();
    const std::shared_ptr<CodexRpcTransport> transport = m_transport;
    // Nothing is published on failures: the owner asked for this.
    failEach(pending, CodexRpcException::clientClosed());
    co_await transport->close();
    // The event streams need no closing of their own: nothing reaches them
    // once the client is closed.
}

QCoro::Task<void> CodexRpcClient::watchExit(QCoro::Task<int> exitCode)
{
    const LifetimeToken token = m_lifetime->token();
    int code = 0;
    try {
        code = co_await exitCode;
    } catch (...) {
        // The transport went away before its child ended.
        co_return;
    }
    if (token)
        handleExit(code);
}

void CodexRpcClient::handleOutputLine(const QString &line)
{
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return;
    const auto invalid = [this](const QString &reason) {
        m_diagnostics.publish(QStringLiteral("Invalid Codex protocol message: ") + reason);
    };
    Json message;
    try {
        message = Json::parse(trimmed.toStdString());
    } catch (const Json::exception &error) {
        invalid(QString::fromUtf8(error.what()));
        return;
    }
    if (!message.is_object()) {
        invalid(QStringLiteral("message is not an object"));
        return;
    }
    const QString method = json::textForm(message, "method");
    const Json *id = json::member(message, "id");
    const bool hasId = id && !id->is_null();
    if (!method.isEmpty()) {
        const Json *params = json::member(message, "params");
        JsonObject paramsObject = params ? JsonObject(*params) : JsonObject();
        if (hasId)
            m_serverRequests.publish(CodexRpcServerRequest{JsonValue(*id), method, std::move(paramsObject)});
        else
            m_notifications.publish(CodexRpcNotification{method, std::move(paramsObject)});
        return;
    }
    if (!hasId) {
        invalid(QStringLiteral("message has no method or id"));
        return;
    }
    // Ids match by their text, so a string holding a pending id's digits
    // answers that request. Anything else is dropped without a trace.
    const auto entry = m_pending.constFind(json::asTextForm(*id).value_or(QString()));
    if (entry == m_pending.cend())
        return;
    const Completer<JsonValue> completion = entry->completion;
    m_pending.erase(entry);
    if (completion.isCompleted())
        return;
    const Json *error = json::member(message, "error");
    if (error && error->is_object()) {
        completion.completeError(CodexRpcException::fromErrorObject(*error));
        return;
    }
    const Json *result = json::member(message, "result");
    completion.complete(result ? JsonValue(*result) : JsonValue());
}

void CodexRpcClient::handleErrorLine(const QString &line)
{
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return;
    m_stderrTail.append(trimmed.size() > kStderrLineLimit ? trimmed.left(kStderrLineLimit) + QStringLiteral("...")
                                                          : trimmed);
    while (m_stderrTail.size() > kStderrTailLines)
        m_stderrTail.removeFirst();
    const auto joinedSize = [this] {
        qsizetype size = tailSeparator().size() * (m_stderrTail.size() - 1);
        for (const QString &kept : std::as_const(m_stderrTail))
            size += kept.size();
        return size;
    };
    while (m_stderrTail.size() > 1 && joinedSize() > kStderrTailLimit)
        m_stderrTail.removeFirst();
    m_diagnostics.publish(trimmed);
}

void CodexRpcClient::handleStreamFailure(const QString &error)
{
    const CodexRpcException failure = CodexRpcException::streamFailed(error);
    m_failures.publish(failure);
    failEach(takePending(), failure);
}

void CodexRpcClient::handleExit(int exitCode)
{
    // An exit that close() caused is not a failure.
    if (m_closed)
        return;
    const CodexRpcException failure = CodexRpcException::processExited(exitCode, stderrTail(), pendingMethods());
    m_failures.publish(failure);
    failEach(takePending(), failure);
}

QList<Completer<JsonValue>> CodexRpcClient::takePending()
{
    QList<Pending> entries = m_pending.values();
    m_pending.clear();
    std::sort(entries.begin(), entries.end(), [](const Pending &a, const Pending &b) { return a.id < b.id; });
    QList<Completer<JsonValue>> completions;
    completions.reserve(entries.size());
    for (const Pending &entry : std::as_const(entries))
        completions.append(entry.completion);
    return completions;
}

QStringList CodexRpcClient::pendingMethods() const
{
    QList<Pending> entries = m_pending.values();
    std::sort(entries.begin(), entries.end(), [](const Pending &a, const Pending &b) { return a.id < b.id; });
    QStringList methods;
    for (const Pending &entry : std::as_const(entries)) {
        if (methods.size() == kExitPendingMethodLimit)
            break;
        if (!methods.contains(entry.method))
            methods.append(entry.method);
    }
    return methods;
}
