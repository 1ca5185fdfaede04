#pragma once

#include "agent_kernel/kernel_turn.h"
#include "core/json_object.h"
#include "core/keyed_single_flight.h"
#include "core/lifetime.h"
#include "services/execution_host/execution_host_command_outcome.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/replies/opencode_reply_neighbours.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AttachedHost;
class ReplyWorkspace;

struct OpenCodeReplyRunnerServices {
    // The local OpenCode servers of the platform kernel; none refuses its
    // turns.
    std::shared_ptr<OpenCodeRuntimeServices> openCode{};
    // The platform kernel's skill materials; none prepares none.
    std::shared_ptr<OpenCodeSkillMaterials> skillMaterials{};
    // Opens the computer-control run a skill asks for; none refuses such a
    // turn.
    std::shared_ptr<OpenCodeComputerControl> computerControl{};
    std::shared_ptr<ReplyWorkspace> workspace{};
    // Where a session's final replies are archived; none archives nothing.
    std::function<OpenCodeRuntimeServices::ArchiveSink(const QString &sessionId)> archiveSinkOf{};
};

// The reply turns of the platform kernel: each session is bound to an
// OpenCode session on its project folder's local server, with a relay of
// its events; a command runs one prompt there, with the skill materials and
// the computer-control run it asks for. As the owner of those bindings it is
// also the host's OpenCode runtime: interrupts and computer-control stops
// reach a session's turn through it.
class OpenCodeReplyRunner final : public HostOpenCodeRuntime {
public:
    struct Options {
        KernelTurnRequest::ContextTextBuilder contextTextBuilder{};
        bool voiceEnabled = false;
    };

    // The host must outlive the runner.
    OpenCodeReplyRunner(const AttachedHost &host, OpenCodeReplyRunnerServices services);
    OpenCodeReplyRunner(const OpenCodeReplyRunner &) = delete;
    OpenCodeReplyRunner &operator=(const OpenCodeReplyRunner &) = delete;

    // Completed with the turn's final text; interrupted, with what it had
    // written, when the command was stopped meanwhile.
    QCoro::Task<ExecutionHostCommandOutcome> runReply(QString sessionId, QString prompt, QString commandId, QString leaseToken,
                                  QStringList imagePaths, bool withSkillMaterials, QString model, AiModelRoute route,
                                  QString storageMode, Options options);
    // The session's binding, reused while its server is healthy and was
    // started the same way; prepared once for callers that arrive together.
    QCoro::Task<OpenCodeHostBinding> bindingFor(QString sessionId, QString model, AiModelRoute route,
                                                QString storageMode);

    // Makes the session's binding before its turn comes, on the folder the
    // turn will use (from what the host knows of the session, else from its
    // binding as the desktop sees it: `binding_type`, `binding_project_path`
    // and the like), so that the turn finds its server started and its
    // OpenCode session made. At most one such binding waits for its turn: a
    // call for another session, or cancelAhead, ends the one made before
    // unless a turn has used it since. Never raises: a failed start is left
    // to the turn, which tries again.
    QCoro::Task<void> startAhead(QString sessionId, JsonObject binding, QString model, AiModelRoute route);
    void cancelAhead();
    // The session whose binding was made (or is being made) ahead and no
    // turn has used yet; empty when none.
    QString aheadSession() const { return m_ahead.sessionId; }
    std::optional<OpenCodeHostBinding> sessionBinding(const QString &sessionId) const;
    // Drops the session's binding and stops its folder's server, so that
    // the next turn starts a fresh OpenCode session.
    QCoro::Task<void> resetSession(QString sessionId);
    QCoro::Task<void> disposeBindings() override;
    int bindingCount() const { return int(m_bindings.size()); }

    // Aborts the OpenCode session of the session's binding; false without
    // one. Raises the client's failure.
    QCoro::Task<bool> abortSession(QString sessionId) override;
    // Completes the open turn of the session's binding at once.
    void cancelTurn(const QString &sessionId) override;
    // Passed on to the servers, when the runner has them.
    void stopAll() override;
    void dispose() override;
    // UnsupportedOperationError when the runner was given no servers.
    OpenCodeRuntimeServices &runtime() const;

private:
    struct Ahead {
        QString sessionId;
        QString folder;
        QString model;
        AiModelRoute route = AiModelRoute::kelvraCloud;
        // Whether the binding was made for it (not one a turn had made).
        bool made = false;
    };

    QCoro::Task<OpenCodeHostBinding> bindingOn(QString sessionId, QString folder, QString model, AiModelRoute route,
                                               QString storageMode);
    QCoro::Task<OpenCodeHostBinding> prepareBinding(QString sessionId, QString folder, QString model,
                                                    AiModelRoute route, QString storageMode);
    // Ends a binding made ahead that no turn has used, and its folder's
    // server unless another binding is on that folder.
    QCoro::Task<void> releaseAhead(Ahead ahead);
    QCoro::Task<ExecutionHostCommandOutcome> driveTurn(QString sessionId, QString prompt, QString commandId, QString leaseToken,
                                   QStringList imagePaths, QString model, AiModelRoute route, QString storageMode,
                                   Options options, std::shared_ptr<SkillRuntimeTurn> skills,
                                   std::shared_ptr<std::optional<OpenCodeHostBinding>> opened);

    const AttachedHost &m_host;
    OpenCodeReplyRunnerServices m_services;
    QHash<QString, OpenCodeHostBinding> m_bindings;
    KeyedSingleFlight<QString, OpenCodeHostBinding> m_preparing;
    // The command running in each session, from its first step on: a second
    // command never touches the first one's binding.
    QHash<QString, QString> m_commands;
    Ahead m_ahead;
    quint64 m_aheadGeneration = 0;
    // The sessions a turn has run in: their bindings are never ended as
    // ones made ahead.
    QSet<QString> m_turnSessions;
    // Last, so that waiting coroutines see the object gone first.
    Lifetime m_lifetime;
};
