#pragma once

#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

// How an ACP adapter that answers its agent's permission requests itself
// picks among the offered options, by their "optionId" (else "id"), "kind"
// and "name": the first "allow_always", else the first "allow_once", else
// the first option that is not a refusal and speaks of allowing, else
// (where the rule says so) the first that is not a refusal. An option is a
// refusal when its kind starts with "reject" or "cancel"; one without an id
// is never picked. None when nothing may be picked.
struct AutoConfirmRule {
    // Looked for in the lower-cased name, a blank and the id (followed, when
    // kindSpeaks, by a blank and the kind).
    QStringList allowingWords{};
    bool kindSpeaks = false;
    bool anyNonRefusalLast = false;
};

std::optional<QString> pickAutoConfirmOption(const QList<Json> &options, const AutoConfirmRule &rule);

// The Devin adapter's rule (its sessions run in the agent's bypass mode):
// "allow", "approve", "accept", "yes" or "bypass" in the name, id or kind,
// and the first option that is not a refusal at the end.
std::optional<QString> pickAutoConfirmOption(const QList<Json> &options);
