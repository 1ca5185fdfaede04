#pragma once

#include "memory/faceted/models.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <optional>

// How many documents hold each (facet, term) pair, and how many documents
// were seen.
class DocFrequencyIndex {
public:
    qint64 documentCount() const { return m_n; }
    // 0 for a pair never seen.
    qint64 frequency(const QString &facetKey, const QString &term) const;

    // One more document; each distinct pair of it counts once.
    void observe(const FacetMap<QStringList> &termsByFacet);
    // {"N", "df": [[facet key, term, count], ...]}; a pair whose term holds
    // "|" cannot be split back and is left out.
    Json toMap() const;
    // None when a value has the wrong type; list entries that are not
    // three items, hold a null name or a count below 1 are skipped.
    static std::optional<DocFrequencyIndex> fromMap(const Json &map);
    void clear();
    void restoreFrom(const DocFrequencyIndex &other);

private:
    static QString pairKey(const QString &facetKey, const QString &term);

    qint64 m_n = 0;
    QHash<QString, qint64> m_df;
    // Insertion order of the pairs, so the written list is stable.
    QStringList m_order;
};
