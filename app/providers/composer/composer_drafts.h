#pragma once

#include "core/broadcast.h"
#include "core/clock.h"
#include "core/lifetime.h"
#include "providers/composer/composer_hooks.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class ChatDraftStore;
class ComposerTextModel;
struct ChatDraftStateChange;

// The sessions' drafts as the composer holds them: the text typed for each
// session seen, the sessions that show a draft marker, and the one debounced
// save of the selected session. Every save, flush, clear and load of a
// session goes through that session's one store, whose writes run in call
// order, so a debounced save can never land after a newer flush or clear.
class ToviraComposerDrafts : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kSaveDelay{400};

    struct Services {
        ComposerTextModel &text;
        Clock &clock;
        // The one store of a session of the signed-in account.
        std::function<ChatDraftStore &(const QString &sessionId)> storeFor;
        // Every draft change of the process; none in tests that need none.
        Broadcast<ChatDraftStateChange> *changes = nullptr;
        ComposerHooks hooks = {};
    };

    ToviraComposerDrafts(Services services, QString accountEmail, QObject *parent = nullptr);
    ~ToviraComposerDrafts() override;

    const QString &accountEmail() const { return m_accountEmail; }
    std::optional<QString> draftText(const QString &sessionId) const;
    bool isKnown(const QString &sessionId) const { return m_known.contains(sessionId); }
    const QSet<QString> &draftSessionIds() const { return m_markers; }
    int draftMarkerRevision() const { return m_markerRevision; }
    bool isSavePending() const { return m_saveTimer.isActive(); }

    // On every change of the composer's text or caret.
    void scheduleComposerDraftSave(const QString &text);
    void flushCurrentComposerDraft(bool updateUi = true);
    void clearCurrentComposerDraft();
    // Empties a session's draft, selected or not: its words were sent.
    void clearDraftFor(const QString &sessionId);
    // Stores a text as a session's draft at once, selected or not: a send
    // that failed after the composer was cleared gives its text back.
    void saveDraftFor(const QString &sessionId, const QString &text);
    void restoreComposerDraft(const QString &sessionId);
    // Sets the composer's text without saving it as an edit.
    void replaceComposerText(const QString &text);
    QCoro::Task<void> loadComposerDrafts(QStringList sessionIds);
    void handleDraftStateChange(const ChatDraftStateChange &change);
    // Forgets a session that is gone and clears its stored draft.
    void forgetSession(const QString &sessionId);
    // Flushes without a redraw and stops listening; nothing changes after.
    void dispose();

Q_SIGNALS:
    // draftSessionIds changed.
    void draftMarkersChanged();

private:
    bool setMarker(const QString &sessionId, const QString &text);
    void notifyDraftSessionChanged();
    void startSave(const QString &sessionId, const QString &text);
    QCoro::Task<void> saveThrough(QString sessionId, QString text);
    QCoro::Task<void> clearThrough(QString sessionId);

    Services m_services;
    QString m_accountEmail;
    QHash<QString, QString> m_texts;
    QSet<QString> m_known;
    QSet<QString> m_markers;
    int m_markerRevision = 0;
    ClockTimer m_saveTimer;
    bool m_replacing = false;
    bool m_disposed = false;
    BroadcastSubscription m_listening;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
