#pragma once

#include "agent_kernel/kernel_event.h"
#include "core/json.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

// A kernel event that an agent's tool-call update becomes.
struct AcpToolCallEvent {
    KernelEventKind kind;
    KernelEvent::Details details;
};

// The events of a "tool_call" or "tool_call_update" session update, for the
// adapters that follow each call's kind: a call of kind "execute" starts a
// command, any other a tool; an update is output until it completes or
// fails. `toolKinds` remembers each open call's kind (an update may omit
// it), so that a completed "edit" also gives a file change for each of its
// locations that names a path.
QList<AcpToolCallEvent> acpToolCallEvents(const QString &updateKind, const Json &update,
                                          QHash<QString, QString> &toolKinds);

// Whether a session update of this kind carries nothing a kernel reports
// (command lists, mode and session info, usage, the user's own message).
bool isQuietAcpUpdate(const QString &updateKind);
