#pragma once

#include "core/json.h"

#include <QtCore/QString>

// The Codex runtime store's pointer file: the current runtime version and the
// one that was current before it. Empty text means none.
struct CodexRuntimePointers {
    QString current;
    QString previous;

    // The text form of "current" and "previous", trimmed; absent or null
    // gives empty text. Does not look at "schema" (the store's reader does).
    static CodexRuntimePointers fromJson(const Json &json);
    // {"schema": 1, "current", "previous"} in this order.
    Json toJson() const;

    friend bool operator==(const CodexRuntimePointers &, const CodexRuntimePointers &) = default;
};
