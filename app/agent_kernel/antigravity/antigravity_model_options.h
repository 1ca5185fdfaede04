#pragma once

#include "agent_kernel/kernel_model_option.h"
#include "core/json.h"

#include <QtCore/QList>

// The model catalogue of the Antigravity server, as its session answers
// tell it.

// The models of a "session/new" (or resume, or load) answer: its
// "models.availableModels", else the options of its "model" config option;
// the current one is the default. Empty when it names none.
QList<KernelModelOption> antigravityModelOptionsFrom(const Json &answer);

// The two models offered while no catalogue is known.
QList<KernelModelOption> antigravityFallbackModels();
