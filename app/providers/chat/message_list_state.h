#pragma once

#include "models/push_message.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// What changed in a session's timeline since its listeners last heard, so
// that a view of a long chat redoes only the messages that changed.
struct MessageListChange {
    // Anything may have changed: read the whole timeline again.
    bool everything = true;
    // Otherwise only these: messages of the timeline changed where they
    // stand, keeping their render identity (newest values)...
    QList<PushMessage> updated;
    // ...and messages added after the newest one, oldest first.
    QList<PushMessage> appended;
};

// Changes made in place since listeners last heard, as positions in the
// state's list with the ids held there, so that a list changed some other
// way in between is caught when they are read.
class MessageListPendingChange {
public:
    void markUpdated(const QList<PushMessage> &messages, qsizetype index)
    {
        m_updated.push_back(index);
        m_ids.push_back(messages.at(index).id);
        m_size = messages.size();
    }
    // The last message is new and stands after every other one.
    void markAppended(const QList<PushMessage> &messages)
    {
        if (m_appendedFrom < 0)
            m_appendedFrom = messages.size() - 1;
        m_size = messages.size();
    }
    // Some other change: the next notification tells everything.
    void markEverything() { m_everything = true; }
    void clear() { *this = MessageListPendingChange(); }
    // The change to tell; everything when the list no longer matches what
    // was marked. `inTimeline` picks the messages listeners are shown.
    template<typename InTimeline>
    MessageListChange take(const QList<PushMessage> &messages, InTimeline inTimeline)
    {
        MessageListChange change;
        const bool marked = !m_updated.isEmpty() || m_appendedFrom >= 0;
        change.everything = m_everything || (marked && messages.size() != m_size);
        for (qsizetype i = 0; !change.everything && i < m_updated.size(); ++i) {
            const qsizetype index = m_updated[i];
            if (index >= messages.size() || messages.at(index).id != m_ids[i])
                change.everything = true;
        }
        if (!change.everything) {
            QSet<qsizetype> seen;
            for (const qsizetype index : std::as_const(m_updated)) {
                if ((m_appendedFrom >= 0 && index >= m_appendedFrom) || seen.contains(index))
                    continue;
                seen.insert(index);
                if (inTimeline(messages.at(index)))
                    change.updated.push_back(messages.at(index));
            }
            for (qsizetype index = m_appendedFrom; m_appendedFrom >= 0 && index < messages.size(); ++index) {
                if (inTimeline(messages.at(index)))
                    change.appended.push_back(messages.at(index));
            }
        }
        clear();
        return change;
    }

private:
    QList<qsizetype> m_updated;
    QStringList m_ids;
    qsizetype m_appendedFrom = -1;
    qsizetype m_size = 0;
    bool m_everything = false;
};

// The timeline of one session's chat as the provider and the objects it owns
// share it: the messages, the ids already held, the texts of the last
// failures and whether the provider is disposed. The provider owns it; the
// objects it hands it to change it in place.
struct MessageListState {
    QList<PushMessage> messages;
    QSet<QString> knownIds;
    // A load or stream failure shown until the next good load or send.
    std::optional<QString> errorText;
    // The last send's failure; it outranks every other error.
    QString sendFailureText;
    bool disposed = false;
    // Marked by changes that leave the rest of the list as it was.
    MessageListPendingChange pendingChange;
};

// What an object the provider owns asks of the provider.
struct MessageListHooks {
    // The timeline or a flag changed: listeners hear it unless disposed, and
    // read everything again.
    std::function<void()> listChanged;
    // Only what the state's pending change marks, if anything, changed in the
    // list (flags may have too).
    std::function<void()> itemsChanged;
    // Rewrite the legacy local cache from the current timeline.
    std::function<void()> persistCache;
    // Work nobody awaits, tied to the provider's lifetime; its failure is
    // recorded under `event`.
    std::function<void(const char *event, QCoro::Task<void> task)> runInBackground;
};
