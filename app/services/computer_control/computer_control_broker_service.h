#pragma once

#include "core/broadcast.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "models/computer_control_run_state.h"
#include "services/execution_host/execution_host_config.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/replies/opencode_reply_neighbours.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AgentDiagnosticLogService;
class ApiService;
class ComputerControlHttpServer;
struct ComputerControlHttpRequest;
class ComputerControlHttpReply;

// Writes the context file in one step with mode 0600: a reader (or a crash)
// sees the old or the new content, never a part. Raises FileSystemError.
void writeComputerControlContextFile(const QString &path, const QByteArray &content);

struct ComputerControlBrokerOptions {
    // "<data dir>/Runtime/ComputerControl" when empty.
    QString folder{};
};

// The desktop's gatekeeper of a computer-control run: one run at a time,
// reported to the cloud, with a bearer-protected loopback interface for the
// component that acts on the screen and a context file that tells the
// component where the interface is.
class ComputerControlBrokerService final : public HostComputerControlBroker, public OpenCodeComputerControl {
public:
    // Bodies longer than this, in UTF-16 code units, are refused.
    static constexpr qsizetype kMaxRequestChars = 524288;
    static constexpr qsizetype kMaxStateDetailChars = 4096;

    // The log records failures that escape a request's handling.
    ComputerControlBrokerService(ApiService &api, ExecutionHostConfig config, AgentDiagnosticLogService &log,
                                 ComputerControlBrokerOptions options = {});
    ~ComputerControlBrokerService() override;

    Broadcast<ComputerControlRunState> &states() override { return m_states; }
    std::optional<ComputerControlRunState> activeRun() const override;
    QCoro::Task<void> start(QString commandId, QString entrypointFile, QString leaseToken, QString sessionId,
                            QString workerId) override;
    QCoro::Task<void> finish(QString commandId, bool success) override;
    QCoro::Task<void> handleWorkerAction(Json action) override;
    QCoro::Task<void> shutdown() override;

    const QString &folder() const { return m_folder; }
    QString contextFilePath() const;
    // The loopback port; 0 while no server is bound.
    quint16 port() const;

private:
    struct ActiveRun {
        QString workerId;
        QString commandId;
        QString leaseToken;
        QString token;
        QString entrypoint;
        ComputerControlRunState state;
        bool blocked = false;
    };

    void ensureServer();
    void writeContextFile();
    void removeContextFile();
    bool isCurrent(const QString &token) const { return m_active && m_active->token == token; }
    QCoro::Task<ComputerControlRunState> postState(QString workerId, QString commandId, QString leaseToken,
                                                   QString status, QString detail);
    QCoro::Task<void> serve(ComputerControlHttpRequest request, std::shared_ptr<ComputerControlHttpReply> reply);
    QCoro::Task<Json> answer(const ComputerControlHttpRequest &request, int *status);

    ApiService &m_api;
    ExecutionHostConfig m_config;
    QString m_folder;
    AgentDiagnosticLogService &m_log;
    Broadcast<ComputerControlRunState> m_states{BroadcastDelivery::synchronous};
    std::unique_ptr<ComputerControlHttpServer> m_server;
    std::optional<ActiveRun> m_active;
    Lifetime m_lifetime;
};
