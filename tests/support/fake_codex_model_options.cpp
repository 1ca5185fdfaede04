#include "support/fake_codex_model_options.h"

#include "core/errors.h"

QCoro::Task<void> FakeCodexModelOptions::saveCodexModelOptions(QList<KernelModelOption> options)
{
    if (fail)
        throw StateError(QStringLiteral("model preferences are unavailable"));
    saved.append(options);
    co_return;
}
