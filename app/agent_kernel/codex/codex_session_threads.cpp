/*
 * Turns a chat session into a thread id on the app server and keeps three records of the pairing:
 * the stored binding, the turn table's entry and the in-memory map of loaded bindings.
 * ensureThread reads the stored binding, then returns the loaded thread, resumes it or starts a
 * new one; rememberThread writes the result to all three records. Status reports feed back into
 * this, because a thread reported as not loaded leaves the loaded map and is resumed on the next
 * call. The coroutines take a lifetime token at the start and check it after a wait before they
 * touch members again.
 */
#include "agent_kernel/codex/codex_session_threads.h"

#include "agent_kernel/codex/codex_app_server_connection.h"
#include "agent_kernel/codex/codex_protocol.h"
#include "agent_kernel/codex/codex_rpc_client.h"
#include "agent_kernel/codex/codex_thread_store.h"
#include "agent_kernel/codex/codex_turn_table.h"
#include "agent_kernel/codex/codex_values.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/path_style.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

namespace {

namespace protocol = codex_protocol;
using codex_values::map;
using codex_values::text;

// Sent with both thread/resume and thread/start, whereas the tool list below goes out with
// thread/start alone. The tool names in this text must match the names in that list.
constexpr char kDeveloperInstructions[] =
    "You are the AI engine inside Tovira, a cross-device computer assistant. Use kelvra_send_file whenever the user "
    "asks to receive a generated or existing file. It accepts every regular file type, including APKs, archives, "
    "documents, images, audio, video, and binaries. Use kelvra_delete for every file or directory deletion; do not "
    "run rm, del, rmdir, Remove-Item, git clean, or scripts that delete files directly. When the user asks you to "
    "find and bind a local project folder, call kelvra_find_projects first, then pass one returned candidate_id to "
    "kelvra_propose_project_binding. Never invent or submit a project path. The user must confirm the proposal in "
    "Tovira before the binding changes. Do not invent session, account, command, worker, or device identifiers; "
    "Tovira supplies them in code.";

// The tools the app server may call back for; their work is done by the
// session's dynamic-tool handler.
constexpr char kDynamicTools[] = R"([
{"type":"function","name":"kelvra_send_file","description":"Send one existing local file of any type, including APKs and other binaries, to the user in the current Tovira conversation.","inputSchema":{"type":"object","additionalProperties":false,"required":["path"],"properties":{"path":{"type":"string"},"caption":{"type":"string"}}}},
{"type":"function","name":"kelvra_delete","description":"Move one or more files or directories into Tovira Trash so the operation can be restored.","inputSchema":{"type":"object","additionalProperties":false,"required":["paths"],"properties":{"paths":{"type":"array","items":{"type":"string"},"minItems":1},"recursive":{"type":"boolean"},"reason":{"type":"string"}}}},
{"type":"function","name":"kelvra_find_projects","description":"Search approved local roots for project folders and return short-lived candidate IDs. Use this before proposing a project binding.","inputSchema":{"type":"object","additionalProperties":false,"required":["query"],"properties":{"query":{"type":"string"}}}},
{"type":"function","name":"kelvra_propose_project_binding","description":"Ask the user to bind the current Tovira conversation to one short-lived project candidate returned by kelvra_find_projects. This only creates a confirmation proposal.","inputSchema":{"type":"object","additionalProperties":false,"required":["candidate_id"],"properties":{"candidate_id":{"type":"string"}}}}
])";

// A session id that names a folder must stay one plain path segment: no
// separators, no drive or stream colon, no "." or "..", nothing a file
// system refuses or reads specially.
bool isSafeFolderName(const QString &name)
{
    // An empty name or "." would resolve to the parent folder that all sessions share, and ".."
    // would climb out of it.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // Windows drops trailing dots and spaces, so "abc." and "abc" would end up as the same folder
    // for two sessions.
    if (name.endsWith(QLatin1Char(' ')) || name.endsWith(QLatin1Char('.')))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
        // With "a/b" the loop stops at the second character: the slash would make a nested folder
        // instead of one segment.
        if (QStringLiteral("/\\:*?\"<>|").contains(c))
            return false;
    }
    return true;
}

// Recognises the conflict by the wording of the message, ignoring case, so "Thread t1 already has
// an active writer" matches. If the app server words it differently, ensureThread handles it as an
// ordinary failure and does no process cleanup.
bool isWriterConflict(const QString &failure)
{
    const QString lowered = failure.toLower();
    return lowered.contains(QLatin1String("thread")) && lowered.contains(QLatin1String("already has an active writer"));
}

} // namespace

// The connection, the turn table and the clock are held by reference and must outlive this object.
// The store is shared so that a running coroutine can hold its own copy.
CodexSessionThreads::CodexSessionThreads(CodexAppServerConnection &connection, CodexTurnTable &table,
                                         std::shared_ptr<CodexThreadStore> store, Clock &clock,
                                         CodexAdapterDiagnostics diagnostics)
    : m_connection(connection)
    , m_table(table)
    , m_store(std::move(store))
    , m_clock(clock)
    , m_diagnostics(diagnostics)
{
}

// Picks the folder in a fixed order: the remote environment's, then the given one, then one built
// from the session id. Only the two local choices are created and made absolute.
QString CodexSessionThreads::workingDirectory(const QString &workingDirectory, const QString &sessionId,
                                              const std::optional<KernelExecutionEnvironment> &environment)
{
    if (environment) {
        const QString cwd = environment->cwd.trimmed();
        if (cwd.isEmpty())
            throw ArgumentError(QStringLiteral("Remote Codex environment cwd is required"));
        // Returned as given apart from trimming. The path belongs to the remote side, so creating
        // it or resolving it here would act on the wrong machine.
        return cwd;
    }
    QString folder = workingDirectory.trimmed();
    if (folder.isEmpty()) {
        // The session id is checked only on this branch, because only here does it become part of
        // a path. Id "s1" gives kelvra/codex/s1 under the temporary folder.
        if (!isSafeFolderName(sessionId))
            throw ArgumentError(QStringLiteral("sessionId cannot name a Codex working folder: ") + sessionId);
        folder = joinPath(hostPathStyle(),
                          {QDir::tempPath(), QStringLiteral("kelvra"), QStringLiteral("codex"), sessionId});
    }
    // mkpath also creates missing parents and succeeds when the folder already exists, so repeated
    // turns in one folder pass.
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Failed to create the Codex working folder"), folder);
    // ensureThread compares folders as plain strings, so one folder needs one spelling. With
    // /home/u as the current folder, "work/../proj" becomes /home/u/proj.
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    return hostPathStyle() == PathStyle::windows ? QDir::toNativeSeparators(absolute) : absolute;
}

// Can be called again for the same environment: a known id with the same URL returns without a
// request, and a known id with another URL raises StateError. The environment is taken by value,
// so it stays valid across the waits.
QCoro::Task<void> CodexSessionThreads::ensureExecutionEnvironment(KernelExecutionEnvironment environment)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString id = environment.environmentId.trimmed();
    const QString url = environment.execServerUrl.trimmed();
    if (id.isEmpty() || url.isEmpty())
        throw ArgumentError(QStringLiteral("Remote Codex environment id and Exec Server URL are required"));
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("ws") && scheme != QLatin1String("wss"))
        || parsed.host().isEmpty())
        throw ArgumentError(QStringLiteral("Remote Codex Exec Server URL is invalid"));
    if (const auto known = m_addedEnvironments.constFind(id); known != m_addedEnvironments.cend()) {
        if (known.value() == url)
            co_return;
        throw StateError(QStringLiteral("Remote Codex environment endpoint changed during this app session"));
    }
    const JsonObject addParams(Json{{protocol::param::environmentId, json::fromString(id)},
                                    {protocol::param::execServerUrl, json::fromString(url)},
                                    {protocol::param::connectTimeoutMs, protocol::value::environmentConnectTimeoutMs}});
    ClientPointer client = m_connection.requireClient();
    co_await client->request(QString::fromLatin1(protocol::method::environmentAdd), addParams);
    CodexAppServerConnection::requireAlive(alive);
    client = m_connection.requireClient();
    const JsonObject infoParams(Json{{protocol::param::environmentId, json::fromString(id)}});
    co_await client->request(QString::fromLatin1(protocol::method::environmentInfo), infoParams);
    CodexAppServerConnection::requireAlive(alive);
    // Recorded only after both requests succeed. If environment/info fails, the id stays unknown
    // and the next call sends both requests again.
    m_addedEnvironments.insert(id, url);
}

// Tries the cheapest way first: a loaded thread is returned without a request to the app server, a
// stored one is resumed, and otherwise a new one is started. A failed resume leads to a new thread
// only when the app server answers with the not-resumable code; other failures reach the caller
// and leave the stored binding as it was.
QCoro::Task<QString> CodexSessionThreads::ensureThread(ClientPointer client, QString cwd,
                                                       std::optional<KernelExecutionEnvironment> environment,
                                                       QString model, QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    // Copies that live as long as this call: the launcher's and the store's
    // work may outlast this object.
    const std::shared_ptr<CodexThreadStore> store = m_store;
    const CodexProcessLauncher launcher = m_connection.launcher();
    // A local run has an empty environment id. A binding made for environment "e1" therefore does
    // not match a later local run, and the session gets a new thread.
    const QString environmentId = environment ? environment->environmentId.trimmed() : QString();
    model = model.trimmed();
    const std::optional<CodexThreadBinding> binding = co_await store->read(sessionId);
    CodexAppServerConnection::requireAlive(alive);
    m_connection.requireCurrentClient(client);

    // Bindings of protocol version 2 or lower are not resumed; rememberThread writes version 3,
    // which passes. A different folder or model does not rule out reuse, since the resume request
    // carries both.
    const bool reusable = binding && !binding->threadId.isEmpty()
                          && binding->executionEnvironmentId == environmentId
                          && binding->protocolVersion > 2;
    if (reusable) {
        const QString threadId = binding->threadId;
        const AgentDiagnosticRecordOptions ids{.sessionId = sessionId, .threadId = threadId};
        const auto loaded = m_loadedBindings.constFind(sessionId);
        // The folder must match as well: a thread loaded with another folder goes on to the resume
        // below, which sends the new one.
        if (loaded != m_loadedBindings.cend() && loaded->threadId == threadId && loaded->cwd == cwd
            && loaded->executionEnvironmentId == environmentId) {
            // A changed model alone needs no resume, only a rewritten binding. The iterator must
            // not be used after this wait, because rememberThread inserts into the hash it points
            // into.
            if (loaded->modelId != model)
                co_await rememberThread(sessionId, threadId, cwd, model, environmentId, client);
            co_return threadId;
        }

        // Done before the loop, so a retry after a writer conflict does not import again. The
        // result only decides whether a diagnostic is written; the resume is tried either way.
        const bool imported = co_await launcher.importLegacyThread(threadId);
        CodexAppServerConnection::requireAlive(alive);
        m_connection.requireCurrentClient(client);
        if (imported)
            m_diagnostics.record(QStringLiteral("thread_legacy_home_ready"), ids);

        // Limits the loop to two attempts: the first conflict sets this flag, and a second one is
        // treated like any other failure. The next flag only marks the diagnostic of a resume that
        // succeeded after processes were killed.
        bool conflictCleared = false;
        bool writerConflictRecovered = false;
        for (;;) {
            // C++ does not allow co_await inside a catch handler, so the exception is stored here
            // and the cleanup is awaited after the handler has ended.
            std::exception_ptr failure;
            try {
                const Stopwatch stopwatch(m_clock);
                Json params{{protocol::param::threadId, json::fromString(threadId)},
                            {protocol::param::excludeTurns, true},
                            {protocol::param::cwd, json::fromString(cwd)}};
                // With no model the key is left out altogether, rather than sent as an empty
                // string.
                if (!model.isEmpty())
                    params[protocol::param::model] = json::fromString(model);
                params[protocol::param::approvalPolicy] = protocol::value::approvalPolicyNever;
                params[protocol::param::sandbox] = protocol::value::sandboxDangerFullAccess;
                params[protocol::param::developerInstructions] = kDeveloperInstructions;
                const JsonObject resumeParams(std::move(params));
                const ClientPointer current = m_connection.requireClient();
                const JsonValue answer =
                    co_await current->request(QString::fromLatin1(protocol::method::threadResume), resumeParams);
                CodexAppServerConnection::requireAlive(alive);
                m_connection.requireCurrentClient(client);
                const QString resumed = text(json::member(map(json::member(answer.json(), "thread")), "id"));
                // The division turns microseconds into whole milliseconds: 2500000 becomes 2500.
                Json fields{{"elapsed_ms", qint64(stopwatch.elapsed().count() / 1000)}, {"metadata_only", true}};
                if (writerConflictRecovered)
                    fields["writer_conflict_recovered"] = true;
                m_diagnostics.record(QStringLiteral("thread_resume_completed"), fields, ids);
                // This error lands in the handler below. It is no not-resumable answer, so it is
                // recorded as a failed resume and rethrown, and no new thread is started.
                if (resumed.isEmpty() || resumed != threadId)
                    throw FormatError(QStringLiteral("Codex thread/resume returned a different or missing thread id"));
                // Still inside the try block, so a store that cannot be written is also reported
                // as a failed resume.
                co_await rememberThread(sessionId, resumed, cwd, model, environmentId, client);
                co_return resumed;
            } catch (...) {
                failure = std::current_exception();
            }
            // The lifetime check inside the try block may be what threw. With this object gone,
            // the members used below must not be touched, so the failure is passed on at once.
            if (!alive)
                std::rethrow_exception(failure);

            if (!conflictCleared && isWriterConflict(errorMessage(failure))) {
                conflictCleared = true;
                const int killed = co_await launcher.cleanupStaleManagedAppServers();
                CodexAppServerConnection::requireAlive(alive);
                m_connection.requireCurrentClient(client);
                // If nothing was killed, a retry would meet the same writer, so the original
                // failure falls through to the ordinary handling.
                if (killed > 0) {
                    m_diagnostics.record(QStringLiteral("thread_writer_conflict_recovered"),
                                         Json{{"stale_processes_killed", killed}}, ids);
                    writerConflictRecovered = true;
                    continue;
                }
            }
            // A transport failure says nothing about the thread itself, so it does not count as
            // unresumable even if its code matches.
            const std::optional<CodexRpcException> rpc = CodexAdapterDiagnostics::rpcFailure(failure);
            const bool unresumable =
                rpc && !rpc->isTransportFailure() && rpc->code() == protocol::error::notResumableCode;
            if (!unresumable) {
                AgentDiagnosticRecordOptions failed = ids;
                failed.level = QStringLiteral("error");
                m_diagnostics.record(QStringLiteral("thread_resume_failed"), CodexAdapterDiagnostics::errorFields(failure),
                                     failed);
                std::rethrow_exception(failure);
            }
            AgentDiagnosticRecordOptions warning = ids;
            warning.level = QStringLiteral("warning");
            m_diagnostics.record(QStringLiteral("thread_resume_unrecoverable"),
                                 CodexAdapterDiagnostics::errorFields(failure), warning);
            // The old thread must stop leading to this session before a new one takes its place.
            // The stored binding stays until rememberThread writes the new one.
            m_table.unbindThread(threadId);
            m_loadedBindings.remove(sessionId);
            break;
        }
    }

    // Reached when no binding could be reused or the app server called the thread not resumable.
    // Unlike the resume request, this one also carries the tool list and the remote environment.
    Json params{{protocol::param::cwd, json::fromString(cwd)}};
    if (!model.isEmpty())
        params[protocol::param::model] = json::fromString(model);
    params[protocol::param::approvalPolicy] = protocol::value::approvalPolicyNever;
    params[protocol::param::sandbox] = protocol::value::sandboxDangerFullAccess;
    params[protocol::param::ephemeral] = false;
    params[protocol::param::developerInstructions] = kDeveloperInstructions;
    // A syntax error in the literal would raise here, at run time, each time a new thread is to be
    // started.
    params[protocol::param::dynamicTools] = Json::parse(kDynamicTools);
    if (environment)
        params[protocol::param::environments] = Json::array({environment->toRpcJson()});
    const JsonObject startParams(std::move(params));
    const ClientPointer current = m_connection.requireClient();
    const JsonValue answer = co_await current->request(QString::fromLatin1(protocol::method::threadStart), startParams);
    // The client is not compared here, because rememberThread does so as its first check, before
    // anything is written.
    CodexAppServerConnection::requireAlive(alive);
    const QString threadId = text(json::member(map(json::member(answer.json(), "thread")), "id"));
    if (threadId.isEmpty())
        throw FormatError(QStringLiteral("Codex thread/start returned no thread id"));
    co_await rememberThread(sessionId, threadId, cwd, model, environmentId, client);
    co_return threadId;
}

// Writes the store first and the in-memory records after it, so a failed write leaves the turn
// table and the loaded map unchanged.
QCoro::Task<void> CodexSessionThreads::rememberThread(QString sessionId, QString threadId, QString cwd, QString model,
                                                      QString environmentId, ClientPointer client)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<CodexThreadStore> store = m_store;
    m_connection.requireCurrentClient(client);
    const CodexThreadBinding binding{sessionId,           threadId,          cwd, model.trimmed(),
                                     environmentId.trimmed(), m_clock.nowUtc(), kThreadProtocolVersion};
    co_await store->write(binding);
    CodexAppServerConnection::requireAlive(alive);
    // The app server may have been replaced during the write. The thread must then not count as
    // loaded; the stored binding remains, and the next ensureThread resumes it.
    m_connection.requireCurrentClient(client);
    m_table.bindThread(threadId, sessionId);
    m_loadedBindings.insert(sessionId, binding);
}

// Reads the binding before removing it, since the thread id in it is needed to clear the turn
// table. Without a binding the removal still runs, and the loaded entry is dropped too.
QCoro::Task<void> CodexSessionThreads::forget(QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<CodexThreadStore> store = m_store;
    const std::optional<CodexThreadBinding> binding = co_await store->read(sessionId);
    CodexAppServerConnection::requireAlive(alive);
    if (binding)
        m_table.unbindThread(binding->threadId);
    co_await store->remove(sessionId);
    CodexAppServerConnection::requireAlive(alive);
    m_loadedBindings.remove(sessionId);
}

// Besides returning the thread object, it passes the reported status to recordStatus, so a read
// can also drop the session's loaded binding.
QCoro::Task<JsonObject> CodexSessionThreads::readStatus(QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<CodexThreadStore> store = m_store;
    const std::optional<CodexThreadBinding> binding = co_await store->read(sessionId.trimmed());
    CodexAppServerConnection::requireAlive(alive);
    // Leaves before the connection is started, so asking about a session without a thread does not
    // bring up an app server.
    if (!binding)
        co_return JsonObject();
    co_await m_connection.start();
    CodexAppServerConnection::requireAlive(alive);
    const ClientPointer client = m_connection.requireClient();
    const JsonObject params(
        Json{{protocol::param::threadId, json::fromString(binding->threadId)}, {protocol::param::includeTurns, false}});
    const JsonValue answer = co_await client->requestWithTimeout(QString::fromLatin1(protocol::method::threadRead),
                                                                 params, protocol::timeout::threadRead);
    CodexAppServerConnection::requireAlive(alive);
    m_connection.requireCurrentClient(client);
    const Json thread = map(json::member(answer.json(), protocol::result::thread));
    // Checked before the status is recorded, so another thread's state cannot be filed under this
    // id.
    if (text(json::member(thread, "id")) != binding->threadId)
        throw FormatError(QStringLiteral("Codex thread/read returned a different thread"));
    recordStatus(binding->threadId, JsonObject(map(json::member(thread, "status"))));
    co_return JsonObject(thread);
}

// The stored binding takes precedence; the turn table is asked only when there is none or its
// thread id is blank. StateError means that neither knows a thread.
QCoro::Task<QString> CodexSessionThreads::activeThreadId(QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<CodexThreadStore> store = m_store;
    const std::optional<CodexThreadBinding> binding = co_await store->read(sessionId);
    CodexAppServerConnection::requireAlive(alive);
    QString threadId = binding ? binding->threadId.trimmed() : QString();
    if (threadId.isEmpty())
        threadId = m_table.threadOfSession(sessionId);
    if (threadId.isEmpty())
        throw StateError(QStringLiteral("Active Codex turn has no thread binding"));
    co_return threadId;
}

// Keeps the status even when no session is known for the thread. A status of type "notLoaded"
// drops the loaded binding, so the next ensureThread resumes instead of returning early; the
// stored binding and the turn table stay as they are.
void CodexSessionThreads::recordStatus(const QString &threadId, const JsonObject &status)
{
    m_threadStatuses.insert(threadId, status);
    const QString sessionId = m_table.sessionOfThread(threadId);
    if (text(status.value("type")) == QLatin1String("notLoaded") && !sessionId.isEmpty())
        m_loadedBindings.remove(sessionId);
    m_diagnostics.record(QStringLiteral("thread_status_changed"), Json{{"status", status.json()}},
                         {.sessionId = sessionId, .threadId = threadId});
}

// No value means that no status has been recorded since the last forgetLoaded, which differs from
// a recorded but empty object.
std::optional<JsonObject> CodexSessionThreads::status(const QString &threadId) const
{
    const auto it = m_threadStatuses.constFind(threadId);
    if (it == m_threadStatuses.cend())
        return std::nullopt;
    return it.value();
}

// Removes only the loaded mark. The stored binding remains, so the next ensureThread tries to
// resume the same thread.
void CodexSessionThreads::unload(const QString &sessionId)
{
    m_loadedBindings.remove(sessionId);
}

// Both maps describe the state inside one app server process. Stored bindings are not touched, so
// sessions find their threads again through a resume.
void CodexSessionThreads::forgetLoaded()
{
    m_loadedBindings.clear();
    m_threadStatuses.clear();
}

// With the environments forgotten, an id may be added again with a different URL, which
// ensureExecutionEnvironment would otherwise refuse.
void CodexSessionThreads::clear()
{
    forgetLoaded();
    m_addedEnvironments.clear();
}
