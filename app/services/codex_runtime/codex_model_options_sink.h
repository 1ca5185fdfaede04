#pragma once

#include "agent_kernel/kernel_model_option.h"

#include <QtCore/QList>

// Where the Codex model catalogue is kept: the model preferences
// (ModelPreferencesService). The runtime updater saves the catalogue of a
// newly activated runtime through it. The store answers at once; a refused
// write raises.
class CodexModelOptionsSink {
public:
    virtual ~CodexModelOptionsSink() = default;

    virtual void saveCodexModelOptions(const QList<KernelModelOption> &options) = 0;
};
