#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/lifetime.h"
#include "core/serial_chain.h"
#include "models/session_read_state.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class AgentDiagnosticLogService;
class ApiService;
class PreferenceStore;

// What the mark-read queue uses of the cloud client; the application's is
// ApiService (forApi), tests script their own.
class SessionReadApi {
public:
    virtual ~SessionReadApi() = default;

    // The client over its routes. The client must outlive the result.
    static std::unique_ptr<SessionReadApi> forApi(ApiService &api);

    // The base URL, "|" and the account cache id (empty when signed out).
    virtual QString scope() const = 0;
    // POST /api/sessions/mark_read; raises for an answer outside 2xx.
    virtual QCoro::Task<SessionReadState> markSessionRead(QString sessionId, qint64 readThroughSeq) = 0;
};

struct SessionReadSyncServices {
    PreferenceStore &preferences;
    Clock &clock;
    // Where a failure that nobody awaits is recorded.
    AgentDiagnosticLogService &diagnostics;
};

// The mark-read queue of one cloud client. A read-through sequence handed
// in is sent to the cloud, kept under a preference key of the client's base
// URL and account until the cloud has confirmed it, and sent again every
// 5 s after a failure. The highest confirmed sequence per session is kept,
// so marking what is already confirmed costs nothing; nor is a sequence
// the cloud has answered asked for again, whatever the answer said (a cloud
// that reads through less than was asked must not be asked in a loop).
//
// A pending 0 means "everything is read" and outranks any number; a lower
// number never replaces a higher one. A failed 0 is dropped, not repeated,
// and 0 is never persisted.
class SessionReadSyncService {
public:
    static constexpr const char *kKeyPrefix = "kelvra.session_read.pending.";
    static constexpr std::chrono::seconds kRetryDelay{5};

    SessionReadSyncService(std::unique_ptr<SessionReadApi> api, SessionReadSyncServices services);
    ~SessionReadSyncService();
    SessionReadSyncService(const SessionReadSyncService &) = delete;
    SessionReadSyncService &operator=(const SessionReadSyncService &) = delete;

    // The prefix and the URL-safe Base64 of the scope without "=" padding.
    static QString preferenceKey(const QString &scope);

    // Ignored for a blank session id or a negative sequence. Request
    // failures never come out here; a failed write of the pending set does.
    QCoro::Task<void> markRead(QString sessionId, qint64 readThroughSeq);
    // Sends every pending session at once and waits for all of them.
    QCoro::Task<void> flushPending();
    // A read state the cloud reported (through a flush or a session link).
    void acceptRemoteState(const SessionReadState &state);
    // Each answer of a successful request, delivered on the event loop.
    Broadcast<SessionReadState> &updates() { return m_updates; }

    // What is loaded now, for the screens' and tests' inspection.
    const QString &scope() const { return m_scope; }
    std::optional<qint64> pendingSequence(const QString &sessionId) const;
    std::optional<qint64> confirmedSequence(const QString &sessionId) const;
    bool isRetryWaiting() const { return m_retry.isActive(); }

private:
    // Takes in the client's current scope; a new scope drops the old one's
    // maps (its persisted values stay under its own key) and loads its own.
    void ensureLoaded();
    QCoro::Task<void> flushSession(QString sessionId);
    QCoro::Task<void> persist();
    void scheduleRetry(std::chrono::microseconds delay);
    bool scopeHasAccount() const;

    std::unique_ptr<SessionReadApi> m_api;
    SessionReadSyncServices m_services;
    QString m_scope;
    bool m_loaded = false;
    QHash<QString, qint64> m_pending;
    QHash<QString, qint64> m_confirmed;
    // The highest sequence per session that a request carried and the cloud
    // answered.
    QHash<QString, qint64> m_answered;
    QSet<QString> m_inFlight;
    SerialChain m_writes;
    ClockTimer m_retry;
    Broadcast<SessionReadState> m_updates{BroadcastDelivery::queued};
    Lifetime m_lifetime;
};
