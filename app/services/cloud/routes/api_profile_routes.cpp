/*
 * Turns calls about agent profiles, model catalogues and device reports into single HTTP requests
 * and reads the answers back into typed results. The functions share one pattern: put the inputs
 * into a path or a JSON body, build the request with a common time limit, wait for the client,
 * then convert the answer or drop it. The profile, account default and kernel catalogue calls also
 * pass their request through onOwnConnection; the others do not. Three functions check something
 * before sending: the runtime report wants some token, the diagnostics upload wants a user token,
 * and the delete wants an id with the self-test's prefix.
 */
#include "services/cloud/routes/api_profile_routes.h"

#include "core/errors.h"
#include "services/cloud/api_request.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_route.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace api_routes {

namespace {

constexpr std::chrono::milliseconds kProfileRouteTimeout{15000};

const QString kStreamSessionPrefix = QStringLiteral("session_stream_smoke_");

// The body shared by the session profile and the account default.
Json profileBody(AiKernel kernel, const QString &modelSource, const QString &modelId, const QString &reasoningEffort,
                 const std::optional<qint64> &revision)
{
    // The texts are trimmed here, so callers may pass raw input; a blank one is still sent, as an
    // empty string.
    Json body = Json::object();
    body["kernel_type"] = json::fromString(AiKernelLabel::wireName(kernel));
    body["model_source"] = json::fromString(modelSource.trimmed());
    body["model_id"] = json::fromString(modelId.trimmed());
    body["reasoning_effort"] = json::fromString(reasoningEffort.trimmed());
    // Tests whether a revision is present, not its value: 0 is sent as 0, while nullopt leaves the
    // key out altogether.
    if (revision)
        body["revision"] = *revision;
    return body;
}

// Used by both the GET and the PUT, so the two cannot drift apart. The session id goes in as
// given, untrimmed.
QStringList sessionProfilePath(const QString &sessionId)
{
    return {QStringLiteral("api"), QStringLiteral("sessions"), sessionId, QStringLiteral("agent-profile")};
}

// Trimmed non-empty texts of a list member; anything but a list adds nothing.
void collectIds(const Json &answer, std::string_view key, QSet<QString> &into)
{
    const Json *list = json::member(answer, key);
    if (!list || !list->is_array())
        return;
    for (const Json &element : *list) {
        // An element without a text form becomes an empty string and is skipped, so one odd entry
        // does not spoil the rest of the answer.
        const QString id = json::asTextForm(element).value_or(QString()).trimmed();
        if (!id.isEmpty())
            into.insert(id);
    }
}

} // namespace

// The id is taken by value because the coroutine's frame has to own it across the wait; the client
// is a reference and is not kept alive by the call.
QCoro::Task<SessionAgentProfileState> getSessionAgentProfile(ApiService &api, QString sessionId)
{
    const ApiRequest request = onOwnConnection(routeRequest("GET", sessionProfilePath(sessionId), kProfileRouteTimeout));
    const Json answer = co_await api.send(request);
    co_return SessionAgentProfileState::fromResponse(answer);
}

QCoro::Task<SessionAgentProfileState> updateSessionAgentProfile(ApiService &api, QString sessionId, AiKernel kernel,
                                                                QString modelSource, QString modelId,
                                                                AgentProfileSaveOptions options)
{
    const Json body = profileBody(kernel, modelSource, modelId, options.reasoningEffort, options.revision);
    const ApiRequest request =
        onOwnConnection(routeRequest("PUT", sessionProfilePath(sessionId), body, kProfileRouteTimeout));
    const Json answer = co_await api.send(request);
    // Only the profile is read back, through the same reader as the GET.
    Json wrapped = Json::object();
    const Json *profile = json::member(answer, "profile");
    // A missing profile is passed on as an explicit null, so fromResponse sees the same outer
    // shape either way and decides what absence means. Other members of the answer are left
    // behind.
    wrapped["profile"] = profile ? *profile : Json();
    co_return SessionAgentProfileState::fromResponse(wrapped);
}

QCoro::Task<AccountAgentDefaultState> getAccountAgentDefault(ApiService &api)
{
    const ApiRequest request = onOwnConnection(
        routeRequest("GET", {QStringLiteral("api"), QStringLiteral("agent-default")}, kProfileRouteTimeout));
    const Json answer = co_await api.send(request);
    co_return AccountAgentDefaultState::fromResponse(answer);
}

QCoro::Task<AccountAgentDefaultState> updateAccountAgentDefault(ApiService &api, AiKernel kernel, QString modelSource,
                                                                QString modelId, QString reasoningEffort,
                                                                std::optional<qint64> revision)
{
    const Json body = profileBody(kernel, modelSource, modelId, reasoningEffort, revision);
    const ApiRequest request = onOwnConnection(
        routeRequest("PUT", {QStringLiteral("api"), QStringLiteral("agent-default")}, body, kProfileRouteTimeout));
    const Json answer = co_await api.send(request);
    co_return AccountAgentDefaultState::fromResponse(answer);
}

QCoro::Task<void> upsertWorkerKernelCatalog(ApiService &api, QString workerId, AiKernel kernel, QString authState,
                                            QList<KernelModelOption> models)
{
    // Starts as an explicit array, so that an empty model list is sent as [] and not as null.
    Json catalog = Json::array();
    for (const KernelModelOption &option : models)
        catalog.push_back(option.toJson());
    Json body = Json::object();
    body["worker_id"] = json::fromString(workerId.trimmed());
    body["kernel_type"] = json::fromString(AiKernelLabel::wireName(kernel));
    body["runtime_version"] = "";
    body["auth_state"] = json::fromString(authState.trimmed());
    body["catalog"] = std::move(catalog);

    const ApiRequest request = onOwnConnection(routeRequest(
        "POST", {QStringLiteral("api"), QStringLiteral("workers"), QStringLiteral("kernel-catalogs")}, body,
        kProfileRouteTimeout));
    co_await sendForSuccess(api, request);
}

QCoro::Task<QStringList> getToviraModels(ApiService &api)
{
    const ApiRequest request = routeRequest(
        "GET", {QStringLiteral("api"), QStringLiteral("llm"), QStringLiteral("models")}, kProfileRouteTimeout);
    const Json answer = co_await api.send(request);
    // An answer without a "models" list gives an empty result and no error; a request that fails
    // still throws out of send.
    QStringList models;
    const Json *list = json::member(answer, "models");
    if (!list || !list->is_array())
        co_return models;
    for (const Json &element : *list) {
        const QString id = json::asTextForm(element).value_or(QString()).trimmed();
        // The linear search keeps the order of first appearance, which a set would lose. The
        // answer [" a ", "b", "a", ""] gives a, b. The comparison is case-sensitive, so "A" and
        // "a" would both stay.
        if (!id.isEmpty() && !models.contains(id))
            models.append(id);
    }
    co_return models;
}

QCoro::Task<void> reportCodexRuntimeUpdate(ApiService &api, CodexRuntimeUpdateReport report)
{
    // Asks for authToken and not userToken, so the fallback token is enough for this report,
    // unlike in uploadClientDiagnostics.
    if (api.authToken().trimmed().isEmpty())
        co_return;
    Json body = Json::object();
    body["device_id"] = json::fromString(report.deviceId.trimmed());
    body["version"] = json::fromString(report.version.trimmed());
    // Platform and state are lower-cased as well as trimmed, so " Windows " goes out as "windows";
    // the version and the device id keep their case.
    body["platform"] = json::fromString(report.platform.trimmed().toLower());
    body["state"] = json::fromString(report.state.trimmed().toLower());
    // The trimmed copy is both what is tested and what is sent, so a code of only spaces leaves
    // the key out instead of sending an empty text.
    if (const QString errorCode = report.errorCode.trimmed(); !errorCode.isEmpty())
        body["error_code"] = json::fromString(errorCode);
    if (const QString clientVersion = report.clientVersion.trimmed(); !clientVersion.isEmpty())
        body["client_version"] = json::fromString(clientVersion);

    const ApiRequest request = routeRequest(
        "POST", {QStringLiteral("api"), QStringLiteral("runtime"), QStringLiteral("codex"), QStringLiteral("report")},
        body, kProfileRouteTimeout);
    co_await sendForSuccess(api, request);
}

QCoro::Task<QSet<QString>> uploadClientDiagnostics(ApiService &api, QString deviceId, QList<JsonObject> reports)
{
    // Reports are filed under the signed-in account: the fallback token
    // does not count here.
    if (api.userToken().isEmpty())
        throw ApiRequestException(401, QStringLiteral("account required"));
    // This comes after the sign-in check, so without a user token even an upload with no reports
    // throws instead of giving the empty set.
    const QString device = deviceId.trimmed();
    if (device.isEmpty() || reports.isEmpty())
        co_return QSet<QString>();

    Json list = Json::array();
    for (const JsonObject &report : reports)
        list.push_back(report.json());
    Json body = Json::object();
    body["device_id"] = json::fromString(device);
    body["reports"] = std::move(list);

    const ApiRequest request = routeRequest(
        "POST", {QStringLiteral("api"), QStringLiteral("v1"), QStringLiteral("client-diagnostics")}, body,
        kProfileRouteTimeout);
    // With a user token present the standard Authorization header carries
    // that token, never the fallback.
    const Json answer = co_await api.send(request);
    // Both lists go into one set: accepted [a, b] and duplicate [b, c] give a, b, c. An id the
    // cloud names in neither list is absent from the result, which is how the caller can tell that
    // it was not confirmed.
    QSet<QString> ids;
    collectIds(answer, "accepted", ids);
    collectIds(answer, "duplicate", ids);
    co_return ids;
}

QCoro::Task<void> deleteDiagnosticStreamSession(ApiService &api, QString sessionId)
{
    // Trimmed before the prefix test, and the same trimmed value goes into the path, so the id
    // that was checked is the id that is deleted.
    const QString id = sessionId.trimmed();
    // Guards the route against deleting any session but a self-test's own.
    if (!id.startsWith(kStreamSessionPrefix))
        throw ArgumentError(QStringLiteral("sessionId: must begin with \"") + kStreamSessionPrefix
                            + QLatin1Char('"'));
    const ApiRequest request = routeRequest(
        "DELETE", {QStringLiteral("api"), QStringLiteral("diagnostics"), QStringLiteral("stream-sessions"), id},
        kProfileRouteTimeout);
    co_await sendForSuccess(api, request);
}

} // namespace api_routes
