#pragma once

#include "core/broadcast.h"
#include "core/lifetime.h"
#include "models/computer_control_run_state.h"

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AgentDiagnosticLogService;
class ApiService;
class ComputerControlOverlayChannel;

// The application's side of the computer-control overlay: shows the run
// states of the broker on the overlay window and turns the user's clicks on
// it into actions, applied on this desktop first and then in the cloud.
class ComputerControlOverlayService {
public:
    // Applies an action ("stop", "takeover" or "resume") on this desktop.
    using LocalActionHandler = std::function<QCoro::Task<void>(QString action)>;

    ComputerControlOverlayService(ApiService &api, ComputerControlOverlayChannel &channel,
                                  AgentDiagnosticLogService &log, LocalActionHandler localAction);
    ~ComputerControlOverlayService();

    // Installs the channel's handler and, the first time, listens to the
    // run states.
    void start(Broadcast<ComputerControlRunState> &states);
    // Stops listening, hides the overlay and removes the channel's handler.
    void dispose();

    const std::optional<ComputerControlRunState> &lastState() const { return m_last; }

    // A call from the runner; only "action" with a map does anything.
    QCoro::Task<void> handleNativeCall(QString method, QVariant arguments);

private:
    void render(const ComputerControlRunState &state);

    ApiService &m_api;
    ComputerControlOverlayChannel &m_channel;
    AgentDiagnosticLogService &m_log;
    LocalActionHandler m_localAction;
    std::optional<BroadcastSubscription> m_subscription;
    std::optional<ComputerControlRunState> m_last;
    Lifetime m_lifetime;
};
