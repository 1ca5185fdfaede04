#pragma once

#include "services/execution_host/worker_command_execution.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <map>
#include <memory>
#include <optional>

// The host's `executions`: every command received and not yet settled, by
// command id, in the order the ids first came. It also keeps, per session,
// the commands that count as its local work, so that the end of one finds
// the session's others without reading every command in flight: a flood of
// commands costs each the same, however many are in.
class WorkerCommandRegistry {
public:
    using Entry = std::shared_ptr<WorkerCommandExecution>;

    bool contains(const QString &commandId) const { return m_entries.contains(commandId); }
    qsizetype size() const { return m_entries.size(); }
    bool isEmpty() const { return m_entries.isEmpty(); }

    // Null when absent; valid until the registry changes.
    const Entry *find(const QString &commandId) const;
    // Replacing an entry keeps the id's place. An execution that is running
    // already counts as its session's work.
    void insert(const QString &commandId, Entry execution);
    std::optional<Entry> take(const QString &commandId);
    bool remove(const QString &commandId) { return take(commandId).has_value(); }

    // Ids in the order they first came.
    QList<QString> keys() const;

    // Sets the execution's `running` flag; the registry must hold it. Every
    // change of the flag of a registered execution goes through here.
    void setRunning(const Entry &execution, bool running);
    // The last running execution of the session in registry order, other
    // than `except`; null when there is none.
    Entry lastRunningOfSession(const QString &sessionId, const WorkerCommandExecution *except) const;

private:
    struct Slot {
        Entry execution;
        // The id's place: its first insertion.
        quint64 order = 0;
    };

    void countAsWork(const QString &sessionId, quint64 order, const QString &commandId, bool running);

    QHash<QString, Slot> m_entries;
    std::map<quint64, QString> m_order;
    // Each session's running commands by their place.
    QHash<QString, std::map<quint64, QString>> m_running;
    quint64 m_next = 0;
};
