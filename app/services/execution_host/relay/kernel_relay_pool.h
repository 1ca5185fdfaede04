#pragma once

#include "core/keyed_single_flight.h"
#include "core/lifetime.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class CodexEventRelayService;

// The event relays of one kernel's sessions: one per session, made and
// started once even for callers that arrive together, kept until taken.
class KernelRelayPool {
public:
    using Relay = std::shared_ptr<CodexEventRelayService>;
    // Makes and starts the relay of a session.
    using RelayMaker = std::function<QCoro::Task<Relay>(QString sessionId)>;

    explicit KernelRelayPool(RelayMaker make);
    KernelRelayPool(const KernelRelayPool &) = delete;
    KernelRelayPool &operator=(const KernelRelayPool &) = delete;

    QCoro::Task<Relay> relayFor(QString sessionId);
    int count() const { return int(m_relays.size()); }
    // Empties the pool; the relays are the caller's to dispose.
    QList<Relay> take();
    static QCoro::Task<void> disposeAll(QList<Relay> relays);

private:
    QCoro::Task<Relay> makeRelay(QString sessionId);

    RelayMaker m_make;
    QHash<QString, Relay> m_relays;
    KeyedSingleFlight<QString, Relay> m_starting;
    Lifetime m_lifetime;
};
