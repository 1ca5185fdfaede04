#pragma once

#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <array>
#include <optional>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

// The facets by which remembered turns are filed, in their fixed order: the
// order decides match ties and the order of stored maps.
enum class Dimension {
    nounPerson,
    nounPlace,
    nounOrg,
    nounObject,
    nounTime,
    nounConcept,
    nounProject,
    verbDaily,
    verbSocial,
    verbWork,
    verbTech,
    verbConsume,
    verbCognition,
    adjEmotion,
    adjEval,
    adjState,
    cause,
    manner,
};

inline constexpr int kDimensionCount = 18;

// Every facet, in order.
const std::array<Dimension, kDimensionCount> &allDimensions();
// "noun_person" and so on: the facet's name in file names and stored maps.
QString dimensionKey(Dimension dimension);
std::optional<Dimension> dimensionFromKey(const QString &key);

struct MatchResult {
    Dimension dimension;
    QString term;

    friend bool operator==(const MatchResult &, const MatchResult &) = default;
};

// Terms (or vectors) by facet key, in the order the facets were filled.
template<typename T>
using FacetMap = std::vector<std::pair<QString, T>>;

// One remembered item of a project index; its JSON keys are its field names.
struct MemoryEntry {
    QString id;
    QString summary;
    QString content;
    double createdAt = 0;
    QString mentionedTime;
    FacetMap<QList<double>> dimVectors;
    FacetMap<QStringList> dimTerms;
    Json metadata;
    QString conversationId;
    qint64 chunkIndex = 0;

    // None for a line that does not hold an entry: a missing or non-text id,
    // a non-number createdAt or chunkIndex, a facet value that is not a
    // list, a non-number inside a vector.
    static std::optional<MemoryEntry> fromJson(const Json &json);
    Json toJson() const;
};
