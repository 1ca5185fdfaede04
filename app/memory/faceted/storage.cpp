/*
 * Keeps a project's entries in memory and mirrors each addition to a file of JSON lines. Opening
 * replays that file into a hash for lookup and a list of ids for order, and both must change
 * together. Later additions go to memory and to the end of the file. The document frequencies lie
 * in a second file, which may be missing or unreadable because the retriever can rebuild them.
 */
#include "memory/faceted/storage.h"

#include "core/errors.h"
#include "memory/memory_files.h"

#include <QtCore/QFile>

#include <nlohmann/json.hpp>

MemoryStore::MemoryStore(QString indexPath)
    : m_indexPath(std::move(indexPath))
{
}

void MemoryStore::requireOpen() const
{
    if (!m_opened)
        throw StateError(QStringLiteral("MemoryStore not opened. Call open() first."));
}

void MemoryStore::open()
{
    if (m_opened)
        return;
    QFile index(m_indexPath);
    // A missing index is a new project and leaves the store empty; a file that exists but cannot
    // be read is an error, so it is not mistaken for an empty one.
    if (index.exists() && !index.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot read memory index ") + m_indexPath + QStringLiteral(": ")
                                  + index.errorString(),
                              m_indexPath);
    if (index.isOpen()) {
        for (const QByteArray &line : index.readAll().split('\n')) {
            // The newline after the last record yields an empty final piece, which is dropped
            // here.
            if (line.trimmed().isEmpty())
                continue;
            const std::optional<Json> decoded = json::parse(line);
            std::optional<MemoryEntry> entry = decoded ? MemoryEntry::fromJson(*decoded) : std::nullopt;
            if (!entry)
                continue;
            // Tested before the insert, which would make the id present. Lines with ids a, b, a
            // give the order a, b, with a holding the content of the third line.
            if (!m_entries.contains(entry->id))
                m_order.append(entry->id);
            m_entries.insert(entry->id, std::move(*entry));
        }
    }
    QFile idf(idfPath());
    if (idf.open(QIODevice::ReadOnly)) {
        std::optional<Json> decoded = json::parse(idf.readAll());
        // Otherwise the map stays unset, which makes FacetedRetriever::initIdf rebuild it.
        if (decoded && decoded->is_object())
            m_idfMap = std::move(*decoded);
    }
    // Set last, so an exception above leaves the store closed and requireOpen keeps refusing.
    m_opened = true;
}

void MemoryStore::add(const MemoryEntry &entry)
{
    requireOpen();
    if (!m_entries.contains(entry.id))
        m_order.append(entry.id);
    m_entries.insert(entry.id, entry);
    // Adding a known id appends a second line and leaves the old one in the file; the next open
    // lets the later line win. The newline ends the record, since open splits there.
    memory_files::append(m_indexPath, json::dump(entry.toJson()) + '\n');
}

int MemoryStore::count() const
{
    requireOpen();
    return int(m_entries.size());
}

bool MemoryStore::contains(const QString &id) const
{
    return m_entries.contains(id);
}

QList<Json> MemoryStore::getAllIndex() const
{
    requireOpen();
    QList<Json> index;
    // Walks the id list because a QHash has no dependable order; rows come out in the order in
    // which ids first appeared.
    for (const QString &id : m_order) {
        const MemoryEntry &entry = m_entries[id];
        Json row = Json::object();
        for (const auto &[key, vector] : entry.dimVectors) {
            Json list = Json::array();
            for (const double value : vector)
                list.push_back(value);
            row[key.toStdString()] = std::move(list);
        }
        // A facet's vector and terms share one row, so the prefix keeps the terms from overwriting
        // the vector under the bare key.
        for (const auto &[key, terms] : entry.dimTerms)
            row["_terms_" + key.toStdString()] = json::fromStringList(terms);
        row["_id"] = json::fromString(entry.id);
        row["_summary"] = json::fromString(entry.summary);
        row["_created_at"] = entry.createdAt;
        row["_mentioned_time"] = json::fromString(entry.mentionedTime);
        row["_conversation_id"] = json::fromString(entry.conversationId);
        row["_chunk_index"] = entry.chunkIndex;
        index.append(std::move(row));
    }
    return index;
}

void MemoryStore::saveIdfMap(const Json &map)
{
    m_idfMap = map;
    memory_files::replace(idfPath(), json::dump(map));
}
