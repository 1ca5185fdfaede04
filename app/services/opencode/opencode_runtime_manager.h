#pragma once

#include "core/clock.h"
#include "core/environment.h"
#include "core/keyed_single_flight.h"
#include "core/single_flight.h"
#include "core/lifetime.h"
#include "services/execution_host/replies/opencode_reply_neighbours.h"
#include "services/opencode/local_model_proxy_service.h"
#include "services/settings/api_endpoint_service.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

// What the manager reads of the model preferences, the user's own endpoint
// and the general settings each time it starts a server. An absent
// function reads as nothing stored.
struct OpenCodeModelSettings {
    // The platform model ids; never empty where the preferences answer.
    std::function<QStringList()> kelvraModels{};
    // The model ids of the user's own endpoint.
    std::function<QStringList()> userApiModelIds{};
    // Makes sure a valid model selection is stored.
    std::function<void()> ensureSelectedModel{};
    std::function<QCoro::Task<ApiEndpointValues>()> storedEndpoint{};
    // The recycle folder the user chose, blank for the default.
    std::function<QString()> trashPath{};
};

struct OpenCodeRuntimeManagerOptions {
    // The cloud base URL and the token of the account's model service.
    std::function<QString()> kelvraServerUrlProvider{};
    std::function<QString()> kelvraAuthTokenProvider{};
    QString kelvraModelApiPath = QStringLiteral("/api/llm/v1");
    OpenCodeModelSettings settings{};
    // The data folder; RuntimePaths::ensureDataDir() when empty.
    QString dataDir{};
    // The folder of the running program; RuntimePaths::appDir() when empty.
    QString appDir{};
    // The application's environment, which the allow-list and the program
    // lookup read; the process's own when none.
    std::optional<EnvironmentMap> environment{};
    // Time-outs and waits; the system clock when none.
    Clock *clock = nullptr;
};

enum class OpenCodeRuntimeState { starting, running, stopped, failed };

// Keeps one local OpenCode server per project folder: finds the program,
// picks a port and a password, builds the server's whole environment,
// starts it in a process group of its own that ends with the application,
// waits until it answers, and stops it. Owns the local model proxy through
// which every model request of its servers goes; each server start gets its
// own client token there, so each server has its own upstream and command
// context.
class OpenCodeRuntimeManager final : public OpenCodeRuntimeServices {
public:
    static constexpr std::chrono::seconds kHealthDeadline{20};
    // The pauses between health probes while a server starts: from the
    // first, doubling up to the longest.
    static constexpr std::chrono::milliseconds kHealthFirstInterval{25};
    static constexpr std::chrono::milliseconds kHealthInterval{200};
    static constexpr std::chrono::milliseconds kHealthProbeTimeout{250};
    static constexpr std::chrono::seconds kVersionTimeout{10};

    explicit OpenCodeRuntimeManager(OpenCodeRuntimeManagerOptions options = {});
    ~OpenCodeRuntimeManager() override;
    OpenCodeRuntimeManager(const OpenCodeRuntimeManager &) = delete;
    OpenCodeRuntimeManager &operator=(const OpenCodeRuntimeManager &) = delete;

    // Reuses a running, healthy server of the same storage mode for the
    // folder; else ends the folder's old server, whatever its state, and
    // starts a new one. Calls for one folder that arrive together share one
    // start. ArgumentError "projectPath is empty"; TimeoutError "OpenCode
    // health check timed out"; the start's own failure.
    QCoro::Task<OpenCodeRuntime> ensureStarted(QString model, AiModelRoute route, QString projectFolder,
                                               QString storageMode) override;
    QCoro::Task<void> stop(QString projectFolder) override;
    void stopAll() override;
    // Closes the model proxy; servers are left to stopAll.
    void dispose() override;
    void setKelvraCommandContext(const QString &projectFolder, const QString &commandId,
                                 const QString &leaseToken) override;
    void clearKelvraCommandContext(const QString &projectFolder) override;
    std::shared_ptr<OpenCodeApiClient> createApiClient(const OpenCodeRuntime &runtime) override;
    // The relay of a client of this manager (ArgumentError for any other).
    std::shared_ptr<OpenCodeTurnRelay> createEventRelay(QString chatSessionId,
                                                        std::shared_ptr<OpenCodeApiClient> client,
                                                        QString serverSessionId, MessageSink localSink,
                                                        ArchiveSink archiveSink, VoiceSink voiceSink) override;

    // The program's "--version" answer, empty when there is none; asked
    // once for the life of the manager.
    QCoro::Task<QString> runtimeVersion();
    // The path of the server program.
    QString resolveExecutable() const;

    // The folder's runtime state; none before its first start.
    std::optional<OpenCodeRuntimeState> stateOf(const QString &projectFolder) const;
    // The folder's server process id; none without a running process.
    std::optional<qint64> processIdOf(const QString &projectFolder) const;
    LocalModelProxyService &modelProxy() { return m_proxy; }

    struct Runtime;

private:
    QCoro::Task<OpenCodeRuntime> start(QString model, AiModelRoute route, QString folder, QString storageMode);
    QCoro::Task<QList<std::pair<QString, QString>>> modelVariables(QString model, AiModelRoute route,
                                                                   QString clientToken);
    QCoro::Task<void> waitForHealth(std::shared_ptr<Runtime> runtime);
    // Runs the program with "--version"; empty on any failure.
    QCoro::Task<QString> askVersion();
    EnvironmentMap allowListedEnvironment() const;
    QString dataDir() const;
    void endProcess(Runtime &runtime, OpenCodeRuntimeState state);

    OpenCodeRuntimeManagerOptions m_options;
    Clock &m_clock;
    EnvironmentMap m_environment;
    LocalModelProxyService m_proxy;
    QHash<QString, std::shared_ptr<Runtime>> m_runtimes;
    KeyedSingleFlight<QString, OpenCodeRuntime> m_starting;
    std::optional<QString> m_version;
    SingleFlight<QString> m_versionAsking;
    // Last, so that waiting coroutines see the object gone first.
    Lifetime m_lifetime;
};
