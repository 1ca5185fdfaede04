#pragma once

#include "core/memory_credential_store.h"
#include "core/sqlite_connection_pool.h"
#include "core/virtual_clock.h"
#include "services/account_sync/account_sync_coordinator.h"
#include "services/cloud/api_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "devcloud/fake_account_sync_server.h"
#include "devcloud/fake_cloud.h"
#include "support/temp_dir.h"

#include <memory>

// A coordinator on the fake account-sync server: the virtual clock, the
// cache cipher over in-memory keys, a diagnostic log and account database
// in a temporary folder, and an API client whose token and account the test
// switches.
class AccountSyncCoordinatorFixture {
public:
    AccountSyncCoordinatorFixture();
    ~AccountSyncCoordinatorFixture();

    AccountSyncCoordinatorContext context();
    // The fixture's coordinator of the API client, made on first use.
    AccountSyncCoordinator &coordinator();
    AccountLocalDatabase &database();
    // Starts the coordinator and waits until the first pass settled: the
    // initial snapshot is applied and the next pull is held.
    void startAndSettle();
    // Disposes the coordinator (if made) and waits for it.
    void disposeCoordinator();
    // The failures the loops recorded, one line each.
    QStringList recordedFailures() const;

    TempDir dir;
    VirtualClock clock;
    FakeCloud cloud;
    FakeAccountSyncServer server{cloud};
    MemoryCredentialStore keys;
    LocalCacheCipher cipher{keys};
    AgentDiagnosticLogService log;
    SqliteConnectionPool connections;
    QString account = QStringLiteral("user@example.com");
    QString token = QStringLiteral("token-1");
    // What the refresh provider answers; the token becomes "token-2" on true.
    bool refreshSucceeds = false;
    int refreshCount = 0;
    std::unique_ptr<ApiService> api;
    std::unique_ptr<AccountSyncCoordinator> made;
};
