/*
 * Builds parsed sync records by passing generated JSON documents through the app's own fromJson
 * parsers, keeping the events in the order given.
 */
#include "support/sync_event_fixture.h"

AccountSyncEvent syncEvent(const EventSpec &spec)
{
    return AccountSyncEvent::fromJson(syncEventJson(spec));
}

AccountSyncBatch syncBatch(const std::vector<EventSpec> &events, const QString &nextToken)
{
    std::vector<Json> list;
    for (const EventSpec &spec : events)
        list.push_back(syncEventJson(spec));
    return AccountSyncBatch::fromJson(syncBatchJson(list, nextToken));
}
