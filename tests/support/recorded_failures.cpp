/*
 * Filters the log's recent records by level and formats the errors in the order the log gives
 * them.
 */
#include "support/recorded_failures.h"

#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <nlohmann/json.hpp>

QStringList recordedFailures(const AgentDiagnosticLogService &log)
{
    QStringList lines;
    for (const JsonObject &record : log.recentRecords()) {
        const Json &entry = record.json();
        if (json::textForm(entry, "level") != QLatin1String("error"))
            continue;
        // A record without fields still gives a line: event "e" in session "s" becomes "e s: ".
        const Json *fields = json::member(entry, "fields");
        lines.append(json::textForm(entry, "event") + QLatin1Char(' ') + json::textForm(entry, "session_id")
                     + QStringLiteral(": ") + (fields ? json::textForm(*fields, "error") : QString()));
    }
    return lines;
}
