#pragma once

#include "agent_kernel/codex/codex_adapter_diagnostics.h"
#include "agent_kernel/codex/codex_thread_binding.h"
#include "agent_kernel/kernel_execution_environment.h"
#include "core/json_object.h"
#include "core/lifetime.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class Clock;
class CodexAppServerConnection;
class CodexRpcClient;
class CodexThreadStore;
class CodexTurnTable;

// Binds each chat session to its Codex thread: resumes the thread the store
// names (once per app server), starts a new one when there is none or it
// cannot be resumed, keeps the binding in the store and the thread's session
// in the turn table, adds remote execution environments, and keeps the
// threads' last reported states.
class CodexSessionThreads {
public:
    using ClientPointer = std::shared_ptr<CodexRpcClient>;

    static constexpr qint64 kThreadProtocolVersion = 3;

    CodexSessionThreads(CodexAppServerConnection &connection, CodexTurnTable &table,
                        std::shared_ptr<CodexThreadStore> store, Clock &clock, CodexAdapterDiagnostics diagnostics);
    CodexSessionThreads(const CodexSessionThreads &) = delete;
    CodexSessionThreads &operator=(const CodexSessionThreads &) = delete;

    // The turn's working folder, created: the remote environment's, the
    // given one, or a folder named after the session under the temporary
    // folder. Raises ArgumentError or FileSystemError.
    static QString workingDirectory(const QString &workingDirectory, const QString &sessionId,
                                    const std::optional<KernelExecutionEnvironment> &environment);

    // Checks the remote environment and adds it to the app server once.
    QCoro::Task<void> ensureExecutionEnvironment(KernelExecutionEnvironment environment);
    // The session's thread on `client`: its bound thread, resumed unless this
    // app server has it loaded, or a new one.
    QCoro::Task<QString> ensureThread(ClientPointer client, QString cwd,
                                      std::optional<KernelExecutionEnvironment> environment, QString model,
                                      QString sessionId);
    // Drops the session's binding.
    QCoro::Task<void> forget(QString sessionId);
    // The session's thread object as the app server reports it now; an empty
    // object when the session has no thread binding.
    QCoro::Task<JsonObject> readStatus(QString sessionId);
    // The thread of the session's running turn, from its binding.
    QCoro::Task<QString> activeThreadId(QString sessionId);

    // A thread reported its state; a thread that is not loaded any more must
    // be resumed again.
    void recordStatus(const QString &threadId, const JsonObject &status);
    std::optional<JsonObject> status(const QString &threadId) const;
    // The app server closed the session's thread.
    void unload(const QString &sessionId);
    // The app server that loaded the threads is gone.
    void forgetLoaded();
    // Also forgets the added environments.
    void clear();

private:
    QCoro::Task<void> rememberThread(QString sessionId, QString threadId, QString cwd, QString model,
                                     QString environmentId, ClientPointer client);

    CodexAppServerConnection &m_connection;
    CodexTurnTable &m_table;
    std::shared_ptr<CodexThreadStore> m_store;
    Clock &m_clock;
    CodexAdapterDiagnostics m_diagnostics;

    // The bindings of the threads the current app server has loaded.
    QHash<QString, CodexThreadBinding> m_loadedBindings;
    QHash<QString, QString> m_addedEnvironments;
    QHash<QString, JsonObject> m_threadStatuses;

    // Last: destroyed first.
    Lifetime m_lifetime;
};
