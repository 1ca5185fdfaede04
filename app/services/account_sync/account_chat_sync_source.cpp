/*
 * Provides the two default chat reads: each awaits the account database, then passes the session
 * id on; an exception from either step reaches the caller unchanged.
 */
#include "services/account_sync/account_chat_sync_source.h"

#include "services/account_sync/account_local_database.h"
#include <nlohmann/json.hpp>

QCoro::Task<std::optional<Json>> AccountChatSyncSource::latestTurn(QString sessionId)
{
    AccountLocalDatabase *const db = co_await database();
    co_return co_await db->latestTurn(sessionId);
}

QCoro::Task<QString> AccountChatSyncSource::latestSendFailure(QString sessionId)
{
    AccountLocalDatabase *const db = co_await database();
    co_return co_await db->latestSendFailure(sessionId);
}
