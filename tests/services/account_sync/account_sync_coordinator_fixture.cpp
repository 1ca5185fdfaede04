/*
 * Builds the environment shared by the coordinator tests and takes it down in order. The API
 * client's providers read token and account from the fixture at the time of the call, so a test
 * switches them by assigning the members. The coordinator is made on first use, which also happens
 * through database() and startAndSettle().
 */
#include "services/account_sync/account_sync_coordinator_fixture.h"

#include "support/event_loop.h"
#include "support/recorded_failures.h"

AccountSyncCoordinatorFixture::AccountSyncCoordinatorFixture()
    : log(clock, EnvironmentMap{}, dir.filePath(QStringLiteral("logs")))
{
    ApiServiceOptions options;
    options.userTokenProvider = [this] { return std::optional<QString>(token); };
    options.accountIdProvider = [this] { return std::optional<QString>(account); };
    options.authRefreshProvider = [this]() -> QCoro::Task<bool> {
        // Counted before the result is known, so refused refreshes show up as well.
        ++refreshCount;
        if (refreshSucceeds)
            token = QStringLiteral("token-2");
        co_return refreshSucceeds;
    };
    options.clock = &clock;
    api = std::make_unique<ApiService>(cloud.url(), QString(), std::move(options));
}

AccountSyncCoordinatorFixture::~AccountSyncCoordinatorFixture()
{
    // The coordinator was built on *api, so its work is finished and it is destroyed before the
    // client goes.
    disposeCoordinator();
    made.reset();
    api.reset();
}

AccountSyncCoordinatorContext AccountSyncCoordinatorFixture::context()
{
    // Hides the member of the same name. The context receives the connections and the log by
    // address.
    AccountSyncCoordinatorContext made;
    made.connections = &connections;
    made.protectText = cipher.encryptor();
    made.revealText = cipher.decryptor();
    made.deviceId = [] { return QStringLiteral("device-1"); };
    made.diagnostics = &log;
    made.applicationSupportRoot = dir.filePath(QStringLiteral("support"));
    return made;
}

AccountSyncCoordinator &AccountSyncCoordinatorFixture::coordinator()
{
    if (!made)
        made = std::make_unique<AccountSyncCoordinator>(*api, context());
    return *made;
}

AccountLocalDatabase &AccountSyncCoordinatorFixture::database()
{
    return *waitForTask(coordinator().database());
}

void AccountSyncCoordinatorFixture::startAndSettle()
{
    waitForTask(coordinator().start());
    // Throws because a fatal assertion in a helper would leave just the helper, and the test would
    // carry on.
    if (!waitUntil([&] { return server.heldPolls() == 1; }))
        throw std::runtime_error("the pull loop did not reach its long poll");
}

void AccountSyncCoordinatorFixture::disposeCoordinator()
{
    // The object is kept, so coordinator() hands out the disposed one afterwards, and the
    // destructor disposes it once more.
    if (made)
        waitForTask(made->dispose());
}

QStringList AccountSyncCoordinatorFixture::recordedFailures() const
{
    return ::recordedFailures(log);
}
