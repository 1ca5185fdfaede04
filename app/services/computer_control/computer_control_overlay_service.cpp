/*
 * Links a broadcast of run states to the overlay window, in both directions over the channel. A
 * published state goes through render(), which remembers it and sends "update" or "hide". A click
 * comes back through handleNativeCall(), which applies it to the remembered run, first through the
 * local handler and then through the cloud, whose answer is rendered in turn. start() must run
 * before either direction works, and dispose() ends both. Code that resumes after an await checks
 * a lifetime token before it touches members.
 */
#include "services/computer_control/computer_control_overlay_service.h"

#include "core/errors.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_command_routes.h"
#include "services/computer_control/computer_control_overlay_channel.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QVariantMap>

ComputerControlOverlayService::ComputerControlOverlayService(ApiService &api, ComputerControlOverlayChannel &channel,
                                                             AgentDiagnosticLogService &log,
                                                             LocalActionHandler localAction)
    : m_api(api)
    , m_channel(channel)
    , m_log(log)
    , m_localAction(std::move(localAction))
{
}

ComputerControlOverlayService::~ComputerControlOverlayService()
{
    m_subscription.reset();
    m_channel.setApplicationHandler({});
}

void ComputerControlOverlayService::start(Broadcast<ComputerControlRunState> &states)
{
    const LifetimeToken alive = m_lifetime.token();
    m_channel.setApplicationHandler([this, alive](const QString &method, const QVariant &arguments) {
        if (!alive)
            return;
        // Detached because the channel expects no answer; an exception that escapes the task is
        // logged as action_failed.
        startDetached(m_log, alive, QStringLiteral("computer_control_overlay"), QStringLiteral("action_failed"),
                      handleNativeCall(method, arguments));
    });
    // A repeated start() keeps the existing subscription, so one state is not rendered twice.
    // After dispose() the member is empty and start() listens again.
    if (!m_subscription)
        m_subscription = states.listen([this](const ComputerControlRunState &state) { render(state); });
}

void ComputerControlOverlayService::dispose()
{
    // Unsubscribing comes before "hide", so that no later state can bring the overlay back.
    m_subscription.reset();
    m_channel.invokeOnRunner(QStringLiteral("hide"));
    m_channel.setApplicationHandler({});
}

void ComputerControlOverlayService::render(const ComputerControlRunState &state)
{
    // Stored before the check for an active run, so an ended run replaces the active one and later
    // clicks are ignored.
    m_last = state;
    if (!state.active()) {
        m_channel.invokeOnRunner(QStringLiteral("hide"));
        return;
    }
    const QVariantMap arguments{{QStringLiteral("run_id"), state.id},
                                {QStringLiteral("status"), state.status},
                                {QStringLiteral("detail"), state.detail}};
    m_channel.invokeOnRunner(QStringLiteral("update"), arguments);
}

QCoro::Task<void> ComputerControlOverlayService::handleNativeCall(QString method, QVariant arguments)
{
    if (method != u"action" || arguments.typeId() != QMetaType::QVariantMap)
        co_return;
    // The run id the overlay sends is not used: the action always applies to
    // the run on display here.
    const QVariant value = arguments.toMap().value(QStringLiteral("action"));
    const QString action = value.typeId() == QMetaType::QString ? value.toString().trimmed() : QString();
    if (!m_last || !m_last->active() || action.isEmpty())
        co_return;
    // Copied because a state arriving during the local action may replace m_last; the cloud must
    // get the run that was clicked.
    const QString runId = m_last->id;
    const LifetimeToken alive = m_lifetime.token();
    try {
        // The local copy keeps the callable and its captures alive while its coroutine is
        // suspended, even if the service is destroyed meanwhile.
        const LocalActionHandler local = m_localAction;
        co_await local(action);
    } catch (const std::exception &) {
        // The cloud still gets the action; the broker publishes what it did.
        if (alive)
            m_log.recordFailure(QStringLiteral("computer_control_overlay"), QStringLiteral("local_action_failed"),
                                std::current_exception());
    }
    if (!alive)
        co_return;
    try {
        QCoro::Task<ComputerControlRunState> sending = api_routes::sendComputerControlAction(m_api, action, runId);
        const ComputerControlRunState state = co_await std::move(sending);
        // An empty subscription means dispose() ran during the request; rendering then would show
        // the overlay again.
        if (alive && m_subscription)
            render(state);
    } catch (const std::exception &) {
        // The overlay keeps the last state until a new one arrives.
        if (alive)
            m_log.recordFailure(QStringLiteral("computer_control_overlay"), QStringLiteral("cloud_action_failed"),
                                std::current_exception());
    }
}
