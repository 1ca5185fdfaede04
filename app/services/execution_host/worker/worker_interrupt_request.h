#pragma once

#include "agent_kernel/ai_kernel.h"
#include "core/json.h"
#include "core/json_object.h"

#include <QtCore/QString>

#include <nlohmann/json.hpp>

#include <optional>

// The merged target of a request: its top-level identity keys laid under
// those of its `target` object. FormatError "interrupt target must be an
// object" for a target that is not one, and "interrupt target conflicts
// with <key>" when both sides carry a key with different trimmed texts (null
// counts as the text "null").
Json executionHostInterruptTarget(const Json &request);
// The identity to report: a matching execution's identity, with the
// target's command_id, turn_id and assignment_generation laid over it as
// the cloud sent them.
Json executionHostInterruptIdentity(const Json &target, const std::optional<Json> &matchedCommand = std::nullopt);
// Whether the target names the identity: session and command id must be
// given and equal; turn id and generation must be given and equal wherever
// either side has them.
bool executionHostInterruptMatches(const Json &target, const Json &identity);

// One worker_interrupt frame (or the host's own request to stop a command
// that a new one replaces), read once where it arrives. The identity keys
// stay as sent: the answer reports them unchanged.
struct WorkerInterruptRequest {
    // Trimmed text forms.
    QString requestId{};
    QString sessionId{};
    // kernel_type read as a wire name, "kelvra" when absent.
    AiKernel kernel = AiKernel::kelvra;
    // The identity of the request's own top-level keys: what the answer
    // reports when its target cannot be read.
    JsonObject sentIdentity{};
    // The merged target (executionHostInterruptTarget); none when it cannot
    // be merged.
    std::optional<JsonObject> target{};
    // Why it cannot: the FormatError's message.
    QString targetFailure{};

    friend bool operator==(const WorkerInterruptRequest &, const WorkerInterruptRequest &) = default;

    // Never raises.
    static WorkerInterruptRequest fromJson(const Json &data);
};
