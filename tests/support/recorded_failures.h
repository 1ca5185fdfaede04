#pragma once

#include <QtCore/QStringList>

class AgentDiagnosticLogService;

// The error records among the log's recent records, oldest first, one line
// each: "<event> <session id>: <fields.error>".
QStringList recordedFailures(const AgentDiagnosticLogService &log);
