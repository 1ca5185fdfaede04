/*
 * Ties the durable event queue to an API client. coordinatorFor() gives each coordinator a scope,
 * an account check and a delivery function; when a row is due, the coordinator calls that
 * function, which ends in deliver(). deliver() rebuilds the message, picks a push route and throws
 * unless the server confirms, and the type of the exception decides whether the row is retried.
 * ApiAgentEventQueues keeps the coordinators by account id, so switching back to an account finds
 * its earlier one.
 */
#include "services/execution_host/agent_events/api_agent_event_queue.h"

#include "core/errors.h"
#include "models/push_message.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_session_routes.h"


#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

// Sets options.account whatever the caller passed. The id is read once and fixed for the scope and
// the account check, while the callback reads the live one, so the coordinator can tell when
// another account is signed in. The lambdas keep a plain pointer to the client.
std::unique_ptr<DurableAgentEventCoordinator> coordinatorFor(ApiService &api,
                                                             std::unique_ptr<DurableAgentEventStore> store,
                                                             Clock &clock, AgentDiagnosticLogService &diagnostics,
                                                             DurableAgentEventCoordinatorOptions options)
{
    const QString account = api.accountCacheId();
    ApiService *client = &api;
    options.account = DurableAgentEventAccount{account, [client] { return client->accountCacheId(); }};
    DurableAgentEventCoordinator::Delivery deliver = [client](Json payload) {
        return ApiAgentEventQueue::deliver(*client, std::move(payload));
    };
    return std::make_unique<DurableAgentEventCoordinator>(std::move(deliver),
                                                          ApiAgentEventQueue::scopeKey(account, api.baseUrl()),
                                                          std::move(store), clock, diagnostics, std::move(options));
}

// The members every push route shares, from the stored message.
template<typename Push>
Push agentEventPush(const PushMessage &message, const QString &streamId)
{
    Push push;
    push.content = message.content;
    push.conversationId = message.conversationId;
    // A retry posts the stored message again and so carries the same event id.
    push.eventId = message.id;
    push.metadata = message.metadata;
    push.opencodeMessageId = message.opencodeMessageId;
    push.opencodeSessionId = message.opencodeSessionId;
    push.sessionId = message.sessionId;
    push.streamId = streamId;
    return push;
}

} // namespace

// The server is part of the scope, so one account on two servers has two separate queues.
QString ApiAgentEventQueue::scopeKey(const QString &accountCacheId, const QString &baseUrl)
{
    return QStringLiteral("account:") + accountCacheId + QStringLiteral("|server:") + baseUrl;
}

std::unique_ptr<DurableAgentEventCoordinator> ApiAgentEventQueue::createForApi(
    ApiService &api, std::function<double()> random, std::unique_ptr<DurableAgentEventStore> store, Clock &clock,
    AgentDiagnosticLogService &diagnostics)
{
    DurableAgentEventCoordinatorOptions options;
    options.pollInterval = 20ms;
    // May be empty; the coordinator then uses its secure random source.
    options.random = std::move(random);
    return coordinatorFor(api, std::move(store), clock, diagnostics, std::move(options));
}

QCoro::Task<void> ApiAgentEventQueue::deliver(ApiService &api, Json payload)
{
    const PushMessage message = PushMessage::fromJson(payload);
    // Ids made of blanks count as missing. The coordinator treats a FormatError as permanent, so
    // such a row is not tried again.
    if (message.id.trimmed().isEmpty() || message.sessionId.trimmed().isEmpty())
        throw FormatError(QStringLiteral("invalid durable agent event identity"));

    Json answer;
    // The order of the tests decides the route: a "text" message that is not final falls through
    // to the stream events. Only the final route sends the plain streamId; the other two send
    // streamKey().
    if (message.msgType == QStringLiteral("stream_error")) {
        auto push = agentEventPush<api_routes::StreamErrorPush>(message, message.streamKey());
        answer = co_await api_routes::pushStreamError(api, std::move(push));
    } else if (message.msgType == QStringLiteral("text") && message.isFinal) {
        auto push = agentEventPush<api_routes::FinalAgentMessagePush>(message, message.streamId);
        push.chunkIndex = message.chunkIndex;
        push.commandName = message.commandName;
        push.partId = message.partId;
        push.stage = message.stage;
        answer = co_await api_routes::pushFinalAgentMessage(api, std::move(push));
    } else {
        auto push = agentEventPush<api_routes::StreamEventPush>(message, message.streamKey());
        push.chunkIndex = message.chunkIndex;
        push.commandName = message.commandName;
        push.eventType = message.eventType;
        push.isFinal = message.isFinal;
        push.partId = message.partId;
        push.renderTarget = message.renderTarget;
        push.stage = message.stage;
        answer = co_await api_routes::pushStreamEvent(api, std::move(push));
    }
    // One true member is enough: {"ok": true} passes, even beside "success": false, and an answer
    // with neither throws. As a FormatError this too is permanent for the coordinator.
    if (json::boolean(answer, "success") != true && json::boolean(answer, "ok") != true)
        throw FormatError(QStringLiteral("server did not commit the agent event"));
}

ApiAgentEventQueues::ApiAgentEventQueues(ApiService &api, ApiAgentEventQueueServices services)
    : m_api(api)
    , m_services(std::move(services))
{
}

ApiAgentEventQueues::~ApiAgentEventQueues() = default;

DurableAgentEventCoordinator &ApiAgentEventQueues::forCurrentAccount()
{
    // Checked before the lookup, so no coordinator is made that the loop in dispose() would miss.
    if (m_disposed)
        throw StateError(QStringLiteral("agent event queue is disposed"));
    std::shared_ptr<DurableAgentEventCoordinator> &coordinator = m_byAccount[m_api.accountCacheId()];
    if (!coordinator) {
        auto store = std::make_unique<DurableAgentEventStore>(m_services.databasePath, m_services.cipher,
                                                              m_services.clock, m_services.diagnostics);
        coordinator = coordinatorFor(m_api, std::move(store), m_services.clock, m_services.diagnostics, {});
    }
    // Entries are not removed while this object lives, and the map holds pointers, so the
    // reference stays good when other accounts are added.
    return *coordinator;
}

QCoro::Task<void> ApiAgentEventQueues::dispose()
{
    // Set before the first await, so forCurrentAccount() already throws while the coordinators are
    // still finishing.
    m_disposed = true;
    const LifetimeToken alive = m_lifetime.token();
    // Each keeps its coordinator alive while it is disposed.
    const QList<std::shared_ptr<DurableAgentEventCoordinator>> coordinators = m_byAccount.values();
    for (const std::shared_ptr<DurableAgentEventCoordinator> &coordinator : coordinators) {
        co_await coordinator->dispose();
        // This object may have been destroyed during the wait; the loop then ends here.
        if (!alive)
            co_return;
    }
}
