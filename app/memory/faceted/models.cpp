/*
 * Converts memory entries to and from the JSON they are stored as, and facets to and from their
 * text keys. Both facet lookups rest on one table indexed by enum value, so the enum and the table
 * must keep the same order. Reading refuses an entry when its id, a number or a facet list has the
 * wrong type, but fills in defaults for absent members. Writing uses the same keys that reading
 * looks up, so a key has to change on both sides at once.
 */
#include "memory/faceted/models.h"

#include <nlohmann/json.hpp>

namespace {

// Indexed by the enum value: nounTime is 4 and finds "noun_time". A new facet needs its
// enumerator, its key at the same position and a higher kDimensionCount. With too few keys the
// array still compiles and ends in null pointers.
constexpr std::array<const char *, kDimensionCount> kDimensionKeys{
    "noun_person", "noun_place",  "noun_org",    "noun_object",    "noun_time",   "noun_concept",
    "noun_project", "verb_daily", "verb_social", "verb_work",      "verb_tech",   "verb_consume",
    "verb_cognition", "adj_emotion", "adj_eval", "adj_state",      "cause",       "manner",
};

} // namespace

const std::array<Dimension, kDimensionCount> &allDimensions()
{
    // Built on the first call and then shared, so callers may hold the reference. The cast from
    // the index works because the enumerators count up from 0 without gaps.
    static const std::array<Dimension, kDimensionCount> dimensions = [] {
        std::array<Dimension, kDimensionCount> all{};
        for (int i = 0; i < kDimensionCount; ++i)
            all[size_t(i)] = Dimension(i);
        return all;
    }();
    return dimensions;
}

QString dimensionKey(Dimension dimension)
{
    return QString::fromLatin1(kDimensionKeys[size_t(dimension)]);
}

// Tries the facets in turn and compares exactly, case included: "cause" gives Dimension::cause,
// "Cause" gives nothing.
std::optional<Dimension> dimensionFromKey(const QString &key)
{
    for (const Dimension dimension : allDimensions()) {
        if (dimensionKey(dimension) == key)
            return dimension;
    }
    return std::nullopt;
}

std::optional<MemoryEntry> MemoryEntry::fromJson(const Json &json)
{
    if (!json.is_object())
        return std::nullopt;
    MemoryEntry entry;
    const std::optional<QString> id = json::string(json, "id");
    if (!id)
        return std::nullopt;
    entry.id = *id;
    entry.summary = json::textForm(json, "summary");
    entry.content = json::textForm(json, "content");
    entry.mentionedTime = json::textForm(json, "mentionedTime");
    entry.conversationId = json::textForm(json, "conversationId");
    // An absent createdAt keeps its default of 0; one that is present but not a number rejects the
    // whole entry.
    if (const Json *createdAt = json::member(json, "createdAt")) {
        if (!createdAt->is_number())
            return std::nullopt;
        entry.createdAt = createdAt->get<double>();
    }
    if (const Json *chunkIndex = json::member(json, "chunkIndex")) {
        if (!chunkIndex->is_number())
            return std::nullopt;
        // A number written with a fraction is read as double and cut toward zero, so 3.0 gives 3
        // and 2.9 gives 2.
        entry.chunkIndex = chunkIndex->is_number_float() ? qint64(chunkIndex->get<double>())
                                                         : chunkIndex->get<qint64>();
    }
    // A dimVectors value that is not an object is passed over and leaves the map empty. Once it is
    // an object, a single bad list or element rejects the entry.
    if (const Json *vectors = json::member(json, "dimVectors"); vectors && vectors->is_object()) {
        for (const auto &[key, value] : vectors->items()) {
            if (!value.is_array())
                return std::nullopt;
            QList<double> vector;
            for (const Json &element : value) {
                if (!element.is_number())
                    return std::nullopt;
                vector.append(element.get<double>());
            }
            entry.dimVectors.emplace_back(QString::fromStdString(key), std::move(vector));
        }
    }
    if (const Json *terms = json::member(json, "dimTerms"); terms && terms->is_object()) {
        for (const auto &[key, value] : terms->items()) {
            if (!value.is_array())
                return std::nullopt;
            QStringList list;
            // An element without a text form becomes an empty string instead of rejecting the
            // entry, so the list keeps its length.
            for (const Json &element : value)
                list.append(json::asTextForm(element).value_or(QString()));
            entry.dimTerms.emplace_back(QString::fromStdString(key), std::move(list));
        }
    }
    if (const Json *metadata = json::member(json, "metadata"); metadata && metadata->is_object())
        entry.metadata = *metadata;
    else
        entry.metadata = Json::object();
    return entry;
}

Json MemoryEntry::toJson() const
{
    Json vectors = Json::object();
    for (const auto &[key, vector] : dimVectors) {
        Json list = Json::array();
        for (const double value : vector)
            list.push_back(value);
        vectors[key.toStdString()] = std::move(list);
    }
    Json terms = Json::object();
    for (const auto &[key, list] : dimTerms)
        terms[key.toStdString()] = json::fromStringList(list);
    Json json = Json::object();
    json["id"] = json::fromString(id);
    json["summary"] = json::fromString(summary);
    json["content"] = json::fromString(content);
    json["createdAt"] = createdAt;
    json["mentionedTime"] = json::fromString(mentionedTime);
    json["dimVectors"] = std::move(vectors);
    json["dimTerms"] = std::move(terms);
    // A default-constructed entry holds null metadata. Writing an empty object instead gives the
    // stored member the same shape that fromJson produces.
    json["metadata"] = metadata.is_object() ? metadata : Json::object();
    json["conversationId"] = json::fromString(conversationId);
    json["chunkIndex"] = chunkIndex;
    return json;
}
