/*
 * Turns each facet's terms into a fixed-size vector by counting hashed byte sequences, with no
 * state kept between calls.
 */
#include "memory/faceted/engine.h"

#include <cmath>

quint32 CharNGramEmbedder::fnv1a(const char *bytes, qsizetype length)
{
    quint32 hash = 2166136261u;
    for (qsizetype i = 0; i < length; ++i) {
        // The cast keeps bytes above 127 from being sign-extended, which would flip the upper hash
        // bits where char is signed.
        hash ^= quint8(bytes[i]);
        hash *= 16777619u;
    }
    return hash;
}

QList<double> CharNGramEmbedder::embed(const QStringList &terms) const
{
    QList<double> vector(kDimensions, 0.0);
    for (const QString &term : terms) {
        const QByteArray bytes = term.toUtf8();
        for (qsizetype n = 1; n <= 3; ++n) {
            // N-grams stay within one term: "ab" counts "a", "b" and "ab", so three distinct
            // buckets end at about 0.577 each. The mask must match kDimensions.
            for (qsizetype start = 0; start + n <= bytes.size(); ++start)
                vector[fnv1a(bytes.constData() + start, n) & 0xFFu] += 1.0;
        }
    }
    double norm = 0;
    for (const double value : vector)
        norm += value * value;
    norm = std::sqrt(norm);
    if (norm > 0) {
        for (double &value : vector)
            value /= norm;
    }
    return vector;
}

FacetMap<QList<double>> FacetedEngine::embedTerms(const FacetMap<QStringList> &termsByFacet) const
{
    FacetMap<QList<double>> vectors;
    for (const auto &[key, terms] : termsByFacet) {
        if (!terms.isEmpty())
            vectors.emplace_back(key, m_embedder.embed(terms));
    }
    return vectors;
}
