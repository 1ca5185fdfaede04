/*
 * Writes the Codex kernel's records under one component name and turns failures into JSON fields
 * for them. The log is optional, and without it records are dropped. errorFields() gives the
 * message for any failure and relies on rpcFailure() to tell whether more can be added.
 */
#include "agent_kernel/codex/codex_adapter_diagnostics.h"

#include "agent_kernel/codex/codex_rpc_exception.h"
#include "agent_kernel/codex/codex_values.h"
#include "core/errors.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <nlohmann/json.hpp>

void CodexAdapterDiagnostics::record(const QString &event, const Json &fields,
                                     const AgentDiagnosticRecordOptions &options) const
{
    if (m_log)
        m_log->record(QString::fromLatin1(kComponent), event, fields, options);
}

void CodexAdapterDiagnostics::record(const QString &event, const AgentDiagnosticRecordOptions &options) const
{
    record(event, Json::object(), options);
}

// The leading :: below picks the free function; the bare name would find this member, which takes
// other arguments.
void CodexAdapterDiagnostics::startDetached(LifetimeToken owner, const QString &event, QCoro::Task<void> task) const
{
    // Without a log the owner asked for no records at all: the dropped task
    // runs on by itself, and every part handles its own failures inside it.
    if (!m_log)
        return;
    ::startDetached(*m_log, std::move(owner), QString::fromLatin1(kComponent), event, std::move(task));
}

std::optional<CodexRpcException> CodexAdapterDiagnostics::rpcFailure(const std::exception_ptr &error)
{
    if (!error)
        return std::nullopt;
    // An exception_ptr does not show its type, so it is rethrown and caught. The match is returned
    // as a copy that outlives the handler.
    try {
        std::rethrow_exception(error);
    } catch (const CodexRpcException &rpc) {
        return rpc;
    } catch (...) {
        // Any other failure: the caller still holds it in `error`.
        return std::nullopt;
    }
}

Json CodexAdapterDiagnostics::errorFields(const std::exception_ptr &error)
{
    Json fields = Json::object();
    fields["error"] = json::fromString(errorMessage(error));
    const std::optional<CodexRpcException> rpc = rpcFailure(error);
    if (!rpc)
        return fields;
    // Without a code the field is left out, so a reader can tell that from a code of 0.
    if (rpc->code())
        fields["rpc_code"] = *rpc->code();
    const Json &data = rpc->data().json();
    // Leaves before transport_failure is set: with no data object the field is absent, not false.
    if (!data.is_object())
        return fields;
    if (const Json *exitCode = json::member(data, "exit_code"); exitCode && exitCode->is_number()) {
        if (const auto value = json::asIntegerTruncating(*exitCode))
            fields["exit_code"] = *value;
    }
    const QString tail = codex_values::text(json::member(data, "stderr_tail"));
    if (!tail.isEmpty())
        fields["stderr_tail"] = json::fromString(tail);
    if (const Json *pending = json::member(data, "pending_methods"); pending && pending->is_array()) {
        Json methods = Json::array();
        for (const Json &method : *pending) {
            // Bounds the record's size: of twelve pending methods the first eight are kept, with
            // no sign that others were cut. An entry without a text form takes a place as an empty
            // string.
            if (methods.size() >= 8)
                break;
            methods.push_back(json::fromString(json::asTextForm(method).value_or(QString())));
        }
        fields["pending_methods"] = methods;
    }
    fields["transport_failure"] = rpc->hasFlag("transport_failure");
    return fields;
}
