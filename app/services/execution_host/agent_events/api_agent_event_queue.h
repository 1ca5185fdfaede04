#pragma once

#include "core/json.h"
#include "core/lifetime.h"
#include "services/execution_host/agent_events/durable_agent_event_coordinator.h"
#include "services/execution_host/agent_events/durable_agent_event_store.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class AgentDiagnosticLogService;
class ApiService;
class Clock;

// The process-wide services the chat-event queues of an API client are made
// with; the composition root holds them.
struct ApiAgentEventQueueServices {
    Clock &clock;
    AgentDiagnosticLogService &diagnostics;
    DurableAgentEventStore::Cipher cipher;
    // The store file; DurableAgentEventStore::defaultDatabasePath in the
    // application.
    QString databasePath;
};

// The durable queues that post chat events (PushMessage payloads) to the
// cloud's push route through an API client.
class ApiAgentEventQueue {
public:
    ApiAgentEventQueue() = delete;

    // "account:<account cache id>|server:<base URL>".
    static QString scopeKey(const QString &accountCacheId, const QString &baseUrl);

    // A new coordinator of the same scope and delivery for the account signed
    // in now, with its own store and random source and a poll interval of
    // 20 ms; the client must outlive it.
    static std::unique_ptr<DurableAgentEventCoordinator> createForApi(ApiService &api, std::function<double()> random,
                                                                      std::unique_ptr<DurableAgentEventStore> store,
                                                                      Clock &clock,
                                                                      AgentDiagnosticLogService &diagnostics);

    // Posts one stored PushMessage through the matching push route: stream
    // errors as stream errors, final text messages as final agent messages,
    // everything else as stream events. FormatError "invalid durable agent
    // event identity" without an id or session id, "server did not commit
    // the agent event" unless the answer's "success" or "ok" is true.
    static QCoro::Task<void> deliver(ApiService &api, Json payload);
};

// The chat-event queues of one API client, one per account. The composition
// root holds the application's one and hands it to whoever mirrors events.
class ApiAgentEventQueues {
public:
    // The client must outlive the queues.
    ApiAgentEventQueues(ApiService &api, ApiAgentEventQueueServices services);
    ~ApiAgentEventQueues();
    ApiAgentEventQueues(const ApiAgentEventQueues &) = delete;
    ApiAgentEventQueues &operator=(const ApiAgentEventQueues &) = delete;

    // The coordinator for the account signed in now, made on first use with
    // the default settings and not started here. Another account gets a
    // coordinator of its own, so its events never share a scope nor go out
    // under another account's token; each delivers only while its account is
    // signed in. StateError "agent event queue is disposed" after dispose().
    DurableAgentEventCoordinator &forCurrentAccount();
    // Disposes every coordinator made, one after another.
    QCoro::Task<void> dispose();

private:
    ApiService &m_api;
    ApiAgentEventQueueServices m_services;
    QHash<QString, std::shared_ptr<DurableAgentEventCoordinator>> m_byAccount;
    bool m_disposed = false;
    Lifetime m_lifetime;
};
