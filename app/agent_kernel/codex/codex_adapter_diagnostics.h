#pragma once

#include "core/json.h"
#include "core/lifetime.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

class AgentDiagnosticLogService;
class CodexRpcException;
struct AgentDiagnosticRecordOptions;

// The diagnostic records of the Codex kernel's parts, all under the
// component "codex.adapter". Without a log nothing is recorded.
class CodexAdapterDiagnostics {
public:
    static constexpr char kComponent[] = "codex.adapter";

    explicit CodexAdapterDiagnostics(AgentDiagnosticLogService *log)
        : m_log(log)
    {
    }

    AgentDiagnosticLogService *log() const { return m_log; }

    void record(const QString &event, const Json &fields, const AgentDiagnosticRecordOptions &options) const;
    void record(const QString &event, const AgentDiagnosticRecordOptions &options) const;

    // Starts work that nobody awaits, tied to `owner`: a failure escaping it
    // while the owner lives is recorded as the error record `event`.
    void startDetached(LifetimeToken owner, const QString &event, QCoro::Task<void> task) const;

    // {"error": text}, plus the RPC code and the transport details of a
    // CodexRpcException.
    static Json errorFields(const std::exception_ptr &error);
    // The CodexRpcException the failure is, if it is one.
    static std::optional<CodexRpcException> rpcFailure(const std::exception_ptr &error);

private:
    AgentDiagnosticLogService *m_log;
};
