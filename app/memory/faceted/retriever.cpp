/*
 * Turns a piece of text into a stored, faceted memory and keeps the document frequencies in step
 * with the store. The constructor prepares the vocabulary, initIdf then loads or rebuilds the
 * frequencies, and addMemory extracts terms, adds time labels, embeds, stores and counts, in that
 * order. The store must be open before initIdf or addMemory is called. The index is the source of
 * truth, and the frequencies are derived from it.
 */
#include "memory/faceted/retriever.h"

#include <nlohmann/json.hpp>

FacetedRetriever::FacetedRetriever(std::unique_ptr<MemoryStore> store, std::shared_ptr<VocabularyManager> vocabulary,
                                   const Clock &clock, SaveFailureReport reportSaveFailure)
    : m_store(std::move(store))
    , m_vocabulary(std::move(vocabulary))
    , m_time(clock)
    , m_reportSaveFailure(std::move(reportSaveFailure))
{
    // The vocabulary may already hold these labels from another retriever; terms are kept in a
    // set, so adding them again changes nothing.
    DimensionVocab &timeFacet = m_vocabulary->vocab(Dimension::nounTime);
    for (const QString &term : TimeDecay::getAllTimeTerms())
        timeFacet.addTerm(term);
}

void FacetedRetriever::initIdf()
{
    if (const std::optional<Json> &stored = m_store->idfMap()) {
        const std::optional<DocFrequencyIndex> restored = DocFrequencyIndex::fromMap(*stored);
        // A map left behind by a failed save covers fewer entries than the index, and the
        // differing counts send it to the rebuild below.
        if (restored && restored->documentCount() == m_store->count()) {
            m_idf.restoreFrom(*restored);
            return;
        }
    }
    m_idf.clear();
    for (const Json &row : m_store->getAllIndex()) {
        FacetMap<QStringList> terms;
        for (const Dimension dimension : allDimensions()) {
            const QString key = dimensionKey(dimension);
            // The "_terms_" prefix must match the one MemoryStore::getAllIndex writes. A facet
            // without terms has no such member and falls back to null.
            const QStringList list = json::asStringList(row.value("_terms_" + key.toStdString(), Json()));
            if (!list.isEmpty())
                terms.emplace_back(key, list);
        }
        if (!terms.empty())
            m_idf.observe(terms);
    }
    persistIdf();
}

void FacetedRetriever::persistIdf()
{
    // The frequencies can always be rebuilt from the index, so a failed
    // save costs a rebuild at the next opening and nothing more.
    try {
        m_store->saveIdfMap(m_idf.toMap());
    } catch (...) {
        if (m_reportSaveFailure)
            m_reportSaveFailure(std::current_exception());
    }
}

QString FacetedRetriever::addMemory(const QString &content, const QString &id, const Json &metadata,
                                    const QString &analysedText, const QString &summary, double time)
{
    FacetMap<QStringList> dimensions = m_vocabulary->extractDimensions(analysedText);
    // Indexing by enum value works because extractDimensions returns a slot for each facet in enum
    // order, empty ones included. The reference lets the labels be written back before the terms
    // are embedded and stored.
    QStringList &timeTerms = dimensions[size_t(Dimension::nounTime)].second;
    timeTerms = m_time.enrichWhenDimension(timeTerms, time);

    MemoryEntry entry;
    entry.id = id;
    entry.summary = summary;
    entry.content = content;
    entry.createdAt = time;
    entry.dimVectors = m_engine.embedTerms(dimensions);
    for (auto &[key, terms] : dimensions) {
        if (!terms.isEmpty())
            entry.dimTerms.emplace_back(key, terms);
    }
    entry.metadata = metadata.is_object() ? metadata : Json::object();
    m_store->add(entry);
    // Counted after the store has accepted the entry, so an exception from add leaves the
    // frequencies as they were.
    if (!entry.dimTerms.empty()) {
        m_idf.observe(entry.dimTerms);
        persistIdf();
    }
    return id;
}
