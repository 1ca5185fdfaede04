#pragma once

#include "memory/faceted/models.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

// The entries of one project index: an append-only JSON-lines file, and the
// document-frequency file beside it ("<index path>.idf.json"), which is
// rewritten whole on each save.
class MemoryStore {
public:
    explicit MemoryStore(QString indexPath);

    const QString &indexPath() const { return m_indexPath; }
    QString idfPath() const { return m_indexPath + QStringLiteral(".idf.json"); }

    // Once: reads the index (a later line with the same id replaces the
    // earlier entry in place; undecodable lines are skipped) and the
    // document-frequency file (none when it does not decode).
    void open();
    bool isOpen() const { return m_opened; }

    // The operations below raise StateError "MemoryStore not opened. Call
    // open() first." before open().
    // Keeps the entry and appends its line; raises FileSystemError.
    void add(const MemoryEntry &entry);
    int count() const;
    bool contains(const QString &id) const;
    // One map per entry: its vectors under their facet keys, its terms under
    // "_terms_" + facet key, and _id, _summary, _created_at,
    // _mentioned_time, _conversation_id, _chunk_index.
    QList<Json> getAllIndex() const;

    const std::optional<Json> &idfMap() const { return m_idfMap; }
    // Keeps the map and writes it; raises FileSystemError.
    void saveIdfMap(const Json &map);

private:
    void requireOpen() const;

    QString m_indexPath;
    QHash<QString, MemoryEntry> m_entries;
    QStringList m_order;
    std::optional<Json> m_idfMap;
    bool m_opened = false;
};
