#pragma once

#include "core/lifetime.h"
#include "core/value_notifier.h"
#include "models/agent_turn_state.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AccountChatSyncSource;
struct MessageListState;

// Whether a session's agent is working, as its chat shows it: the desktop's
// own turn while it runs here, else the account's newest turn state, else
// the stream of the reply; and the text of a turn that failed. Turns this
// desktop finished stay finished when an older copy of their state arrives.
class MessageWorkingState {
public:
    static constexpr qsizetype kFinishedTurnMemory = 32;

    // The state and the account sync must outlive it. waitingForUserChanged
    // is called when the session's turn starts or stops waiting for the
    // user (an approval).
    MessageWorkingState(const MessageListState &state, AccountChatSyncSource &accountSync, QString sessionId,
                        std::function<void()> waitingForUserChanged);
    MessageWorkingState(const MessageWorkingState &) = delete;
    MessageWorkingState &operator=(const MessageWorkingState &) = delete;

    bool pcTyping() const { return m_pcTyping; }
    ValueNotifier<bool> &notifier() { return m_notifier; }
    const std::optional<AgentTurnState> &agentTurn() const { return m_agentTurn; }
    const QString &turnErrorText() const { return m_turnErrorText; }

    // Nothing after the provider is disposed; working clears the turn error.
    void setPcTyping(bool value);
    // The stream's idea of working, taken only while no sequenced turn state
    // and no local turn decide.
    void applyRemoteWorkingState(bool value);
    // A newer state of the session's turn.
    void applyRemoteAgentTurn(const AgentTurnState &state);
    // Reads the newest turn row of the session from the account database.
    QCoro::Task<void> refreshAccountTurnState();
    // False when the call was about another turn than the local one and
    // changed nothing listeners need to hear.
    bool setLocalTyping(bool working, const QString &turnId, const QString &finishedTurnId);
    void dispose() { m_notifier.dispose(); }

private:
    bool remoteTurnWorking() const;
    void rememberFinishedTurn(const QString &turnId);

    const MessageListState &m_state;
    AccountChatSyncSource &m_accountSync;
    const QString m_sessionId;
    const std::function<void()> m_waitingForUserChanged;
    bool m_pcTyping = false;
    bool m_localWorking = false;
    QString m_localTurnId;
    // Insertion-ordered; the oldest leaves first.
    QStringList m_locallyFinishedTurnIds;
    std::optional<AgentTurnState> m_agentTurn;
    QString m_turnErrorText;
    ValueNotifier<bool> m_notifier{false};

    // Last: destroyed first.
    Lifetime m_lifetime;
};
