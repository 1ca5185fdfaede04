/*
 * Stores agent profiles and pending profile changes as JSON texts in the preference store, and
 * passes profile updates on to listeners. Both kinds of entry get their key from profileKey and
 * differ only in the prefix, so a profile and its pending change sit side by side for the same
 * scope. Readers check the session id inside the stored profile against the one asked for. The
 * storing methods do not publish; that is a separate call.
 */
#include "services/account_sync/session_agent_profile_sync_service.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

namespace {

const QString kProfileNotPersisted = QStringLiteral("Session agent profile was not persisted");

// Builds the key for both kinds of entry. Without a key the write methods return without storing
// or raising, and the read methods return none, so callers need not test for blank parts first.
std::optional<QString> profileKey(const char *prefix, const QString &baseUrl, const QString &account,
                                  const QString &sessionId)
{
    const QString url = baseUrl.trimmed().toLower();
    const QString owner = account.trimmed().toLower();
    const QString session = sessionId.trimmed();
    if (url.isEmpty() || owner.isEmpty() || session.isEmpty())
        return std::nullopt;
    // The NUL between the parts keeps different scopes apart: account "ab" with session "c" and
    // account "a" with session "bc" would otherwise join to the same text. The Base64 step then
    // turns the NULs and any other characters into plain ASCII for the key.
    const QString scope = url + QChar(u'\0') + owner + QChar(u'\0') + session;
    return QLatin1String(prefix) + QString::fromLatin1(base64UrlEncode(scope.toUtf8()));
}

} // namespace

std::optional<QString> SessionAgentProfileSyncService::cacheKey(const QString &baseUrl, const QString &account,
                                                                const QString &sessionId)
{
    return profileKey(kCachePrefix, baseUrl, account, sessionId);
}

std::optional<QString> SessionAgentProfileSyncService::pendingKey(const QString &baseUrl, const QString &account,
                                                                  const QString &sessionId)
{
    return profileKey(kPendingPrefix, baseUrl, account, sessionId);
}

QCoro::Task<void> SessionAgentProfileSyncService::write(PreferenceStore &preferences, QString account,
                                                        SessionAgentProfileState profile, QString baseUrl)
{
    // The session comes from the profile itself, so an entry is filed under the session it names.
    const std::optional<QString> key = cacheKey(baseUrl, account, profile.sessionId);
    if (!key)
        co_return;
    if (!preferences.setString(*key, json::dumpText(profile.toProfileJson())))
        throw StateError(kProfileNotPersisted);
}

QCoro::Task<std::optional<SessionAgentProfileState>> SessionAgentProfileSyncService::read(PreferenceStore &preferences,
                                                                                          QString account,
                                                                                          QString baseUrl,
                                                                                          QString sessionId)
{
    const std::optional<QString> key = cacheKey(baseUrl, account, sessionId);
    if (!key)
        co_return std::nullopt;
    const std::optional<QString> stored = preferences.string(*key);
    // A blank text counts as no entry and is left in place; only a text that fails to parse is
    // removed below.
    if (!stored || stored->trimmed().isEmpty())
        co_return std::nullopt;
    const std::optional<Json> decoded = json::parse(*stored);
    if (!decoded) {
        // A text that cannot be decoded now never will be: it goes.
        if (!preferences.remove(*key))
            throw StateError(kProfileNotPersisted);
        co_return std::nullopt;
    }
    // Valid JSON of another kind, such as a list, reads as none but stays stored until the next
    // write replaces it.
    if (!decoded->is_object())
        co_return std::nullopt;
    std::optional<SessionAgentProfileState> profile = SessionAgentProfileState::fromProfileJson(*decoded);
    // The key was built from the trimmed id, so the comparison trims the requested id too.
    if (profile->sessionId != sessionId.trimmed())
        co_return std::nullopt;
    co_return profile;
}

QCoro::Task<void> SessionAgentProfileSyncService::writePending(PreferenceStore &preferences, QString account,
                                                               PendingSessionAgentProfile pending, QString baseUrl)
{
    const std::optional<QString> key = pendingKey(baseUrl, account, pending.profile.sessionId);
    if (!key)
        co_return;
    // The change id wraps the profile instead of joining its fields, so the profile part has the
    // same form as a cached entry.
    Json value = Json::object();
    value["change_id"] = json::fromString(pending.changeId);
    value["profile"] = pending.profile.toProfileJson();
    if (!preferences.setString(*key, json::dumpText(value)))
        throw StateError(kProfileNotPersisted);
}

QCoro::Task<std::optional<PendingSessionAgentProfile>>
SessionAgentProfileSyncService::readPending(PreferenceStore &preferences, QString account, QString baseUrl,
                                            QString sessionId)
{
    const std::optional<QString> key = pendingKey(baseUrl, account, sessionId);
    if (!key)
        co_return std::nullopt;
    const std::optional<QString> stored = preferences.string(*key);
    if (!stored || stored->isEmpty())
        co_return std::nullopt;
    const std::optional<Json> decoded = json::parse(*stored);
    if (!decoded || !decoded->is_object())
        co_return std::nullopt;
    const Json *profileJson = json::member(*decoded, "profile");
    if (!profileJson || !profileJson->is_object())
        co_return std::nullopt;
    PendingSessionAgentProfile pending;
    pending.changeId = json::textForm(*decoded, "change_id");
    pending.profile = SessionAgentProfileState::fromProfileJson(*profileJson);
    // An entry without a change id could not be told apart from another change when it is to be
    // cleared, so it counts as none.
    if (pending.changeId.isEmpty() || pending.profile.sessionId != sessionId.trimmed())
        co_return std::nullopt;
    co_return pending;
}

// Compares change ids only, not the profiles. If "c2" is stored when the acceptance of "c1"
// arrives, the ids differ, the result is false and "c2" stays. False also comes back when nothing
// is pending or when the store refuses the removal, so it does not by itself mean that a newer
// change exists.
QCoro::Task<bool> SessionAgentProfileSyncService::clearPendingIfSame(PreferenceStore &preferences, QString account,
                                                                     PendingSessionAgentProfile pending,
                                                                     QString baseUrl)
{
    const QString sessionId = pending.profile.sessionId;
    const std::optional<PendingSessionAgentProfile> stored =
        co_await readPending(preferences, account, baseUrl, sessionId);
    if (!stored || stored->changeId != pending.changeId)
        co_return false;
    // Dereferencing the key needs no test: readPending gave a value, which it does only when the
    // same three parts form a key.
    co_return preferences.remove(*pendingKey(baseUrl, account, sessionId));
}

void SessionAgentProfileSyncService::publish(const SessionAgentProfileState &state)
{
    if (state.sessionId.isEmpty())
        return;
    updates().publish(state);
}

// The first call makes the one stream and later calls return the same object, so publishers and
// listeners meet on it whichever comes first.
Broadcast<SessionAgentProfileState> &SessionAgentProfileSyncService::updates()
{
    // Never destroyed: listeners may hold subscriptions until the process ends.
    static auto *bus = new Broadcast<SessionAgentProfileState>(BroadcastDelivery::queued);
    return *bus;
}
