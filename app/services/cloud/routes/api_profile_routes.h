#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/json_object.h"
#include "models/session_agent_profile_state.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class ApiService;

namespace api_routes {

// The agent profile, model catalogue and report routes of the cloud API.
// Each is a free function over the one ApiService, which must outlive the
// call; none keeps state between calls. Failures are those of
// ApiService::send unless a function says otherwise.

struct AgentProfileSaveOptions {
    QString reasoningEffort = {};
    // The revision last read; the cloud refuses a stale one with 409.
    std::optional<qint64> revision = {};
};

// GET /api/sessions/<id>/agent-profile, with the catalogues of the answer.
QCoro::Task<SessionAgentProfileState> getSessionAgentProfile(ApiService &api, QString sessionId);

// PUT /api/sessions/<id>/agent-profile. Gives the saved profile, without
// catalogues. A stale revision raises ApiRequestException 409 with the
// cloud's "session AI profile changed on another device".
QCoro::Task<SessionAgentProfileState> updateSessionAgentProfile(ApiService &api, QString sessionId, AiKernel kernel,
                                                                QString modelSource, QString modelId,
                                                                AgentProfileSaveOptions options = {});

// GET /api/agent-default.
QCoro::Task<AccountAgentDefaultState> getAccountAgentDefault(ApiService &api);

// PUT /api/agent-default.
QCoro::Task<AccountAgentDefaultState> updateAccountAgentDefault(ApiService &api, AiKernel kernel, QString modelSource,
                                                                QString modelId, QString reasoningEffort,
                                                                std::optional<qint64> revision = std::nullopt);

// POST /api/workers/kernel-catalogs: the kernel's models as this worker sees
// them, with the kernel's sign-in state ("logged_in" or "logged_out").
QCoro::Task<void> upsertWorkerKernelCatalog(ApiService &api, QString workerId, AiKernel kernel, QString authState,
                                            QList<KernelModelOption> models);

// GET /api/llm/models: the platform kernel's model ids, trimmed, without
// empty ones and repetitions, in the order first given.
QCoro::Task<QStringList> getToviraModels(ApiService &api);

struct CodexRuntimeUpdateReport {
    QString deviceId;
    QString version;
    QString platform;
    QString state;
    // Left out when blank.
    QString errorCode = {};
    QString clientVersion = {};
};

// POST /api/runtime/codex/report. Skipped without a request, and without
// error, when there is no token at all.
QCoro::Task<void> reportCodexRuntimeUpdate(ApiService &api, CodexRuntimeUpdateReport report);

// POST /api/v1/client-diagnostics. Gives the ids the cloud took, whether new
// ("accepted") or already known ("duplicate"). Needs a signed-in user: without
// a user token it raises ApiRequestException 401 "account required" (the
// fallback token does not count). A blank device id or no reports gives the
// empty set without a request.
QCoro::Task<QSet<QString>> uploadClientDiagnostics(ApiService &api, QString deviceId, QList<JsonObject> reports);

// DELETE /api/diagnostics/stream-sessions/<id>, only for the sessions the
// stream self-test makes: any other id raises ArgumentError and sends nothing.
QCoro::Task<void> deleteDiagnosticStreamSession(ApiService &api, QString sessionId);

} // namespace api_routes
