// The operations that are not about a turn: the Codex account, sign-in and
// sign-out, the model list and the health check, with one retry on a new app
// server after the connection failed.

#include "agent_kernel/codex/codex_kernel_adapter.h"

#include "agent_kernel/codex/codex_protocol.h"
#include "agent_kernel/codex/codex_rpc_client.h"
#include "core/errors.h"

#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

namespace {

namespace protocol = codex_protocol;

using Client = std::shared_ptr<CodexRpcClient>;

// Holds the client for the whole request, whatever happens to the adapter's
// own reference meanwhile.
QCoro::Task<JsonValue> requestOn(Client client, QString method, std::optional<JsonObject> params,
                                 std::optional<std::chrono::microseconds> timeout)
{
    // Without a limit the client's plain request call is used; logout and healthCheck take that
    // way, the other callers pass the limit of their method.
    if (timeout)
        co_return co_await client->requestWithTimeout(std::move(method), std::move(params), *timeout);
    co_return co_await client->request(std::move(method), std::move(params));
}

// Shared by accountStatus and healthCheck, so that both send the same account read, with the
// refresh flag off.
JsonObject accountReadParams()
{
    return JsonObject(Json{{protocol::param::refreshToken, false}});
}

// The sign-in page is opened in the user's browser: only a web address is
// passed on, never another scheme the child might report.
QString webUrl(const QString &text)
{
    // Strict mode makes QUrl refuse malformed text; the tolerant default would repair some of it
    // and let it through.
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The host test is needed beside isValid: "https:/login" parses as a valid address that names
    // no server. A refused address becomes empty text, so startLogin still returns its challenge
    // with that field blank.
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return {};
    // The received text goes back, not the parsed form, so nothing in its query is encoded anew.
    return text;
}

// Tolerates missing members: absent texts stay empty, absent lists add nothing, absent flags are
// false. The id and the display name both fall back to "model", so an entry with only model "m1"
// gets "m1" for both. With neither id nor model the id stays empty, and listModels drops the
// entry.
KernelModelOption modelOption(const Json &entry)
{
    using A = CodexKernelAdapter;
    KernelModelOption option;
    const QString model = A::text(json::member(entry, "model"));
    option.id = A::text(json::member(entry, "id"));
    if (option.id.isEmpty())
        option.id = model;
    option.displayName = A::text(json::member(entry, "displayName"));
    if (option.displayName.isEmpty())
        option.displayName = model;
    option.description = A::text(json::member(entry, "description"));
    option.defaultReasoningEffort = A::text(json::member(entry, "defaultReasoningEffort"));
    for (const Json &effort : A::list(json::member(entry, "supportedReasoningEfforts"))) {
        if (!effort.is_object())
            continue;
        const QString name = A::text(json::member(effort, "reasoningEffort"));
        // Repeats are dropped and the first position is kept: low, high, low gives low, high.
        if (!name.isEmpty() && !option.supportedReasoningEfforts.contains(name))
            option.supportedReasoningEfforts.push_back(name);
    }
    for (const Json &modality : A::list(json::member(entry, "inputModalities"))) {
        const QString name = A::text(&modality);
        if (!name.isEmpty())
            option.inputModalities.push_back(name);
    }
    const Json *isDefault = json::member(entry, "isDefault");
    // get<bool>() throws on any other type, so the type is tested first; the text "true" counts as
    // false.
    option.isDefault = isDefault && isDefault->is_boolean() && isDefault->get<bool>();
    const Json *hidden = json::member(entry, "hidden");
    option.hidden = hidden && hidden->is_boolean() && hidden->get<bool>();
    return option;
}

} // namespace

// Runs the operation on the current client and, after a transport failure only, once more on the
// client that start() then provides. Other errors and a second failure go to the caller unchanged.
// Since the operation may run twice, pass only requests that can be repeated.
QCoro::Task<JsonValue> CodexKernelAdapter::withTransportRetry(ClientOperation operation)
{
    // Taken before the first wait: afterwards the adapter may be destroyed, and only this token
    // may then be consulted, not a member.
    const LifetimeToken alive = m_lifetime.token();
    for (int attempt = 1;; ++attempt) {
        // The handlers below only store the failure, because C++ allows no co_await inside a catch
        // block and the retry has to wait for the retirement.
        std::exception_ptr failure;
        std::optional<CodexRpcException> transportFailure;
        // The client this attempt ran on: only that one is retired below, not
        // a newer one another caller may have started meanwhile.
        ClientPointer used;
        try {
            co_await start();
            if (!alive)
                throw CodexKernelAdapter::disposedError();
            // Set only once start() has succeeded. When start() itself fails, this stays empty and
            // no turns are failed below.
            used = m_client;
            const ClientPointer client = requireClient();
            const JsonValue result = co_await operation(client);
            co_return result;
        } catch (const CodexRpcException &error) {
            if (error.hasFlag("transport_failure"))
                transportFailure = error;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        // Stands before any use of a member, so a destroyed adapter is left untouched. Attempt 1
        // passes only with a transport failure; attempt 2 ends here whatever went wrong.
        if (attempt >= 2 || !transportFailure || !alive)
            std::rethrow_exception(failure);
        // A dying client fails its pending requests at once but reports its
        // own failure later, on the event loop. Retiring it here drops that
        // report, so the turns running on it are failed here instead of
        // waiting forever.
        if (used && used == m_client)
            handleTransportFailure(used, *transportFailure);
        // The failed client may already be retiring; then this waits for it.
        const Completer<void> retirement = retireClient(used);
        co_await retirement;
        if (!alive)
            throw CodexKernelAdapter::disposedError();
    }
}

QCoro::Task<KernelAccountStatus> CodexKernelAdapter::accountStatus()
{
    // The lambda captures nothing and passes the client by value into requestOn, whose coroutine
    // frame then owns it, so it can be called again for the second attempt.
    const ClientOperation read = [](ClientPointer client) {
        return requestOn(std::move(client), QString::fromLatin1(protocol::method::accountRead), accountReadParams(),
                         protocol::timeout::accountRead);
    };
    KernelAccountStatus status;
    try {
        const JsonValue answer = co_await withTransportRetry(read);
        const Json account = map(json::member(answer.json(), protocol::result::account));
        // A missing, null or mistyped account all arrive here as an empty object and count as
        // signed out, not as an error.
        if (account.empty()) {
            status.state = KernelAccountState::signedOut;
        } else {
            status.state = KernelAccountState::signedIn;
            status.authType = text(json::member(account, "type"));
            status.email = text(json::member(account, protocol::result::email));
            status.planType = text(json::member(account, protocol::result::planType));
        }
    } catch (...) {
        // A new status replaces the old one, so no field read before the failure remains beside
        // the error.
        status = KernelAccountStatus{.state = KernelAccountState::error, .error = failureText(std::current_exception())};
    }
    co_return status;
}

// Only begins the sign-in. Its outcome comes later as a login-completed notification, which
// handleNotification publishes on the account events. Unlike accountStatus, this throws on
// failure.
QCoro::Task<KernelLoginChallenge> CodexKernelAdapter::startLogin()
{
    const ClientOperation login = [](ClientPointer client) {
        const JsonObject params(Json{{protocol::param::type, protocol::value::loginTypeChatgpt}});
        return requestOn(std::move(client), QString::fromLatin1(protocol::method::accountLoginStart), params,
                         protocol::timeout::accountLoginStart);
    };
    const JsonValue answer = co_await withTransportRetry(login);
    const Json &result = answer.json();
    co_return KernelLoginChallenge{.authUrl = webUrl(text(json::member(result, protocol::result::authUrl))),
                                   .verificationUrl =
                                       webUrl(text(json::member(result, protocol::result::verificationUrl))),
                                   .userCode = text(json::member(result, protocol::result::userCode))};
}

// Makes a single attempt: it bypasses withTransportRetry, so a connection failure reaches the
// caller at once.
QCoro::Task<void> CodexKernelAdapter::logout()
{
    co_await start();
    const ClientPointer client = requireClient();
    co_await requestOn(client, QString::fromLatin1(protocol::method::accountLogout), std::nullopt, std::nullopt);
}

// Collects the pages one after another; a failure on a later page throws and discards the models
// gathered so far.
QCoro::Task<QList<KernelModelOption>> CodexKernelAdapter::listModels()
{
    const LifetimeToken alive = m_lifetime.token();
    co_await start();
    QList<KernelModelOption> options;
    QString cursor;
    for (;;) {
        // One test per round covers both the wait in start() and the wait for the previous page,
        // because the code after an answer uses only locals and static helpers.
        if (!alive)
            throw CodexKernelAdapter::disposedError();
        const ClientPointer client = requireClient();
        Json params{{protocol::param::includeHidden, false}, {protocol::param::limit, protocol::value::modelListLimit}};
        if (!cursor.isEmpty())
            params[protocol::param::cursor] = json::fromString(cursor);
        const JsonObject pageParams(std::move(params));
        const JsonValue answer = co_await requestOn(client, QString::fromLatin1(protocol::method::modelList),
                                                    pageParams, protocol::timeout::modelList);
        for (const Json &entry : list(json::member(answer.json(), protocol::result::data))) {
            // An entry that is no object is read as an empty one, gets an empty id and is dropped
            // by the next test.
            KernelModelOption option = modelOption(entry.is_object() ? entry : Json::object());
            if (!option.id.isEmpty())
                options.push_back(std::move(option));
        }
        // The cursor of this page asks for the next: a first answer with "p2" and a second without
        // a cursor make two requests.
        cursor = text(json::member(answer.json(), protocol::result::nextCursor));
        if (cursor.isEmpty())
            co_return options;
    }
}

// Probes with an account read and starts the app server if needed. The answer's content is
// ignored, so a signed-out account is still healthy; only a failure gives false.
QCoro::Task<bool> CodexKernelAdapter::healthCheck()
{
    try {
        co_await start();
        const ClientPointer client = requireClient();
        co_await requestOn(client, QString::fromLatin1(protocol::method::accountRead), accountReadParams(),
                           std::nullopt);
        co_return true;
    } catch (...) {
    }
    co_return false;
}
