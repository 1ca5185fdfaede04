#pragma once

#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <vector>

// How an ACP adapter that answers its agent's permission requests itself
// picks among the offered options. Every kernel walks the same passes: the
// first option of kind "allow_always", else of kind "allow_once", else the
// first that is not a refusal (kind starting with "reject" or "cancel") and
// whose words speak of allowing. An option's id is its "optionId", else its
// "id", trimmed; one without an id is never picked.
struct AcpPermissionPolicy {
    // Lower-case words of which one must appear in the option's words.
    std::vector<const char *> allowingWords{};
    // The option's words: "<name> <id>", and " <kind>" when set.
    bool kindIsAWord = false;
    // Last of all, the first option that is not a refusal.
    bool anyNonRefusal = false;
};

std::optional<QString> pickAcpPermissionOption(const QList<Json> &options, const AcpPermissionPolicy &policy);
