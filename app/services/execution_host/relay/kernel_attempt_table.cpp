/*
 * Moves turns from open to closed. After closeTurn() a turn is in both sets, so its attempt can
 * still be read while isTurnClosed() is already true.
 */
#include "services/execution_host/relay/kernel_attempt_table.h"

#include <utility>

void KernelAttemptTable::openAttempt(const QString &turnId, bool recoveryAttempt)
{
    const QString key = turnId.trimmed();
    if (key.isEmpty())
        throw ArgumentError(QStringLiteral("Invalid argument (turnId): \"") + turnId + u'"');
    // Looking in both sets is what keeps a finished turn from being reopened.
    if (m_open.contains(key) || m_closed.contains(key))
        throw StateError(QStringLiteral("Kernel attempt already exists: ") + key);
    auto attempt = std::make_shared<QuarantinedKernelAttempt>();
    attempt->recoveryAttempt = recoveryAttempt;
    m_open.insert(key, std::move(attempt));
}

KernelAttemptTable::Attempt KernelAttemptTable::takeAttempt(const QString &turnKey)
{
    // Also works after closeTurn(); the second insert into the set changes nothing.
    Attempt attempt = m_open.take(turnKey);
    if (attempt)
        m_closed.insert(turnKey);
    return attempt;
}

bool KernelAttemptTable::closeTurn(const QString &turnKey)
{
    if (!m_open.contains(turnKey))
        return false;
    m_closed.insert(turnKey);
    return true;
}

void KernelAttemptTable::clearAttempts()
{
    m_open.clear();
    m_closed.clear();
}
