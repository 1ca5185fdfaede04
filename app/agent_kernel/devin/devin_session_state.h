#pragma once

#include "agent_kernel/acp/acp_turn_state.h"
#include "agent_kernel/kernel_model_option.h"
#include "agent_kernel/kernel_turn.h"
#include "core/completer.h"
#include "core/json_object.h"
#include "core/json_value.h"
#include "core/single_flight.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

// A permission request held for an answer. The Devin adapter answers every
// request at once, so none is ever held.
struct DevinPendingApproval {
    JsonValue requestId{};
    QList<JsonObject> options{};
};

// One chat session's binding to a Devin agent session and its turn. The
// adapter shares it with the work that runs for the session, so that work
// resumed after a wait still refers to the state it began with.
struct DevinSessionState : AcpTurnState {
    // The folders the agent's file requests may touch: the working folder,
    // then the runtime workspace roots.
    QStringList workspaceRoots{};
    // The models the agent reported for this session.
    QList<KernelModelOption> sessionModels{};
    // Made by a model listing that waits for the agent's catalogue.
    std::optional<Completer<QList<KernelModelOption>>> modelsWaiter{};
    // The work-mode configuration in flight.
    SingleFlight<void> bypassTask{};
    QHash<QString, DevinPendingApproval> pendingApprovals{};
};
