/*
 * Normalises and hashes a project path, and posts a binding proposal to the cloud API on behalf of
 * a local desktop worker. The post takes its worker identity from the attached host's state,
 * refuses before sending when that state does not fit, and turns an unsuccessful answer into an
 * exception.
 */
#include "services/workspace/project_binding_proposal.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_worker_receipt_routes.h"
#include "services/execution_host/execution_host_state.h"

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

QString projectPathFingerprint(const QString &path)
{
    QString text = path.trimmed();
    text.replace(u'/', u'\\');
    // Repeats because one pass only halves a run: four separators become two, then one. "
    // C:/Work//App/ " ends up as "c:\work\app" before hashing.
    while (text.contains(QStringLiteral("\\\\")))
        text.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    text = text.toLower();
    while (text.endsWith(u'\\'))
        text.chop(1);
    return sha256Hex(text.toUtf8());
}

QCoro::Task<void> createProjectBindingProposal(AttachedHost host, QString candidateId, QString pathFingerprint,
                                               QString projectName, QString projectPath, QString sessionId)
{
    ExecutionHostState &state = host.state();
    // The worker id is trimmed only for this test; the body and the header below both carry it as
    // stored.
    if (state.isCloudMachine() || state.workerId.trimmed().isEmpty())
        throw StateError(QStringLiteral("A local desktop worker is required"));
    Json body = Json::object();
    body["session_id"] = json::fromString(sessionId);
    body["worker_id"] = json::fromString(state.workerId);
    body["candidate_id"] = json::fromString(candidateId.trimmed());
    body["project_name"] = json::fromString(projectName.trimmed());
    body["project_path"] = json::fromString(projectPath.trimmed());
    body["path_fingerprint"] = json::fromString(pathFingerprint.trimmed());
    ApiRequest request;
    request.method = "POST";
    request.path = QStringList{QStringLiteral("api"), QStringLiteral("workers"),
                               QStringLiteral("project-binding-proposals")};
    request.body = json::dump(body);
    request.timeout = 15s;
    request = api_routes::withWorkerHeaders(std::move(request), state.routeIdentity());
    // Has to follow withWorkerHeaders, since the request that call returns replaces the one built
    // above.
    request.exactHeaders->append({"X-Kelvra-Worker-ID", state.workerId.toUtf8()});
    QCoro::Task<ApiAnswer> sending = state.api.fetch(std::move(request));
    const ApiAnswer answer = co_await std::move(sending);
    host.state();
    if (!answer.isSuccess())
        throw HttpError(answer.statusCode, QStringLiteral("Project binding proposal failed: HTTP ")
                                               + QString::number(answer.statusCode));
}
