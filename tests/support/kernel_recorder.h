#pragma once

#include "agent_kernel/kernel_approval_request.h"
#include "agent_kernel/kernel_event.h"
#include "core/broadcast.h"
#include "core/json.h"
#include "core/json_object.h"

#include <vector>

class AgentDiagnosticLogService;
class AgentKernel;

// What a kernel publishes (events, approval requests) and the records of
// its diagnostic log, each kept in the order it came.
class KernelRecorder {
public:
    // Listens until the subscriptions are cleared.
    void listenTo(AgentKernel &kernel, AgentDiagnosticLogService &log);

    std::vector<KernelEvent> eventsOf(KernelEventKind kind) const;
    // The diagnostic records with this event name.
    std::vector<Json> recordsOf(const char *event) const;

    std::vector<BroadcastSubscription> subscriptions;
    std::vector<KernelEvent> events;
    std::vector<KernelApprovalRequest> approvals;
    std::vector<JsonObject> records;
};
