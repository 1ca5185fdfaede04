#pragma once

#include "core/json.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QString>

// Where a selectable model comes from: the platform's own gateway, one of the
// four agent kernels, or the user's own endpoint.
enum class ModelSource {
    kelvra,
    codex,
    devin,
    claude,
    antigravity,
    userApi,
};

struct ModelSourceLabel {
    // "kelvra", "codex", "devin", "claude_code", "antigravity", "user_api".
    static QString wireName(ModelSource source);
    // Compared exactly, without trimming or case folding; "claude" is read as
    // Claude Code too, and any other text as the platform's own source.
    static ModelSource fromWireName(const QString &name);
};

// One selectable model. Its identity is its key everywhere (stored
// preferences, equality, de-duplication).
struct ModelRef {
    ModelSource source = ModelSource::kelvra;
    QString modelId{};
    // For the user's own endpoint: this installation's endpoint id, or
    // "account_desktop" for models the cloud lists for the desktop's endpoint.
    // Empty for every other source.
    QString endpointId{};
    QString endpointName{};

    // The source by its wire name; the three texts trimmed, empty when absent.
    static ModelRef fromJson(const Json &json);
    // {source, model_id, endpoint_id, endpoint_name}, in this order.
    Json toJson() const;

    // "<wire name>:<model id>"; "user_api:<endpoint id>:<model id>" for the
    // user's endpoint. The model id is taken as it stands.
    QString identity() const;

    friend bool operator==(const ModelRef &a, const ModelRef &b) { return a.identity() == b.identity(); }
};

inline size_t qHash(const ModelRef &ref, size_t seed = 0)
{
    return qHash(ref.identity(), seed);
}
