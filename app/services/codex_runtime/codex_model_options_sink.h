#pragma once

#include "agent_kernel/kernel_model_option.h"

#include <QtCore/QList>

#include <qcoro/qcorotask.h>

// Where the Codex model catalogue is kept: the model preferences, which the
// settings work owns. The runtime updater saves the catalogue of a newly
// activated runtime through it.
class CodexModelOptionsSink {
public:
    virtual ~CodexModelOptionsSink() = default;

    virtual QCoro::Task<void> saveCodexModelOptions(QList<KernelModelOption> options) = 0;
};
