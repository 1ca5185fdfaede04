/*
 * Gives a test one signed-in device of the development cloud's account, with its own folder,
 * clock, keys, database connections and API client. Constructing it signs the device in and builds
 * the API client; the sync coordinator is made by the first call that needs it. The coordinator
 * and the client point into the device's other members, so the order of declaration and the
 * destructor keep those alive until the coordinator is gone. A separate helper builds a turn
 * request with fixed values.
 */
#pragma once

#include "core/environment.h"
#include "core/memory_credential_store.h"
#include "core/sqlite_connection_pool.h"
#include "core/virtual_clock.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/account_sync_coordinator.h"
#include "services/cloud/api_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <memory>

// One device of the account: the app's account-sync coordinator with its
// own database, on the development cloud.
class AppDevice {
public:
    AppDevice(DevCloudProcess &cloud, const QString &deviceId)
        : token(json::text(cloud.signIn(deviceId), "token"))
        , m_deviceId(deviceId)
        , m_account(cloud.account())
    {
        ApiServiceOptions options;
        // Read at each call rather than copied, so a test that changes the public token changes
        // what later requests are signed with. The lambdas hold this, so the object has to stay
        // where it was built.
        options.userTokenProvider = [this] { return std::optional<QString>(token); };
        options.accountIdProvider = [this] { return std::optional<QString>(m_account); };
        options.clock = &clock;
        api = std::make_unique<ApiService>(cloud.url(), QString(), std::move(options));
    }

    ~AppDevice()
    {
        // Disposal is asynchronous and has to finish while the members it uses still exist. A
        // device whose coordinator was never asked for has nothing to wait for.
        if (m_coordinator)
            waitForTask(m_coordinator->dispose());
    }

    // Made on first use.
    AccountSyncCoordinator &coordinator()
    {
        if (m_coordinator)
            return *m_coordinator;
        AccountSyncCoordinatorContext context;
        // The context gets plain pointers to members; the device keeps ownership of the pool and
        // the log.
        context.connections = &connections;
        context.protectText = cipher.encryptor();
        context.revealText = cipher.decryptor();
        context.deviceId = [this] { return m_deviceId; };
        context.diagnostics = &log;
        context.applicationSupportRoot = dir.filePath(QStringLiteral("support"));
        m_coordinator = std::make_unique<AccountSyncCoordinator>(*api, std::move(context));
        return *m_coordinator;
    }

    // The session's messages as the chat state reads them.
    std::vector<Json> messages(const QString &sessionId)
    {
        // Makes the coordinator if need be and blocks until the page has been read.
        return waitForTask(coordinator().sessionMessagePage(sessionId)).rows;
    }

    // The access token the device signs its requests with.
    QString token;
    // The folder, clock and keys come before the cipher and the log, whose initialisers below use
    // them; members are built in the order they are declared.
    TempDir dir;
    VirtualClock clock;
    MemoryCredentialStore keys;
    LocalCacheCipher cipher{keys};
    AgentDiagnosticLogService log{clock, EnvironmentMap{}, dir.filePath(QStringLiteral("logs"))};
    SqliteConnectionPool connections;
    std::unique_ptr<ApiService> api;

private:
    QString m_deviceId;
    QString m_account;
    // Declared last and so destroyed first, before the API client, pool, cipher and log it was
    // given.
    std::unique_ptr<AccountSyncCoordinator> m_coordinator;
};

// A new turn as the chat state hands it to the account outbox.
inline AccountTurnRequest outboxTurn(const QString &session, const QString &clientTurnId, const QString &text)
{
    AccountTurnRequest request;
    request.sessionId = session;
    request.clientTurnId = clientTurnId;
    request.text = text;
    request.kernelType = QStringLiteral("codex");
    request.modelSource = QStringLiteral("codex");
    // A fixed time keeps the request the same from run to run.
    request.clientCreatedAt = DateTime::fromMillisecondsSinceEpoch(1715000000000, true);
    return request;
}
