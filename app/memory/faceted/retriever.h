#pragma once

#include "memory/faceted/engine.h"
#include "memory/faceted/idf_index.h"
#include "memory/faceted/storage.h"
#include "memory/faceted/time_decay.h"
#include "memory/faceted/vocabulary.h"

#include <exception>
#include <functional>
#include <memory>

class Clock;

// Files memories of one project by facet: matched terms, their vectors,
// relative time labels, and document frequencies beside the index. Here it
// is only fed; nothing queries it yet.
class FacetedRetriever {
public:
    // Told when the document frequencies could not be saved; the retriever
    // goes on without them.
    using SaveFailureReport = std::function<void(std::exception_ptr)>;

    // Adds every relative time label to the time facet of the vocabulary,
    // which the retrievers of all projects share.
    FacetedRetriever(std::unique_ptr<MemoryStore> store, std::shared_ptr<VocabularyManager> vocabulary,
                     const Clock &clock, SaveFailureReport reportSaveFailure);

    MemoryStore &store() { return *m_store; }
    const DocFrequencyIndex &docFrequencies() const { return m_idf; }

    // Takes over the stored frequencies when they cover exactly the stored
    // entries; otherwise rebuilds them from the index and saves them.
    void initIdf();
    // Raises what MemoryStore::add raises; saving the frequencies never
    // raises.
    QString addMemory(const QString &content, const QString &id, const Json &metadata, const QString &analysedText,
                      const QString &summary, double time);

private:
    void persistIdf();

    std::unique_ptr<MemoryStore> m_store;
    std::shared_ptr<VocabularyManager> m_vocabulary;
    FacetedEngine m_engine;
    TimeDecay m_time;
    DocFrequencyIndex m_idf;
    SaveFailureReport m_reportSaveFailure;
};
