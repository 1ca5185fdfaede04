/*
 * Runs one computer-control turn at a time. start() brings up a loopback HTTP server, reports the
 * turn to the cloud and writes a context file with the endpoint and a bearer token; requests
 * carrying that token pass through serve() to answer(), which relays them with postState().
 * finish() and handleWorkerAction() change the same m_active, so code that resumes after a cloud
 * post first checks the lifetime token and then, before it changes the run, that the run is still
 * the current one. shutdown() ends the turn before it drops the server.
 */
#include "services/computer_control/computer_control_broker_service.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/secure_random.h"
#include "platform/user_only_folder.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_route.h"
#include "services/cloud/routes/api_worker_receipt_routes.h"
#include "services/computer_control/computer_control_http_server.h"
#include "services/desktop/runtime_paths.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

#include <chrono>
#include <filesystem>

using namespace std::chrono_literals;

namespace {

const char kCcUnavailable[] = "computer control context is unavailable";
// Shared by the HTTP server's early refusal and the character count in answer(), so both give the
// client the same text.
const char kCcTooLarge[] = "computer control request is too large";

// A UTF-16 code unit takes at most three UTF-8 bytes, so a body declaring
// more than three bytes per allowed unit is surely too long and is refused
// unread; a shorter one is read and counted.
constexpr qint64 kCcMaxDeclaredBodyBytes = qint64(ComputerControlBrokerService::kMaxRequestChars) * 3;

QByteArray ccErrorBody(const QString &text)
{
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = json::fromString(text);
    return json::dump(body);
}

// The "run" object of a successful answer. It is built from the state alone, so neither the lease
// token nor the bearer token can appear in it.
Json ccStateRecord(const ComputerControlRunState &state)
{
    Json record = Json::object();
    record["id"] = json::fromString(state.id);
    record["session_id"] = json::fromString(state.sessionId);
    record["command_id"] = json::fromString(state.commandId);
    record["worker_id"] = json::fromString(state.workerId);
    record["status"] = json::fromString(state.status);
    record["detail"] = json::fromString(state.detail);
    record["state_seq"] = state.stateSeq;
    return record;
}

// The scheme must match exactly, including case and the single space. A token from ccNewToken()
// has 43 characters, so a matching header has 50 bytes.
bool ccBearerMatches(const QByteArray &header, const QString &token)
{
    const QByteArray expected = QByteArrayLiteral("Bearer ") + token.toUtf8();
    // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be equal
    // before it runs. It is used because its duration does not tell how many leading bytes were
    // right.
    if (header.size() != expected.size())
        return false;
    return CRYPTO_memcmp(header.constData(), expected.constData(), size_t(expected.size())) == 0;
}

// 32 random bytes give 44 Base64 characters with one "=" of padding; without it 43 remain, all of
// which can stand in a header or in JSON unescaped.
QString ccNewToken()
{
    return QString::fromLatin1(
        secureRandomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace

void writeComputerControlContextFile(const QString &path, const QByteArray &content)
{
    atomic_file::write(path, content, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

ComputerControlBrokerService::ComputerControlBrokerService(ApiService &api, ExecutionHostConfig config,
                                                           AgentDiagnosticLogService &log,
                                                           ComputerControlBrokerOptions options)
    : m_api(api)
    , m_config(std::move(config))
    , m_folder(options.folder.isEmpty()
                   ? QDir(RuntimePaths::dataDir()).filePath(QStringLiteral("Runtime/ComputerControl"))
                   : options.folder)
    , m_log(log)
{
}

// Defined here because the header only forward-declares the HTTP server, and unique_ptr needs the
// complete type to delete it. m_lifetime is the last member and so is destroyed first, before the
// server and the run.
ComputerControlBrokerService::~ComputerControlBrokerService() = default;

std::optional<ComputerControlRunState> ComputerControlBrokerService::activeRun() const
{
    if (!m_active)
        return std::nullopt;
    return m_active->state;
}

QString ComputerControlBrokerService::contextFilePath() const
{
    return QDir(m_folder).filePath(QStringLiteral("active.json"));
}

quint16 ComputerControlBrokerService::port() const
{
    return m_server ? m_server->port() : 0;
}

// Called by start() before a run exists, so a failure here leaves nothing to undo.
void ComputerControlBrokerService::ensureServer()
{
    // Repeated on each call, even with a running server, because the context file is written into
    // this folder later.
    if (const std::error_code error = makeUserOnlyFolder(std::filesystem::path(m_folder.toStdWString())))
        throw FileSystemError(QStringLiteral("Cannot create ") + m_folder + QStringLiteral(": ")
                                  + QString::fromStdString(error.message()),
                              m_folder);
    if (m_server)
        return;
    const LifetimeToken alive = m_lifetime.token();
    auto server = std::make_unique<ComputerControlHttpServer>(
        kCcMaxDeclaredBodyBytes, ccErrorBody(QString::fromLatin1(kCcTooLarge)),
        [this, alive](ComputerControlHttpRequest request, std::shared_ptr<ComputerControlHttpReply> reply) {
            // The handler captures this, so the token is checked before any member is touched.
            if (!alive)
                return;
            QCoro::Task<void> serving = serve(std::move(request), std::move(reply));
            startDetached(m_log, alive, QStringLiteral("computer_control"), QStringLiteral("request_failed"),
                          std::move(serving));
        });
    // Stored only after listen() succeeded: if it throws, m_server stays null and the next start()
    // tries again with a new server.
    server->listen();
    m_server = std::move(server);
}

void ComputerControlBrokerService::writeContextFile()
{
    if (!m_active)
        return;
    Json context = Json::object();
    context["schema_version"] = 1;
    // The server listens on a port chosen by the system, so the component can learn the address
    // only from this file. The server must be bound before this line, or the port would read 0.
    context["endpoint"] = json::fromString(QStringLiteral("http://127.0.0.1:") + QString::number(port()));
    context["token"] = json::fromString(m_active->token);
    context["command_id"] = json::fromString(m_active->commandId);
    context["entrypoint"] = json::fromString(QDir::toNativeSeparators(m_active->entrypoint));
    // Only names a folder for this command; nothing is created here.
    context["audit_dir"] = json::fromString(QDir::toNativeSeparators(
        QDir(m_folder).filePath(QStringLiteral("audit/") + m_active->commandId)));
    context["status"] = json::fromString(m_active->state.status);
    context["blocked"] = m_active->blocked;
    writeComputerControlContextFile(contextFilePath(), json::dump(context));
}

void ComputerControlBrokerService::removeContextFile()
{
    QFile::remove(contextFilePath());
}

// Takes its strings by value because the coroutine is suspended during the request and references
// could dangle. After the await it uses locals only, so callers can do the lifetime check once it
// returns.
QCoro::Task<ComputerControlRunState> ComputerControlBrokerService::postState(QString workerId, QString commandId,
                                                                             QString leaseToken, QString status,
                                                                             QString detail)
{
    Json body = Json::object();
    body["worker_id"] = json::fromString(workerId);
    body["command_id"] = json::fromString(commandId);
    body["lease_token"] = json::fromString(leaseToken);
    body["status"] = json::fromString(status);
    body["detail"] = json::fromString(detail);
    const QStringList path{QStringLiteral("api"), QStringLiteral("workers"), QStringLiteral("computer-control"),
                           QStringLiteral("state")};
    const api_routes::WorkerRouteIdentity identity{m_config.isCloudMachine(), m_config.workerToken};
    ApiRequest request = api_routes::withWorkerHeaders(api_routes::routeRequest("POST", path, body, 20s), identity);
    ApiService &api = m_api;
    const ApiAnswer answer = co_await api.fetch(std::move(request));
    const std::optional<Json> decoded = json::parse(answer.body);
    // A success must carry a JSON object. For a refusal the body is optional: the reason is
    // "error", then "message", then a fixed text, so status 409 with only the message "lease lost"
    // raises "HTTP 409: lease lost".
    if (answer.isSuccess()) {
        if (!decoded || !decoded->is_object())
            throw FormatError(QStringLiteral("server response is invalid"));
    } else {
        QString reason;
        if (decoded && decoded->is_object()) {
            reason = json::text(*decoded, "error");
            if (reason.isEmpty())
                reason = json::text(*decoded, "message");
        }
        if (reason.isEmpty())
            reason = QStringLiteral("request failed");
        throw HttpError(answer.statusCode,
                        QStringLiteral("HTTP ") + QString::number(answer.statusCode) + QStringLiteral(": ") + reason);
    }
    // Only the success branch gets here, so decoded is known to hold an object. The pointer looks
    // into it and is used before it goes out of scope.
    const Json *run = json::member(*decoded, "run");
    if (!run || !run->is_object())
        throw FormatError(QStringLiteral("computer control state response is invalid"));
    co_return ComputerControlRunState::fromJson(*run);
}

QCoro::Task<void> ComputerControlBrokerService::start(QString commandId, QString entrypointFile, QString leaseToken,
                                                      QString sessionId, QString workerId)
{
    if (m_active) {
        // Repeating a start is harmless, but this return does not mean that the run is already
        // controlling: the first call may still be waiting for its posts.
        if (m_active->commandId == commandId)
            co_return;
        throw StateError(QStringLiteral("another computer control turn is already active"));
    }
    ensureServer();
    ActiveRun run;
    run.workerId = workerId;
    run.commandId = commandId;
    run.leaseToken = leaseToken;
    run.token = ccNewToken();
    run.entrypoint = entrypointFile;
    run.state.sessionId = sessionId;
    run.state.commandId = commandId;
    run.state.workerId = workerId;
    run.state.status = QStringLiteral("starting");
    // The token, not the command id, identifies this run after an await: the same command could
    // have been finished and started again, but with a new token.
    const QString token = run.token;
    // Set before the first post, so that a second start() arriving during the await finds the
    // place taken.
    m_active = std::move(run);

    const LifetimeToken alive = m_lifetime.token();
    const QStringList steps{QStringLiteral("starting"), QStringLiteral("controlling")};
    try {
        for (const QString &status : steps) {
            QCoro::Task<ComputerControlRunState> posting =
                postState(workerId, commandId, leaseToken, status, QString());
            const ComputerControlRunState state = co_await std::move(posting);
            // This check must come first, because isCurrent() reads a member of the broker.
            if (!alive)
                throw StateError(QStringLiteral("computer control broker is gone"));
            // A finish or shutdown while the post was under way ended this run.
            if (!isCurrent(token))
                throw StateError(QStringLiteral("computer control run ended while starting"));
            // The cloud's answer replaces the local state and brings the run's id. The context
            // file first appears after the "starting" post and is rewritten after "controlling".
            m_active->state = state;
            writeContextFile();
            m_states.publish(state);
        }
    } catch (...) {
        // Cleans up only its own run. If another one has started meanwhile, resetting m_active and
        // removing the file would break that one.
        if (alive && isCurrent(token)) {
            m_active.reset();
            removeContextFile();
        }
        throw;
    }
}

// An unknown or already finished command is ignored, so a second finish() does nothing, even while
// the first is still posting.
QCoro::Task<void> ComputerControlBrokerService::finish(QString commandId, bool success)
{
    if (!m_active || m_active->commandId != commandId)
        co_return;
    // Forgotten first, so that the interface answers 401 from now on.
    const ActiveRun run = *std::exchange(m_active, std::nullopt);
    const LifetimeToken alive = m_lifetime.token();
    // Held back so that a failed post still lets the context file be removed; the caller gets the
    // error afterwards.
    std::exception_ptr failure;
    try {
        const QString status = success ? QStringLiteral("completed") : QStringLiteral("interrupted");
        QCoro::Task<ComputerControlRunState> posting =
            postState(run.workerId, run.commandId, run.leaseToken, status, QString());
        const ComputerControlRunState state = co_await std::move(posting);
        if (alive)
            m_states.publish(state);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only when no new run took the file over while the post was under way.
    if (alive && !m_active)
        removeContextFile();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> ComputerControlBrokerService::handleWorkerAction(Json action)
{
    // Both ids must match, so an action for an earlier run is dropped. The run's id comes with the
    // first cloud answer in start().
    if (!m_active || json::textForm(action, "run_id") != m_active->state.id
        || json::textForm(action, "command_id") != m_active->commandId)
        co_return;
    // Case and surrounding spaces do not matter: " Stop " is read as "stop".
    const QString word = json::textForm(action, "action").trimmed().toLower();
    QString status;
    if (word == u"stop") {
        // While blocked is set, answer() refuses state reports with 409; of the actions here only
        // "resume" lifts it.
        m_active->blocked = true;
        status = QStringLiteral("stopping");
    } else if (word == u"takeover") {
        m_active->blocked = true;
        status = QStringLiteral("user_takeover");
    } else if (word == u"resume") {
        m_active->blocked = false;
        status = QStringLiteral("controlling");
    } else {
        // An unknown word changes nothing: no new sequence number, no file write and no
        // publication.
        co_return;
    }
    ComputerControlRunState next = m_active->state;
    next.status = status;
    // This change is made locally without a cloud post, so the sequence number is advanced here: a
    // state with number 7 is published again as 8.
    ++next.stateSeq;
    m_active->state = next;
    writeContextFile();
    m_states.publish(next);
}

QCoro::Task<void> ComputerControlBrokerService::shutdown()
{
    std::exception_ptr failure;
    const LifetimeToken alive = m_lifetime.token();
    if (m_active) {
        try {
            // finish() takes the id by value, so it keeps its own copy when it empties m_active.
            co_await finish(m_active->commandId, false);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Done even when the final post failed. Dropping the server closes its connections; a later
    // start() makes a new one.
    if (alive)
        m_server.reset();
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<void> ComputerControlBrokerService::serve(ComputerControlHttpRequest request,
                                                      std::shared_ptr<ComputerControlHttpReply> reply)
{
    int status = 200;
    QByteArray body;
    try {
        // answer() changes the status only for its own refusals, 401, 404 and 409; otherwise 200
        // stands.
        QCoro::Task<Json> answering = answer(request, &status);
        body = json::dump(co_await std::move(answering));
    } catch (const std::exception &error) {
        // Every standard exception becomes 400 with its message, including a failed cloud post,
        // whatever status the cloud gave.
        status = 400;
        body = ccErrorBody(errorMessage(error));
    }
    // Uses only this frame's data, so it works even if the broker went away during the await. If
    // the connection is gone, send() writes nothing.
    reply->send(status, body);
}

QCoro::Task<Json> ComputerControlBrokerService::answer(const ComputerControlHttpRequest &request, int *status)
{
    // Copies: the request and status outlive this frame only by the caller's
    // await, but the run may change under every await below.
    const QByteArray method = request.method;
    const QString path = request.path;
    // Checked before the path, so without the right token even an unknown path gets 401. No active
    // run gives the same answer.
    if (!m_active || !ccBearerMatches(request.authorization, m_active->token)) {
        *status = 401;
        co_return json::parse(ccErrorBody(QString::fromLatin1(kCcUnavailable))).value();
    }
    const bool isStatus = method == "GET" && path == u"/v1/status";
    const bool isState = method == "POST" && path == u"/v1/state";
    const bool isTakeover = method == "POST" && path == u"/v1/takeover";
    // Method and path count together: GET on /v1/state is a 404 as well.
    if (!isStatus && !isState && !isTakeover) {
        *status = 404;
        co_return json::parse(ccErrorBody(QStringLiteral("computer control endpoint not found"))).value();
    }
    // Answered from memory without a cloud post, also while the run is blocked.
    if (isStatus) {
        Json answer = Json::object();
        answer["ok"] = true;
        answer["blocked"] = m_active->blocked;
        answer["status"] = json::fromString(m_active->state.status);
        co_return answer;
    }

    // Must come before fromUtf8(), which would silently put replacement characters in place of
    // invalid bytes.
    if (!json::isWellFormedUtf8(std::string_view(request.body.constData(), size_t(request.body.size()))))
        throw FormatError(QStringLiteral("computer control request is not valid UTF-8"));
    const QString text = QString::fromUtf8(request.body);
    // The exact limit behind the server's rough one: 600000 ASCII bytes pass the declared limit of
    // 1572864 but are refused here, being more than 524288 units.
    if (text.size() > kMaxRequestChars)
        throw FormatError(QString::fromLatin1(kCcTooLarge));
    const std::optional<Json> parsed = json::parse(text);
    if (!parsed || !parsed->is_object())
        throw FormatError(QStringLiteral("computer control request must be an object"));
    const QString detail = json::textForm(*parsed, "detail").trimmed();

    const QString token = m_active->token;
    const LifetimeToken alive = m_lifetime.token();
    // Only state reports are held to the detail limit and refused while blocked; a takeover passes
    // in both cases.
    if (isState) {
        if (detail.size() > kMaxStateDetailChars)
            throw FormatError(QStringLiteral("state detail is too long"));
        if (m_active->blocked) {
            *status = 409;
            co_return json::parse(ccErrorBody(QStringLiteral("computer control is paused"))).value();
        }
    }
    const ActiveRun run = *m_active;
    const QString posted = isState ? QStringLiteral("controlling") : QStringLiteral("user_takeover");
    QCoro::Task<ComputerControlRunState> posting =
        postState(run.workerId, run.commandId, run.leaseToken, posted, detail);
    const ComputerControlRunState state = co_await std::move(posting);
    if (!alive)
        throw StateError(QString::fromLatin1(kCcUnavailable));
    // A run that finished meanwhile keeps its final state: publishing this
    // one would show the overlay again.
    if (isCurrent(token)) {
        m_active->state = state;
        if (isTakeover) {
            // Set only after the cloud accepted the takeover: if the post throws, the run goes on
            // unblocked. The file is rewritten because it carries this flag.
            m_active->blocked = true;
            writeContextFile();
        }
        m_states.publish(state);
    }
    // The cloud accepted the post, so the client gets its state even when the run ended meanwhile
    // and nothing was published.
    Json answer = Json::object();
    answer["ok"] = true;
    answer["run"] = ccStateRecord(state);
    co_return answer;
}
