#pragma once

#include "agent_kernel/codex/codex_account_event.h"
#include "agent_kernel/codex/codex_turn_table.h"
#include "agent_kernel/kernel_event.h"
#include "core/json.h"
#include "core/json_object.h"

#include <QtCore/QString>

#include <optional>
#include <vector>

// A diagnostic record a translation asks the adapter to write.
struct CodexDiagnosticRecord {
    QString event;
    JsonObject fields;
    QString level = QStringLiteral("info");
    QString sessionId;
    QString threadId;
    QString turnId;
};

// What one notification of the app server means for the kernel: the events
// to publish, the records to write, the changes to the turn table, and what
// the adapter does itself (account events, thread states, completions).
struct CodexNotificationEffects {
    // Account notifications are passed on as they are; nothing else is set
    // for them.
    std::optional<CodexAccountEvent> accountEvent;
    QString threadId;
    QString turnId;
    // The session of the thread; empty when none is bound to it.
    QString sessionId;
    // thread/status/changed: the thread's new status.
    std::optional<JsonObject> threadStatus;
    bool threadClosed = false;
    // turn/completed: the table decides what the completion means.
    bool turnCompleted = false;
    CodexTurnTableChanges changes;
    std::vector<CodexDiagnosticRecord> records;
    std::vector<KernelEvent> events;
};

// The notification → kernel-event translation of the Codex kernel, as
// functions of the notification and what the turn table says. They change
// nothing: the adapter applies what they give, in the order records, table
// changes, events.
namespace codex_translation {

CodexNotificationEffects notificationEffects(const QString &method, const JsonObject &params,
                                             const CodexTurnTable &table);
// item/started and item/completed of the session's turn; reconcile replays a
// finished agent message through it.
CodexNotificationEffects itemEffects(const QString &method, const JsonObject &params, const QString &sessionId,
                                     const QString &threadId, const QString &turnId, const CodexTurnTable &table);

// The event of the session's physical turn, under its logical turn's id.
// None for a blank session, and for a delta of an agent message that a
// finished turn already reported.
std::optional<KernelEvent> sessionEvent(const CodexTurnTable &table, const QString &sessionId, KernelEventKind kind,
                                        const JsonObject &data, const QString &text, const QString &threadId,
                                        const QString &turnId, const QString &itemId = {},
                                        const QString &status = {});
// The turnCompleted event of a logical turn that ends without a completion
// of the app server (interrupted during a capacity wait, out of attempts).
KernelEvent logicalCompletion(const CodexLogicalTurnState &logical, const QString &errorText, const QString &status);

// The text an item's events carry.
QString itemText(const Json &item);

} // namespace codex_translation
