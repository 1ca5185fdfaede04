/*
 * Sends the account, sign-in and model requests over the shared connection and turns the JSON
 * answers into kernel types. The account read and the sign-in go through withTransportRetry() as
 * operations that are given their client; the others start the connection, check that this object
 * still lives and then take the current client. accountStatus() and healthCheck() turn a failure
 * into their result, while the other requests let it reach the caller.
 */
#include "agent_kernel/codex/codex_account_requests.h"

#include "agent_kernel/codex/codex_app_server_connection.h"
#include "agent_kernel/codex/codex_protocol.h"
#include "agent_kernel/codex/codex_rpc_client.h"
#include "agent_kernel/codex/codex_values.h"
#include "core/errors.h"

#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

namespace {

namespace protocol = codex_protocol;
using codex_values::list;
using codex_values::map;
using codex_values::text;
using Client = CodexAppServerConnection::ClientPointer;

// Holds the client for the whole request, whatever happens to the
// connection's own reference meanwhile.
QCoro::Task<JsonValue> requestOn(Client client, QString method, std::optional<JsonObject> params,
                                 std::optional<std::chrono::microseconds> timeout)
{
    if (timeout)
        co_return co_await client->requestWithTimeout(std::move(method), std::move(params), *timeout);
    co_return co_await client->request(std::move(method), std::move(params));
}

JsonObject accountReadParams()
{
    return JsonObject(Json{{protocol::param::refreshToken, false}});
}

// The sign-in page is opened in the user's browser: only a web address is
// passed on, never another scheme the child might report.
QString webUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return {};
    return text;
}

// Builds an option from whatever fields are there. The model name stands in for a missing id or
// display name: {"model": "m"} gives "m" for both. With neither id nor model the id stays empty,
// which listModels() takes as the sign to drop the entry.
KernelModelOption modelOption(const Json &entry)
{
    KernelModelOption option;
    const QString model = text(json::member(entry, "model"));
    option.id = text(json::member(entry, "id"));
    if (option.id.isEmpty())
        option.id = model;
    option.displayName = text(json::member(entry, "displayName"));
    if (option.displayName.isEmpty())
        option.displayName = model;
    option.description = text(json::member(entry, "description"));
    option.defaultReasoningEffort = text(json::member(entry, "defaultReasoningEffort"));
    for (const Json &effort : list(json::member(entry, "supportedReasoningEfforts"))) {
        if (!effort.is_object())
            continue;
        const QString name = text(json::member(effort, "reasoningEffort"));
        // Repeated efforts are dropped and the order of the answer is kept; the modalities below
        // are not checked for repeats.
        if (!name.isEmpty() && !option.supportedReasoningEfforts.contains(name))
            option.supportedReasoningEfforts.push_back(name);
    }
    for (const Json &modality : list(json::member(entry, "inputModalities"))) {
        const QString name = text(&modality);
        if (!name.isEmpty())
            option.inputModalities.push_back(name);
    }
    const Json *isDefault = json::member(entry, "isDefault");
    // The type is tested first because get<bool>() throws on anything but a boolean; a null or the
    // string "true" counts as false.
    option.isDefault = isDefault && isDefault->is_boolean() && isDefault->get<bool>();
    const Json *hidden = json::member(entry, "hidden");
    option.hidden = hidden && hidden->is_boolean() && hidden->get<bool>();
    return option;
}

} // namespace

QCoro::Task<KernelAccountStatus> CodexAccountRequests::accountStatus()
{
    // The client comes in as an argument instead of being captured, so a repeated run uses the new
    // client and not the one that failed.
    const CodexAppServerConnection::ClientOperation read = [](Client client) {
        return requestOn(std::move(client), QString::fromLatin1(protocol::method::accountRead), accountReadParams(),
                         protocol::timeout::accountRead);
    };
    KernelAccountStatus status;
    try {
        const JsonValue answer = co_await m_connection.withTransportRetry(read);
        const Json account = map(json::member(answer.json(), protocol::result::account));
        // An account without members is an ordinary answer meaning signed out; the error state is
        // kept for thrown failures.
        if (account.empty()) {
            status.state = KernelAccountState::signedOut;
        } else {
            status.state = KernelAccountState::signedIn;
            status.authType = text(json::member(account, "type"));
            status.email = text(json::member(account, protocol::result::email));
            status.planType = text(json::member(account, protocol::result::planType));
        }
    } catch (...) {
        // Replaces the whole status, so no account field read before the failure remains beside
        // the error.
        status = KernelAccountStatus{.state = KernelAccountState::error, .error = errorMessage(std::current_exception())};
    }
    co_return status;
}

// Unlike accountStatus(), this lets a failure through. An address that webUrl() refuses is no
// failure: it comes back empty, so the caller has to expect either address to be missing.
QCoro::Task<KernelLoginChallenge> CodexAccountRequests::startLogin()
{
    const CodexAppServerConnection::ClientOperation login = [](Client client) {
        const JsonObject params(Json{{protocol::param::type, protocol::value::loginTypeChatgpt}});
        return requestOn(std::move(client), QString::fromLatin1(protocol::method::accountLoginStart), params,
                         protocol::timeout::accountLoginStart);
    };
    const JsonValue answer = co_await m_connection.withTransportRetry(login);
    const Json &result = answer.json();
    co_return KernelLoginChallenge{.authUrl = webUrl(text(json::member(result, protocol::result::authUrl))),
                                   .verificationUrl =
                                       webUrl(text(json::member(result, protocol::result::verificationUrl))),
                                   .userCode = text(json::member(result, protocol::result::userCode))};
}

QCoro::Task<void> CodexAccountRequests::logout()
{
    // Taken before the first wait, during which this object may be destroyed; the check after it
    // must come before m_connection is used again.
    const LifetimeToken alive = m_lifetime.token();
    co_await m_connection.start();
    CodexAppServerConnection::requireAlive(alive);
    const Client client = m_connection.requireClient();
    // Sent without withTransportRetry(), so a failure here goes straight to the caller.
    co_await requestOn(client, QString::fromLatin1(protocol::method::accountLogout), std::nullopt, std::nullopt);
}

// Collects the pages into one list. If the first answer holds two models and the cursor "c1", and
// the second holds one model and no cursor, two requests give three options. A failure on a later
// page discards what was gathered, so the caller gets the whole list or an exception.
QCoro::Task<QList<KernelModelOption>> CodexAccountRequests::listModels()
{
    const LifetimeToken alive = m_lifetime.token();
    co_await m_connection.start();
    QList<KernelModelOption> options;
    QString cursor;
    for (;;) {
        // Repeated for each page, since every request is a wait in which this object may go away
        // or the connection may change its client.
        CodexAppServerConnection::requireAlive(alive);
        const Client client = m_connection.requireClient();
        Json params{{protocol::param::includeHidden, false}, {protocol::param::limit, protocol::value::modelListLimit}};
        // The first page is asked for without a cursor, and later ones with the cursor of the
        // answer before.
        if (!cursor.isEmpty())
            params[protocol::param::cursor] = json::fromString(cursor);
        const JsonObject pageParams(std::move(params));
        const JsonValue answer = co_await requestOn(client, QString::fromLatin1(protocol::method::modelList),
                                                    pageParams, protocol::timeout::modelList);
        for (const Json &entry : list(json::member(answer.json(), protocol::result::data))) {
            // An entry that is no object is read as an empty one, gets an empty id and is dropped
            // below, so one bad entry does not fail the list.
            KernelModelOption option = modelOption(entry.is_object() ? entry : Json::object());
            if (!option.id.isEmpty())
                options.push_back(std::move(option));
        }
        cursor = text(json::member(answer.json(), protocol::result::nextCursor));
        if (cursor.isEmpty())
            co_return options;
    }
}

QCoro::Task<bool> CodexAccountRequests::healthCheck()
{
    const LifetimeToken alive = m_lifetime.token();
    bool healthy = false;
    try {
        co_await m_connection.start();
        CodexAppServerConnection::requireAlive(alive);
        const Client client = m_connection.requireClient();
        // The content of the answer is not looked at: a signed-out account is healthy too, and
        // only a failure to start or to answer is not.
        co_await requestOn(client, QString::fromLatin1(protocol::method::accountRead), accountReadParams(),
                           std::nullopt);
        healthy = true;
    } catch (...) {
        // The answer to the question is the failure itself: not healthy.
        healthy = false;
    }
    co_return healthy;
}
