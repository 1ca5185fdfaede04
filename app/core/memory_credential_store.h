#pragma once

#include "core/credential_store.h"

#include <QtCore/QMap>
#include <QtCore/QString>

#include <memory>

// Credentials in a map, for tests: failures can be injected per operation and
// operations can be held back to exercise callers' time-outs.
class MemoryCredentialStore final : public CredentialStore {
public:
    MemoryCredentialStore();
    // Operations still held finish with CredentialStoreError.
    ~MemoryCredentialStore() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

    // While set, the operation raises CredentialStoreError and changes nothing.
    // The switch is read when the operation runs, that is after a hold ends.
    void setFailReads(bool fail);
    void setFailWrites(bool fail);
    void setFailRemoves(bool fail);

    // While held, operations wait without blocking the event loop. Releasing
    // runs the waiting ones within setHold(false), in the order they started.
    void setHold(bool hold);
    // Operations waiting for the hold to end.
    int heldOperations() const;

    // The stored entries, to inspect or to seed without going through the
    // switches.
    QMap<QString, QString> values() const;
    void setValues(QMap<QString, QString> values);

private:
    // Shared with running operations, which may outlive the store while held.
    struct State;
    static QCoro::Task<void> waitWhileHeld(std::shared_ptr<State> state, QString operation, QString key);

    std::shared_ptr<State> m_state;
};
