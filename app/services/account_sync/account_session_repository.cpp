/*
 * Builds the session list from rows of the account database and passes start, wake and change
 * notices on to the sync source. load() asks the source for the database, maps each row through
 * sessionFromRow() and sorts the result. A row has two layers, plain columns and a metadata_json
 * object, and metaOr() lets a non-blank metadata value win over its fallback. start() and
 * synchronizeNow() touch the source again after a wait only while the repository still exists.
 */
#include "services/account_sync/account_session_repository.h"

#include "core/date_time.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/sync_payload_readers.h"

#include <nlohmann/json.hpp>

namespace {

QString rowText(const Json &row, std::string_view key)
{
    return json::textForm(row, key).trimmed();
}

// Accepts the forms in which a flag may be stored: a JSON boolean, a number equal to 1, or the
// text "true" in any letter case. So 1 and "TRUE" give true, while 2, the text "1", null and a
// missing key give false.
bool rowBoolean(const Json &row, std::string_view key)
{
    const Json *value = json::member(row, key);
    if (!value)
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_number())
        return value->get<double>() == 1;
    return value->is_string() && json::asTextForm(*value)->compare(u"true", Qt::CaseInsensitive) == 0;
}

// Epoch milliseconds as UTC ISO-8601 with milliseconds; empty below 1.
QString isoTime(const Json &row, std::string_view key)
{
    const qint64 millis = sync_payload::asInt(row, key);
    // Zero would format as the start of 1970, so it and negative values count as no time.
    if (millis < 1)
        return {};
    return DateTime::fromMillisecondsSinceEpoch(millis, true).toIso8601();
}

// Text that does not parse, or parses to something other than an object such as an array, gives an
// empty object, so later lookups miss and take their fallbacks.
Json metadataOf(const Json &row)
{
    const std::optional<Json> decoded = json::parse(json::textForm(row, "metadata_json"));
    return decoded && decoded->is_object() ? *decoded : Json::object();
}

// The metadata's value when it is not blank, else the fallback.
QString metaOr(const Json &metadata, std::string_view key, const QString &fallback = {})
{
    // Trimming comes before the test, so a name of two spaces with the title "Build" gives
    // "Build".
    const QString value = rowText(metadata, key);
    return value.isEmpty() ? fallback : value;
}

} // namespace

AccountSessionRepository::AccountSessionRepository(AccountSessionSyncSource &sync)
    : m_sync(sync)
{
}

QCoro::Task<QList<PushSession>> AccountSessionRepository::load()
{
    AccountLocalDatabase *database = co_await m_sync.database();
    const std::vector<Json> rows = co_await database->sessionSummaries();
    QList<PushSession> sessions;
    sessions.reserve(qsizetype(rows.size()));
    for (const Json &row : rows)
        sessions.append(sessionFromRow(row));
    co_return sortPushSessions(std::move(sessions));
}

Broadcast<AccountSyncNotice> &AccountSessionRepository::changes()
{
    return m_sync.notices();
}

QCoro::Task<void> AccountSessionRepository::start()
{
    // The token is taken before the wait because the repository may be destroyed during it; m_sync
    // is a member and may be read afterwards only while the token holds.
    const LifetimeToken alive = m_lifetime.token();
    co_await m_sync.start();
    if (alive)
        m_sync.wake();
}

QCoro::Task<void> AccountSessionRepository::synchronizeNow()
{
    const LifetimeToken alive = m_lifetime.token();
    // Waking first ends a wait the pull loop may be in, so the budget is not spent on it. If the
    // budget runs out, the second wake leaves the rest to the loop.
    m_sync.wake();
    const bool caughtUp = co_await m_sync.pullUntilCaughtUp(kSynchronizeBudget);
    if (alive && !caughtUp)
        m_sync.wake();
}

QCoro::Task<std::optional<SessionAgentProfileState>> AccountSessionRepository::loadAgentProfile(QString sessionId)
{
    AccountLocalDatabase *database = co_await m_sync.database();
    const std::optional<Json> row = co_await database->sessionAgentProfile(sessionId);
    if (!row)
        co_return std::nullopt;
    Json profile = Json::object();
    // Renames the columns to the keys that fromProfileJson() is given. Each column read here must
    // be in the row, since operator[] on a const JSON object cannot add a missing key.
    profile["session_id"] = (*row)["session_id"];
    profile["kernel_type"] = (*row)["kernel"];
    profile["model_source"] = (*row)["source"];
    profile["model_id"] = (*row)["model"];
    profile["reasoning_effort"] = (*row)["effort"];
    profile["revision"] = (*row)["revision"];
    co_return SessionAgentProfileState::fromProfileJson(profile);
}

PushSession AccountSessionRepository::sessionFromRow(const Json &row)
{
    const Json metadata = metadataOf(row);
    const QString title = rowText(row, "title");
    const QString bindingId = rowText(row, "binding_id");
    const QString bindingName = rowText(row, "binding_name");

    PushSession session;
    session.id = rowText(row, "session_id");
    session.name = metaOr(metadata, "name", title);
    session.machineName = metaOr(metadata, "machine_name");
    session.projectName = metaOr(metadata, "project_name");
    session.projectId = metaOr(metadata, "project_id");
    session.projectPath = metaOr(metadata, "project_path");
    session.ideType = metaOr(metadata, "ide_type");
    session.displayName = metaOr(metadata, "display_name", title);
    session.description = metaOr(metadata, "description");
    session.conversationProjectId = metaOr(metadata, "conversation_project_id");
    session.conversationProjectName = metaOr(metadata, "conversation_project_name");
    session.archivedAt = metaOr(metadata, "archived_at");
    session.bindingType = metaOr(metadata, "binding_type", rowText(row, "binding_kind"));
    // The one binding_id column backs both the device id and the project id: without metadata,
    // "b7" ends up in both. binding_name does the same for the two names.
    session.bindingDeviceId = metaOr(metadata, "binding_device_id", bindingId);
    session.bindingDeviceName = metaOr(metadata, "binding_device_name", bindingName);
    session.bindingProjectId = metaOr(metadata, "binding_project_id", bindingId);
    session.bindingProjectName = metaOr(metadata, "binding_project_name", bindingName);
    session.bindingProjectPath = metaOr(metadata, "binding_project_path");
    session.bindingUpdatedAt = metaOr(metadata, "binding_updated_at");
    session.unreadCount = sync_payload::asInt(row, "unread_count");
    session.readThroughSeq = sync_payload::asInt(row, "read_through_seq");
    session.latestIncomingSeq = sync_payload::asInt(row, "latest_incoming_seq");

    const QString turnId = rowText(row, "active_turn_id");
    // A turn id makes the turn columns decide whether the session is working. The typing_state
    // flag counts only without one, so a turn in a non-working state gives false even when the
    // flag is true.
    if (!turnId.isEmpty()) {
        AgentTurnState turn;
        turn.sessionId = session.id;
        turn.turnId = turnId;
        // No "idle" default here: an empty state stays empty.
        turn.state = rowText(row, "active_turn_state").toLower();
        turn.stateSeq = sync_payload::asInt(row, "active_turn_state_seq");
        // Judged on the lower-cased state, so the letter case in the column does not matter.
        turn.working = AgentTurnState::isWorkingState(turn.state);
        turn.kernelType = rowText(row, "active_turn_kernel_type");
        turn.executorId = rowText(row, "active_turn_executor_id");
        turn.finalMessageId = rowText(row, "active_turn_final_message_id");
        turn.errorDetail = rowText(row, "active_turn_error_detail");
        turn.updatedAt = isoTime(row, "active_turn_updated_at");
        session.working = turn.working;
        session.agentTurn = std::move(turn);
    } else {
        session.working = rowBoolean(metadata, "typing_state");
    }

    session.lastMessage = rowText(row, "last_message_preview");
    session.lastMsgTime = isoTime(row, "last_message_at");
    session.createdAt = metaOr(metadata, "created_at");
    // Metadata text is passed on as it stands, while the fallback column holds epoch milliseconds
    // and has to go through isoTime() first.
    session.lastActive = metaOr(metadata, "last_active", isoTime(row, "updated_at"));
    return session;
}
