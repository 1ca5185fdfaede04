#pragma once

#include "agent_kernel/acp/acp_session_update.h"
#include "agent_kernel/kernel_event.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

// A kernel event that an agent's session update becomes; the adapter adds
// the session, the turn and the thread.
struct AcpUpdateEvent {
    KernelEventKind kind;
    KernelEvent::Details details;
};

// Where the ACP kernels differ in reading a running turn's updates.
struct AcpUpdateEventRules {
    // A plan entry without a status still gets its "[] " (Antigravity).
    bool bracketEmptyPlanStatus = false;
    // The session's open tool calls' kinds by their ids, which the tool-call
    // updates change: an update may omit its kind, and a completed "edit"
    // also gives a file change for each of its locations. Absent: the
    // kernel follows no kinds (Devin, whose file changes come from the
    // agent's own file requests).
    QHash<QString, QString> *toolKinds = nullptr;
};

// The events the update gives during a turn: a message chunk gives an agent
// delta (the adapter first decides whether it tells of a full context
// window), a thought chunk a reasoning delta, a plan a plan delta, a tool
// call of kind "execute" a started command and any other a started tool,
// and a tool-call update output until it completes or fails. Every other
// kind gives none.
QList<AcpUpdateEvent> acpUpdateEvents(const AcpSessionUpdate &update, const AcpUpdateEventRules &rules);
