#pragma once

#include <QtCore/QString>
#include <QtCore/QVariant>

#include <functional>

// The method channel "kelvra/computer_control_overlay" between the overlay
// service (the application's side) and the overlay window (the runner's
// side). Values are what the standard method codec carries, as variants:
// null, bool, integer, double, string, bytes, list and map.
class ComputerControlOverlayChannel {
public:
    static constexpr const char *kName = "kelvra/computer_control_overlay";

    enum class Answer { success, notImplemented, noHandler };

    using RunnerHandler = std::function<Answer(const QString &method, const QVariant &arguments)>;
    using ApplicationHandler = std::function<void(const QString &method, const QVariant &arguments)>;

    // The runner's call handler; an empty one removes it.
    void setRunnerHandler(RunnerHandler handler) { m_runner = std::move(handler); }
    // The application's call handler; an empty one removes it.
    void setApplicationHandler(ApplicationHandler handler) { m_application = std::move(handler); }
    bool hasApplicationHandler() const { return bool(m_application); }

    // Application to runner: "update" and "hide".
    Answer invokeOnRunner(const QString &method, const QVariant &arguments = {}) const
    {
        return m_runner ? m_runner(method, arguments) : Answer::noHandler;
    }
    // Runner to application: "action", sent without awaiting an answer.
    void invokeOnApplication(const QString &method, const QVariant &arguments) const
    {
        if (m_application)
            m_application(method, arguments);
    }

private:
    RunnerHandler m_runner;
    ApplicationHandler m_application;
};
