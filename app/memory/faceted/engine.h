#pragma once

#include "memory/faceted/models.h"

#include <QtCore/QList>
#include <QtCore/QStringList>

// A small hashed bag of byte n-grams: no model, the same vector on every
// machine.
class CharNGramEmbedder {
public:
    static constexpr int kDimensions = 256;

    // 256 reals: 1.0 per 1- to 3-byte n-gram of each term's UTF-8 bytes, in
    // the bucket of the low 8 bits of its 32-bit FNV-1a hash; scaled to unit
    // length unless all zero.
    QList<double> embed(const QStringList &terms) const;
    static quint32 fnv1a(const char *bytes, qsizetype length);
};

class FacetedEngine {
public:
    // A vector for every facet whose term list is not empty, in the given
    // order.
    FacetMap<QList<double>> embedTerms(const FacetMap<QStringList> &termsByFacet) const;

private:
    CharNGramEmbedder m_embedder;
};
