/*
 * Keeps the unsent text of each session and writes it to that session's draft store. m_texts holds
 * the text, m_known the sessions whose text need not be loaded, and m_markers those shown as
 * having a draft. Typing goes through scheduleComposerDraftSave, which saves after a delay. On a
 * session switch, flushCurrentComposerDraft has to run while the old session is still selected, as
 * it reads the selected id and the field's text together; restoreComposerDraft then fills the
 * field for the new session and loads an unknown one. Changes reported from outside touch the
 * markers only.
 */
#include "providers/composer/composer_drafts.h"

#include "core/errors.h"
#include "providers/composer/composer_text_model.h"
#include "services/account_sync/chat_draft_store.h"

#include <QtCore/QPointer>

#include <vector>

ToviraComposerDrafts::ToviraComposerDrafts(Services services, QString accountEmail, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
    , m_accountEmail(accountEmail.trimmed())
{
    if (m_services.changes) {
        m_listening = m_services.changes->listen(
            [this](const ChatDraftStateChange &change) { handleDraftStateChange(change); });
    }
}

ToviraComposerDrafts::~ToviraComposerDrafts()
{
    m_lifetime.reset();
}

std::optional<QString> ToviraComposerDrafts::draftText(const QString &sessionId) const
{
    const auto found = m_texts.constFind(sessionId);
    if (found == m_texts.constEnd())
        return std::nullopt;
    return *found;
}

// Returns whether the set of markers changed, so that callers notify only then. Text of blanks
// alone counts as no draft here, though it is still stored as text.
bool ToviraComposerDrafts::setMarker(const QString &sessionId, const QString &text)
{
    if (text.trimmed().isEmpty())
        return m_markers.remove(sessionId);
    if (m_markers.contains(sessionId))
        return false;
    m_markers.insert(sessionId);
    return true;
}

void ToviraComposerDrafts::notifyDraftSessionChanged()
{
    if (m_disposed)
        return;
    // Raised before the signal, so a listener already reads the new revision.
    ++m_markerRevision;
    Q_EMIT draftMarkersChanged();
}

void ToviraComposerDrafts::scheduleComposerDraftSave(const QString &text)
{
    const QString sessionId = m_services.hooks.selectedSessionId();
    // m_replacing is true while the program itself sets the text; such a change is not typing and
    // must not be saved as a draft.
    if (m_replacing || m_disposed || sessionId.isEmpty())
        return;
    m_texts.insert(sessionId, text);
    m_known.insert(sessionId);
    if (setMarker(sessionId, text))
        notifyDraftSessionChanged();
    m_saveTimer.cancel();
    // The text and session of this moment: a switch before the timer fires
    // flushes and cancels it, so it never writes into another session.
    m_saveTimer = m_services.clock.singleShot(kSaveDelay, [this, sessionId, text] { startSave(sessionId, text); });
}

void ToviraComposerDrafts::flushCurrentComposerDraft(bool updateUi)
{
    const QString sessionId = m_services.hooks.selectedSessionId();
    if (sessionId.isEmpty())
        return;
    // The pending save holds older text and would otherwise be written after this one.
    m_saveTimer.cancel();
    const QString text = m_services.text.text();
    m_texts.insert(sessionId, text);
    m_known.insert(sessionId);
    // With updateUi false the marker is still updated, only the signal is left out.
    if (setMarker(sessionId, text) && updateUi)
        notifyDraftSessionChanged();
    startSave(sessionId, text);
}

void ToviraComposerDrafts::clearCurrentComposerDraft()
{
    clearDraftFor(m_services.hooks.selectedSessionId());
}

void ToviraComposerDrafts::clearDraftFor(const QString &sessionId)
{
    if (sessionId.isEmpty() || m_disposed)
        return;
    // The pending save belongs to the selected session, so clearing another one must leave the
    // timer running.
    if (sessionId == m_services.hooks.selectedSessionId())
        m_saveTimer.cancel();
    // The session stays known with an empty text; a later restore then shows an empty field and
    // does not load from the store.
    m_texts.insert(sessionId, QString());
    m_known.insert(sessionId);
    if (m_markers.remove(sessionId))
        notifyDraftSessionChanged();
    startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("draft_clear_failed"),
                          clearThrough(sessionId));
}

void ToviraComposerDrafts::saveDraftFor(const QString &sessionId, const QString &text)
{
    if (sessionId.isEmpty() || m_disposed)
        return;
    if (sessionId == m_services.hooks.selectedSessionId())
        m_saveTimer.cancel();
    m_texts.insert(sessionId, text);
    m_known.insert(sessionId);
    if (setMarker(sessionId, text))
        notifyDraftSessionChanged();
    startSave(sessionId, text);
}

void ToviraComposerDrafts::startSave(const QString &sessionId, const QString &text)
{
    if (!m_lifetime)
        return;
    startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("draft_save_failed"),
                          saveThrough(sessionId, text));
}

QCoro::Task<void> ToviraComposerDrafts::saveThrough(QString sessionId, QString text)
{
    // The store is taken before the first await; its own chain orders the
    // write behind every earlier one of the session.
    ChatDraftStore &store = m_services.storeFor(sessionId);
    co_await store.save(std::move(text));
}

QCoro::Task<void> ToviraComposerDrafts::clearThrough(QString sessionId)
{
    ChatDraftStore &store = m_services.storeFor(sessionId);
    co_await store.clear();
}

// The flag covers change notices that arrive during the call; scheduleComposerDraftSave ignores
// those. The caret goes to the end of the text.
void ToviraComposerDrafts::replaceComposerText(const QString &text)
{
    m_replacing = true;
    m_services.text.setTextWithCaret(text, text.size());
    m_replacing = false;
}

// A session not yet known shows an empty field at first; the load fills it in later if it is still
// selected and nothing was typed.
void ToviraComposerDrafts::restoreComposerDraft(const QString &sessionId)
{
    if (m_disposed)
        return;
    replaceComposerText(m_texts.value(sessionId));
    if (!m_known.contains(sessionId)) {
        startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("draft_load_failed"),
                              loadComposerDrafts(QStringList{sessionId}));
    }
}

QCoro::Task<void> ToviraComposerDrafts::loadComposerDrafts(QStringList sessionIds)
{
    QPointer self(this);
    // Compared again after the loads, so that texts read for one account are not applied to
    // another.
    const QString account = m_accountEmail;
    QStringList wanted;
    for (const QString &raw : sessionIds) {
        const QString id = raw.trimmed();
        // Drops blank, known and repeated ids: " a", "a" and "b", with "b" known, leave only "a".
        if (!id.isEmpty() && !m_known.contains(id) && !wanted.contains(id))
            wanted.append(id);
    }
    if (wanted.isEmpty() || m_disposed)
        co_return;

    // All loads start at once; they are applied together after all ended.
    std::vector<QCoro::Task<QString>> loads;
    loads.reserve(std::size_t(wanted.size()));
    for (const QString &id : wanted)
        loads.push_back(m_services.storeFor(id).load());
    QStringList texts;
    std::exception_ptr failure;
    // Every load is awaited even after one failed, and the first failure is the one reported. A
    // failure discards the whole batch: none of its sessions becomes known through it, so a later
    // call loads them again.
    for (QCoro::Task<QString> &load : loads) {
        try {
            texts.append(co_await std::move(load));
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (!self || m_disposed)
        co_return;
    if (failure) {
        m_services.hooks.printLine(composerFailureLine(QStringLiteral("[desktop-draft] load failed: "), failure));
        co_return;
    }
    if (m_accountEmail != account)
        co_return;

    bool markersChanged = false;
    for (qsizetype i = 0; i < wanted.size(); ++i) {
        const QString &id = wanted.at(i);
        m_known.insert(id);
        // Text typed while the load ran wins over the stored copy.
        if (!m_texts.contains(id))
            m_texts.insert(id, texts.at(i));
        // setMarker stands first because || would skip the call once markersChanged is true, and
        // the remaining sessions would get no marker.
        markersChanged = setMarker(id, m_texts.value(id)) || markersChanged;
    }
    if (markersChanged)
        notifyDraftSessionChanged();
    const QString selected = m_services.hooks.selectedSessionId();
    // Fills the field only if it is still empty, so text the user has entered is not overwritten.
    if (wanted.contains(selected) && m_services.text.text().isEmpty() && !m_texts.value(selected).isEmpty())
        replaceComposerText(m_texts.value(selected));
}

// Follows a change of this account by its marker alone; the text held in m_texts and in the field
// stays as it is.
void ToviraComposerDrafts::handleDraftStateChange(const ChatDraftStateChange &change)
{
    if (m_disposed || !change.matchesAccount(m_accountEmail))
        return;
    bool changed = false;
    if (!change.hasDraft)
        changed = m_markers.remove(change.sessionId);
    else if (!m_markers.contains(change.sessionId)) {
        m_markers.insert(change.sessionId);
        changed = true;
    }
    if (changed)
        notifyDraftSessionChanged();
}

// Unlike clearDraftFor, this also drops the session from m_known, so restoring it later asks the
// store again.
void ToviraComposerDrafts::forgetSession(const QString &sessionId)
{
    if (m_disposed)
        return;
    m_texts.remove(sessionId);
    m_known.remove(sessionId);
    if (m_markers.remove(sessionId))
        notifyDraftSessionChanged();
    startComposerDetached(m_lifetime->token(), m_services.hooks, QStringLiteral("draft_clear_failed"),
                          clearThrough(sessionId));
}

void ToviraComposerDrafts::dispose()
{
    if (m_disposed)
        return;
    // Flushed before the flag is set and while m_lifetime still exists, since startSave needs its
    // token. The last text is thus handed to the store without waiting for the delay and without a
    // signal.
    flushCurrentComposerDraft(false);
    m_disposed = true;
    m_listening.cancel();
}
