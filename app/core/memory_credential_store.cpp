/*
 * Keeps credentials in a map inside a shared state block and lets operations be delayed or made to
 * fail. Each operation copies the pointer to that block, waits in waitWhileHeld(), checks its own
 * failure switch and only then touches the map. Ending a hold, by setHold(false) or by destroying
 * the store, completes the completer the waiters are suspended on.
 */
#include "core/memory_credential_store.h"

#include "core/completer.h"

struct MemoryCredentialStore::State {
    QMap<QString, QString> values;
    bool failReads = false;
    bool failWrites = false;
    bool failRemoves = false;
    bool held = false;
    bool closed = false;
    int waiting = 0;
    // Completed when the current hold ends.
    Completer<void> release;
};

namespace {

const QString kSimulated = QStringLiteral("simulated failure");

} // namespace

MemoryCredentialStore::MemoryCredentialStore()
    : m_state(std::make_shared<State>())
{
}

MemoryCredentialStore::~MemoryCredentialStore()
{
    // Both flags change before the completer fires, because waiters resume inside complete(): a
    // hold still set would send them back to waiting, and without `closed` they would go on as if
    // the store existed.
    m_state->closed = true;
    if (m_state->held) {
        m_state->held = false;
        m_state->release.complete();
    }
}

QCoro::Task<void> MemoryCredentialStore::waitWhileHeld(std::shared_ptr<State> state, QString operation, QString key)
{
    // A hold set again before this waiter ran keeps it waiting.
    while (state->held) {
        // A local copy, since setHold(true) puts a new completer in the state while this waiter
        // may still be using the old one.
        const Completer<void> release = state->release;
        ++state->waiting;
        co_await release;
        --state->waiting;
    }
    if (state->closed)
        throw CredentialStoreError::of(operation, key, QStringLiteral("the credential store was closed"));
}

QCoro::Task<std::optional<QString>> MemoryCredentialStore::read(QString key)
{
    // Taken before the first suspension; after it the store may be gone, so the rest uses only
    // this pointer.
    const std::shared_ptr<State> state = m_state;
    co_await waitWhileHeld(state, QStringLiteral("read"), key);
    if (state->failReads)
        throw CredentialStoreError::of(QStringLiteral("read"), key, kSimulated);
    const auto it = state->values.constFind(key);
    if (it == state->values.cend())
        co_return std::nullopt;
    co_return it.value();
}

QCoro::Task<void> MemoryCredentialStore::write(QString key, QString value)
{
    const std::shared_ptr<State> state = m_state;
    co_await waitWhileHeld(state, QStringLiteral("write"), key);
    if (state->failWrites)
        throw CredentialStoreError::of(QStringLiteral("write"), key, kSimulated);
    state->values.insert(key, value);
}

QCoro::Task<void> MemoryCredentialStore::remove(QString key)
{
    const std::shared_ptr<State> state = m_state;
    co_await waitWhileHeld(state, QStringLiteral("delete"), key);
    if (state->failRemoves)
        throw CredentialStoreError::of(QStringLiteral("delete"), key, kSimulated);
    state->values.remove(key);
}

void MemoryCredentialStore::setFailReads(bool fail)
{
    m_state->failReads = fail;
}

void MemoryCredentialStore::setFailWrites(bool fail)
{
    m_state->failWrites = fail;
}

void MemoryCredentialStore::setFailRemoves(bool fail)
{
    m_state->failRemoves = fail;
}

void MemoryCredentialStore::setHold(bool hold)
{
    // Without this check a second setHold(true) would replace the completer, and operations
    // waiting on the first would never be resumed.
    if (hold == m_state->held)
        return;
    m_state->held = hold;
    if (hold) {
        m_state->release = Completer<void>();
    } else {
        // Waiters resume in here; keep the completer alive while they run.
        const Completer<void> release = m_state->release;
        release.complete();
    }
}

int MemoryCredentialStore::heldOperations() const
{
    return m_state->waiting;
}

QMap<QString, QString> MemoryCredentialStore::values() const
{
    return m_state->values;
}

void MemoryCredentialStore::setValues(QMap<QString, QString> values)
{
    m_state->values = std::move(values);
}
