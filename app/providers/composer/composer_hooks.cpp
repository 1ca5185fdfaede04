/*
 * Wraps work nobody awaits in a coroutine that owns its copies of the hooks and event name, and
 * words failures for the console.
 */
#include "providers/composer/composer_hooks.h"

#include "core/errors.h"

namespace {

QCoro::Task<void> runComposerDetached(LifetimeToken owner, ComposerHooks hooks, QString event,
                                      QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        // A failure that arrives after the owner is gone is dropped.
        if (owner && hooks.recordIgnoredFailure)
            hooks.recordIgnoredFailure(event, std::current_exception());
    }
}

} // namespace

void startComposerDetached(LifetimeToken owner, ComposerHooks hooks, QString event, QCoro::Task<void> task)
{
    runComposerDetached(std::move(owner), std::move(hooks), std::move(event), std::move(task));
}

QString composerFailureLine(const QString &prefix, const std::exception_ptr &failure)
{
    return prefix + errorTextForm(failure);
}
