#pragma once

#include "core/broadcast.h"
#include "models/session_agent_profile_state.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

class PreferenceStore;

// A profile change of the user that the cloud has not accepted yet.
struct PendingSessionAgentProfile {
    QString changeId;
    SessionAgentProfileState profile;
};

// Two local copies per (API base URL, account, session) in the preference
// store: the last known agent profile, and the user's change that the cloud
// has not accepted yet. Also the process-wide stream of profile changes
// pushed by the cloud.
class SessionAgentProfileSyncService {
public:
    static constexpr const char *kCachePrefix = "session_agent_profile.v1.";
    static constexpr const char *kPendingPrefix = "session_agent_profile.pending.v1.";

    // The prefix and the URL-safe Base64, "=" padding kept, of base URL
    // (trimmed, lower-cased), NUL, account (trimmed, lower-cased), NUL,
    // session id (trimmed); none when any of the three is blank.
    static std::optional<QString> cacheKey(const QString &baseUrl, const QString &account, const QString &sessionId);
    static std::optional<QString> pendingKey(const QString &baseUrl, const QString &account,
                                             const QString &sessionId);

    // The write operations raise StateError when the store refuses a write.
    static QCoro::Task<void> write(PreferenceStore &preferences, QString account, SessionAgentProfileState profile,
                                   QString baseUrl);
    // None for a missing entry or one of another session; an entry that
    // does not decode is removed.
    static QCoro::Task<std::optional<SessionAgentProfileState>> read(PreferenceStore &preferences, QString account,
                                                                     QString baseUrl, QString sessionId);
    static QCoro::Task<void> writePending(PreferenceStore &preferences, QString account,
                                          PendingSessionAgentProfile pending, QString baseUrl);
    // None for anything unreadable; the entry stays.
    static QCoro::Task<std::optional<PendingSessionAgentProfile>> readPending(PreferenceStore &preferences,
                                                                               QString account, QString baseUrl,
                                                                               QString sessionId);
    // Removes the pending change only while it is still the given one, so
    // the acceptance of an older change never removes a newer one.
    static QCoro::Task<bool> clearPendingIfSame(PreferenceStore &preferences, QString account,
                                                PendingSessionAgentProfile pending, QString baseUrl);

    // Drops a state without a session id.
    static void publish(const SessionAgentProfileState &state);
    // Listeners run on the event loop after publish() has returned.
    static Broadcast<SessionAgentProfileState> &updates();
};
