#pragma once

#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// The Devin adapter answers every permission request of its agent itself
// (the sessions run in the agent's bypass mode). Which of the offered
// options it picks, by their "optionId" (else "id"), "kind" and "name":
// the first "allow_always", else the first "allow_once", else the first
// option that is not a refusal and speaks of allowing, else the first that
// is not a refusal. An option is a refusal when its kind starts with
// "reject" or "cancel"; one without an id is never picked. None when
// nothing may be picked.
std::optional<QString> pickAutoConfirmOption(const QList<Json> &options);
