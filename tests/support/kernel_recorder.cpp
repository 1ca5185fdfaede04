/*
 * Copies what a kernel and its diagnostic log broadcast into lists that tests can search
 * afterwards. The callbacks registered by listenTo() fill them; the two searches return copies of
 * the matches so far.
 */
#include "support/kernel_recorder.h"

#include "agent_kernel/agent_kernel.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <nlohmann/json.hpp>

void KernelRecorder::listenTo(AgentKernel &kernel, AgentDiagnosticLogService &log)
{
    // The callbacks hold this recorder's address, so it must neither move nor be destroyed while
    // the subscriptions are active.
    subscriptions.push_back(kernel.events().listen([this](const KernelEvent &event) { events.push_back(event); }));
    subscriptions.push_back(kernel.approvalRequests().listen(
        [this](const KernelApprovalRequest &request) { approvals.push_back(request); }));
    subscriptions.push_back(log.records().listen([this](const JsonObject &record) { records.push_back(record); }));
}

std::vector<KernelEvent> KernelRecorder::eventsOf(KernelEventKind kind) const
{
    std::vector<KernelEvent> found;
    for (const KernelEvent &event : events) {
        if (event.kind == kind)
            found.push_back(event);
    }
    return found;
}

std::vector<Json> KernelRecorder::recordsOf(const char *event) const
{
    std::vector<Json> found;
    for (const JsonObject &record : records) {
        // A record without "event" reads as an empty name.
        if (record.json().value("event", "") == event)
            found.push_back(record.json());
    }
    return found;
}
