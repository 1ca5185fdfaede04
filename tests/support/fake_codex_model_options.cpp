/*
 * Throws before saving while `fail` is set, so a refused catalogue leaves `saved` unchanged.
 */
#include "support/fake_codex_model_options.h"

#include "core/errors.h"

void FakeCodexModelOptions::saveCodexModelOptions(const QList<KernelModelOption> &options)
{
    if (fail)
        throw StateError(QStringLiteral("model preferences are unavailable"));
    saved.append(options);
}
