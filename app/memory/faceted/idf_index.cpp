/*
 * Counts in how many observed documents each facet and term pair occurs, and converts those counts
 * to and from JSON. The hash holds the counts and the list holds the same keys in order of first
 * sight; each method that adds a key to one adds it to the other, so that toMap() writes each pair
 * once and in a stable order.
 */
#include "memory/faceted/idf_index.h"

#include <QtCore/QSet>

#include <nlohmann/json.hpp>

QString DocFrequencyIndex::pairKey(const QString &facetKey, const QString &term)
{
    return facetKey + QLatin1Char('|') + term;
}

qint64 DocFrequencyIndex::frequency(const QString &facetKey, const QString &term) const
{
    // value() gives 0 for a missing key without inserting it, so the order list stays in step.
    return m_df.value(pairKey(facetKey, term));
}

void DocFrequencyIndex::observe(const FacetMap<QStringList> &termsByFacet)
{
    // A document without terms still counts towards the total.
    ++m_n;
    QSet<QString> seen;
    for (const auto &[facetKey, terms] : termsByFacet) {
        for (const QString &term : terms) {
            const QString key = pairKey(facetKey, term);
            // Terms "a", "a", "b" in one facet raise two counts by 1 each.
            if (seen.contains(key))
                continue;
            seen.insert(key);
            if (!m_df.contains(key))
                m_order.append(key);
            ++m_df[key];
        }
    }
}

Json DocFrequencyIndex::toMap() const
{
    Json df = Json::array();
    for (const QString &key : m_order) {
        const QStringList parts = key.split(QLatin1Char('|'));
        if (parts.size() != 2)
            continue;
        df.push_back(Json::array({json::fromString(parts[0]), json::fromString(parts[1]), m_df.value(key)}));
    }
    Json map = Json::object();
    map["N"] = m_n;
    map["df"] = std::move(df);
    return map;
}

std::optional<DocFrequencyIndex> DocFrequencyIndex::fromMap(const Json &map)
{
    if (!map.is_object())
        return std::nullopt;
    DocFrequencyIndex index;
    if (const Json *n = json::member(map, "N"); n && !n->is_null()) {
        if (!n->is_number())
            return std::nullopt;
        // A fractional number is cut to a whole one, so 3.7 loads as 3; a missing or null total
        // stays 0.
        index.m_n = n->is_number_float() ? qint64(n->get<double>()) : n->get<qint64>();
    }
    const Json *df = json::member(map, "df");
    if (!df || df->is_null())
        return index;
    if (!df->is_array())
        return std::nullopt;
    for (const Json &item : *df) {
        if (!item.is_array())
            return std::nullopt;
        if (item.size() != 3 || item[0].is_null() || item[1].is_null())
            continue;
        if (!item[2].is_number())
            return std::nullopt;
        const qint64 count = item[2].is_number_float() ? qint64(item[2].get<double>()) : item[2].get<qint64>();
        if (count <= 0)
            continue;
        const QString key = pairKey(json::asTextForm(item[0]).value_or(QString()),
                                    json::asTextForm(item[1]).value_or(QString()));
        if (!index.m_df.contains(key))
            index.m_order.append(key);
        // When a pair is listed twice the later count wins, while its place in the order stays
        // that of the first.
        index.m_df[key] = count;
    }
    return index;
}

void DocFrequencyIndex::clear()
{
    m_n = 0;
    m_df.clear();
    m_order.clear();
}

void DocFrequencyIndex::restoreFrom(const DocFrequencyIndex &other)
{
    m_n = other.m_n;
    m_df = other.m_df;
    m_order = other.m_order;
}
