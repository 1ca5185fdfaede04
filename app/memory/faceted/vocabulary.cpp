/*
 * Finds known terms in free text and sorts them by facet. Loading fills a set of terms and an
 * alias map per facet; matching then scans the text once from left to right and takes the longest
 * hit at each place. Extraction groups those hits by facet and removes repeats. Matching relies on
 * the recorded longest term length, so terms have to be added through addTerm or addAlias.
 */
#include "memory/faceted/vocabulary.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

void DimensionVocab::addTerm(const QString &term)
{
    terms.insert(term);
    // Bounds the search in match; were it too small, longer terms would go unfound.
    longest = std::max(longest, term.size());
}

void DimensionVocab::addAlias(const QString &alias, const QString &term)
{
    // Both texts become matchable, and the map leads from alias to term. A second target for the
    // same alias replaces the first.
    addTerm(term);
    aliases.insert(alias, term);
    addTerm(alias);
}

void VocabularyManager::loadDimData(Dimension dimension, const Json &document)
{
    DimensionVocab &target = vocab(dimension);
    if (!document.is_object())
        throw FormatError(QStringLiteral("vocabulary is not an object"));
    if (const Json *terms = json::member(document, "terms")) {
        if (!terms->is_array())
            throw FormatError(QStringLiteral("terms is not a list"));
        for (const Json &term : *terms) {
            if (!term.is_string())
                throw FormatError(QStringLiteral("term is not a text"));
            target.addTerm(QString::fromStdString(term.get<std::string>()));
        }
    }
    if (const Json *aliases = json::member(document, "aliases")) {
        if (!aliases->is_object())
            throw FormatError(QStringLiteral("aliases is not an object"));
        for (const auto &[alias, term] : aliases->items()) {
            if (!term.is_string())
                throw FormatError(QStringLiteral("alias target is not a text"));
            target.addAlias(QString::fromStdString(alias), QString::fromStdString(term.get<std::string>()));
        }
    }
}

QList<MatchResult> VocabularyManager::match(const QString &text) const
{
    QList<MatchResult> results;
    qsizetype position = 0;
    while (position < text.size()) {
        qsizetype bestLength = 0;
        MatchResult best{Dimension::nounPerson, {}};
        for (const Dimension dimension : allDimensions()) {
            const DimensionVocab &facet = vocab(dimension);
            if (facet.isEmpty())
                continue;
            // Tries the longest possible piece first. With terms "ab" and "abc", the text "xabcd"
            // gives nothing at 0, "abc" at 1, then continues at 4. Stopping above 0 means an empty
            // term cannot match.
            for (qsizetype length = std::min(facet.longest, text.size() - position); length > 0; --length) {
                const QString candidate = text.mid(position, length);
                if (!facet.terms.contains(candidate))
                    continue;
                // Strictly greater, so a tie stays with the facet tried earlier.
                if (length > bestLength) {
                    bestLength = length;
                    // The alias is followed for one step only: an alias whose target is itself an
                    // alias yields that target.
                    best = MatchResult{dimension, facet.aliases.value(candidate, candidate)};
                }
                break;
            }
        }
        if (bestLength > 0) {
            results.append(best);
            // Advances by the length found in the text, not by that of the canonical term, which
            // may differ for an alias. Matches therefore do not overlap.
            position += bestLength;
        } else {
            ++position;
        }
    }
    return results;
}

FacetMap<QStringList> VocabularyManager::extractDimensions(const QString &text) const
{
    // All facets get a slot first, so that the enum value can serve as the index below and callers
    // can rely on the same positions.
    FacetMap<QStringList> byFacet;
    for (const Dimension dimension : allDimensions())
        byFacet.emplace_back(dimensionKey(dimension), QStringList());
    for (const MatchResult &result : match(text)) {
        QStringList &terms = byFacet[size_t(result.dimension)].second;
        // Compares canonical terms, so two aliases of one term found in the same text are listed
        // once.
        if (!terms.contains(result.term))
            terms.append(result.term);
    }
    return byFacet;
}
