#pragma once

#include "services/codex_runtime/codex_model_options_sink.h"

#include <QtCore/QList>

// Keeps every Codex catalogue it is given, in order; can be told to fail.
class FakeCodexModelOptions final : public CodexModelOptionsSink {
public:
    void saveCodexModelOptions(const QList<KernelModelOption> &options) override;

    QList<QList<KernelModelOption>> saved;
    bool fail = false;
};
