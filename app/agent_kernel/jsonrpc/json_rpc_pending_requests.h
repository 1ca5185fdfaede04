#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/json_value.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>

// The requests sent and not yet answered: numbers them, finds the one an
// answer belongs to, runs their time-outs on the clock and fails them all at
// once when the agent goes away.
class JsonRpcPendingRequests {
public:
    explicit JsonRpcPendingRequests(Clock &clock)
        : m_clock(&clock)
    {
    }

    struct Request {
        qint64 id = 0;
        Completer<JsonValue> completion;
    };

    // Enters a request under the next id: 1 first, then one more each time.
    Request add(QString method);
    // When the time-out runs out before an answer, the request fails with
    // the error made then. Nothing happens for a request no longer pending.
    void startTimeout(qint64 id, std::chrono::microseconds timeout, std::function<std::exception_ptr()> error);
    // Removes the request and gives its completion; none when it is not
    // pending (never sent, answered already, or failed).
    std::optional<Completer<JsonValue>> take(qint64 id);
    // Fails every pending request with the error, oldest first, and empties
    // the table. A resumed waiter may destroy the table's owner: nothing of
    // the table is touched once the first one has run.
    void failAll(std::exception_ptr error);

    // The methods of the pending requests, oldest first.
    QStringList methods() const;
    bool isEmpty() const { return m_entries.empty(); }

private:
    struct Entry {
        QString method;
        Completer<JsonValue> completion;
        ClockTimer timeout;
    };

    Clock *m_clock;
    std::map<qint64, Entry> m_entries;
    qint64 m_nextId = 1;
};
