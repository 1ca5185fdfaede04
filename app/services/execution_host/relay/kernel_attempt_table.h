#pragma once

#include "services/execution_host/relay/quarantined_kernel_attempt.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <memory>

// The attempts of one kernel event relay by trimmed turn id: the open ones,
// and the turns of closed ones, whose further events are dropped. A closed
// turn is never opened again.
class KernelAttemptTable {
public:
    // Shared so that a routing step that waited can tell whether its attempt
    // was closed meanwhile.
    using Attempt = std::shared_ptr<QuarantinedKernelAttempt>;

    // ArgumentError for a blank id, StateError "Kernel attempt already
    // exists: <id>" for an open or closed one.
    void openAttempt(const QString &turnId, bool recoveryAttempt);
    // Null when the turn has no open attempt.
    Attempt attemptOf(const QString &turnKey) const { return m_open.value(turnKey); }
    bool isTurnClosed(const QString &turnKey) const { return m_closed.contains(turnKey); }
    // Closes the turn of an open attempt and gives the attempt; null, and
    // nothing closed, without one.
    Attempt takeAttempt(const QString &turnKey);
    // Closes the turn of an open attempt, which stays readable until it is
    // forgotten; false without one.
    bool closeTurn(const QString &turnKey);
    void forgetAttempt(const QString &turnKey) { m_open.remove(turnKey); }
    // Forgets every attempt and closed turn: any turn may be opened again.
    void clearAttempts();

private:
    QHash<QString, Attempt> m_open;
    QSet<QString> m_closed;
};
