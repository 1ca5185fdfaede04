#pragma once

#include "agent_kernel/kernel_model_option.h"
#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

// The Devin agent's model catalogue, read from the "model" selector among
// its session configuration options: one option per base model, its
// reasoning efforts gathered from the values that carry an effort (and a
// speed) suffix. None of these fails.
struct DevinModelCatalog {
    // The models of a session result's "configOptions".
    static QList<KernelModelOption> fromConfig(const Json &result);
    // The models of the first element of the list that yields any.
    static QList<KernelModelOption> fromList(const Json &configOptions);
    // The display name of a base model: the name of its option without an
    // effort suffix, else an option's name without its effort words, else
    // the base id's words capitalised ("claude-opus-4" gives
    // "Claude Opus 4").
    static QString groupName(const QString &baseId, const QList<Json> &options);
    // The catalogue offered when the agent has reported none.
    static QList<KernelModelOption> fallback();
};
