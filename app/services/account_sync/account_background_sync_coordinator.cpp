/*
 * Wraps an isolated account sync coordinator and its database in the two interfaces that the
 * background sync drives. The returned factory keeps its own copy of the context, so each call
 * builds a new coordinator, owned by the adapter around it. Calls are forwarded unchanged; the
 * only state added is the database view, built by the first database() call and reused while the
 * coordinator keeps returning the same database.
 */
#include "services/account_sync/account_background_sync_coordinator.h"

#include <nlohmann/json.hpp>

namespace {

// Holds a plain reference, so the viewed database must outlive the view.
class AccountBackgroundDatabaseView final : public BackgroundSyncDatabase {
public:
    explicit AccountBackgroundDatabaseView(AccountLocalDatabase &database)
        : m_database(database)
    {
    }

    QCoro::Task<void> recordBackgroundSyncTarget(qint64 accountSeq) override
    {
        return m_database.recordBackgroundSyncTarget(accountSeq);
    }
    QCoro::Task<void> markBackgroundSyncState(QString state, QString errorCode) override
    {
        return m_database.markBackgroundSyncState(std::move(state), std::move(errorCode));
    }
    QCoro::Task<Json> syncState() override { return m_database.syncState(); }

    AccountLocalDatabase &database() const { return m_database; }

private:
    AccountLocalDatabase &m_database;
};

class AccountBackgroundCoordinator final : public BackgroundSyncCoordinator {
public:
    explicit AccountBackgroundCoordinator(std::unique_ptr<AccountSyncCoordinator> coordinator)
        : m_coordinator(std::move(coordinator))
    {
    }

    QCoro::Task<BackgroundSyncDatabase *> database() override
    {
        // Taken before the suspension: the adapter may be destroyed while the database opens, and
        // m_view must not be touched then.
        const LifetimeToken alive = m_lifetime.token();
        AccountLocalDatabase *opened = co_await m_coordinator->database();
        if (!alive)
            throw StateError(QStringLiteral("background sync coordinator is gone"));
        // A different database replaces the view, which invalidates the pointer returned by
        // earlier calls.
        if (!m_view || &m_view->database() != opened)
            m_view = std::make_unique<AccountBackgroundDatabaseView>(*opened);
        co_return m_view.get();
    }
    QCoro::Task<bool> pullUntilCaughtUp(std::chrono::milliseconds budget) override
    {
        return m_coordinator->pullUntilCaughtUp(budget);
    }
    QCoro::Task<void> dispose() override { return m_coordinator->dispose(); }

private:
    std::unique_ptr<AccountSyncCoordinator> m_coordinator;
    std::unique_ptr<AccountBackgroundDatabaseView> m_view;
    Lifetime m_lifetime;
};

} // namespace

std::function<std::unique_ptr<BackgroundSyncCoordinator>(ApiService &api)>
accountBackgroundSyncCoordinatorFactory(AccountSyncCoordinatorContext context)
{
    return [context](ApiService &api) -> std::unique_ptr<BackgroundSyncCoordinator> {
        return std::make_unique<AccountBackgroundCoordinator>(AccountSyncCoordinator::isolated(api, context));
    };
}
