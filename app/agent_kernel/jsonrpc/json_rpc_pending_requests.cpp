/*
 * Keeps the pending requests in a map ordered by id, each with its completer and timer. An entry
 * leaves through take or failAll; a time-out only completes the waiter and leaves the entry in
 * place. As ids only grow, walking the map goes from the oldest request to the newest.
 */
#include "agent_kernel/jsonrpc/json_rpc_pending_requests.h"

#include <QtCore/QList>

#include <utility>

JsonRpcPendingRequests::Request JsonRpcPendingRequests::add(QString method)
{
    const qint64 id = m_nextId++;
    // The entry and the caller hold copies of one completer, so completing the entry's resumes
    // whoever waits on the caller's.
    const Completer<JsonValue> completion;
    m_entries.emplace(id, Entry{std::move(method), completion, ClockTimer()});
    return Request{id, completion};
}

void JsonRpcPendingRequests::startTimeout(qint64 id, std::chrono::microseconds timeout,
                                          std::function<std::exception_ptr()> error)
{
    const auto entry = m_entries.find(id);
    if (entry == m_entries.end())
        return;
    // Only fails the waiter; the waiter removes its entry, which drops this
    // timer from inside its own callback (both clocks allow that).
    entry->second.timeout = m_clock->singleShot(
        timeout, [completion = entry->second.completion, error = std::move(error)] { completion.completeError(error()); });
}

std::optional<Completer<JsonValue>> JsonRpcPendingRequests::take(qint64 id)
{
    const auto entry = m_entries.find(id);
    if (entry == m_entries.end())
        return std::nullopt;
    // Copied out before the erase, which destroys the entry and its timer. A second answer with
    // the same id then finds nothing.
    const Completer<JsonValue> completion = entry->second.completion;
    m_entries.erase(entry);
    return completion;
}

void JsonRpcPendingRequests::failAll(std::exception_ptr error)
{
    QList<Completer<JsonValue>> completions;
    {
        // Emptying the member first means that a request added by a resumed waiter goes into a
        // fresh table and is not failed by this call.
        const std::map<qint64, Entry> entries = std::exchange(m_entries, {});
        completions.reserve(qsizetype(entries.size()));
        for (const auto &entry : entries)
            completions.append(entry.second.completion);
        // The timers stop here, before any waiter runs.
    }
    for (const Completer<JsonValue> &completion : std::as_const(completions))
        completion.completeError(error);
}

QStringList JsonRpcPendingRequests::methods() const
{
    QStringList methods;
    methods.reserve(qsizetype(m_entries.size()));
    for (const auto &entry : m_entries)
        methods.append(entry.second.method);
    return methods;
}
