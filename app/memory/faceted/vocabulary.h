#pragma once

#include "memory/faceted/models.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <array>

// The terms of one facet: canonical terms and aliases alike, the alias map,
// and the longest term's length in UTF-16 code units.
struct DimensionVocab {
    QSet<QString> terms;
    QHash<QString, QString> aliases;
    qsizetype longest = 0;

    void addTerm(const QString &term);
    void addAlias(const QString &alias, const QString &term);
    bool isEmpty() const { return terms.isEmpty(); }
};

// The 18 facet vocabularies and the greedy longest match over them.
class VocabularyManager {
public:
    VocabularyManager() = default;

    DimensionVocab &vocab(Dimension dimension) { return m_vocabs[size_t(dimension)]; }
    const DimensionVocab &vocab(Dimension dimension) const { return m_vocabs[size_t(dimension)]; }

    // Adds the `terms` texts, then every `aliases` entry. Raises FormatError
    // at the first value of the wrong type; what was added before it stays.
    void loadDimData(Dimension dimension, const Json &document);

    // From the start of the text on, the longest term of any facet at each
    // position (ties keep the earlier facet), canonicalised; a position with
    // no match moves on by one code unit.
    QList<MatchResult> match(const QString &text) const;
    // Every facet in order, each with its distinct matched terms in order of
    // first match.
    FacetMap<QStringList> extractDimensions(const QString &text) const;

private:
    std::array<DimensionVocab, kDimensionCount> m_vocabs;
};
