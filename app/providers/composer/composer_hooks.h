#pragma once

#include "core/lifetime.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>

// What the composer's state objects ask of the main screen around them. The
// screen sets every member; tests set what they watch.
struct ComposerHooks {
    // The selected session's id; empty when none is selected.
    std::function<QString()> selectedSessionId = [] { return QString(); };
    // Makes sure a session exists (creating one when none is selected) and
    // gives its id; empty when none could be had.
    std::function<QCoro::Task<QString>()> ensureSession = nullptr;
    // The one error line above the composer; the text is a localization key.
    std::function<void(const QString &)> showInlineError = [](const QString &) {};
    // Gives the composer's text field the focus.
    std::function<void()> focusComposer = [] {};
    // A console line ("[composer] ...").
    std::function<void(const QString &)> printLine = [](const QString &) {};
    // A failure of work nobody waits for, kept in the diagnostic log.
    std::function<void(const QString &event, std::exception_ptr)> recordIgnoredFailure =
        [](const QString &, std::exception_ptr) {};
};

// Starts work nobody awaits; a failure that escapes it while its owner still
// lives is recorded through the hooks (copied, so they outlive the owner).
void startComposerDetached(LifetimeToken owner, ComposerHooks hooks, QString event, QCoro::Task<void> task);
// "prefix" followed by the failure's text.
QString composerFailureLine(const QString &prefix, const std::exception_ptr &failure);
