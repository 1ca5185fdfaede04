#pragma once

#include "core/lifetime.h"
#include "providers/app/tovira_app_services.h"

#include <QtCore/QMetaObject>

#include <functional>
#include <optional>

class AppContext;

// The application root's view of the process: the composition root's
// services behind the root state's interface. Quitting is handed to the
// program's run, which stops the roots within its deadline.
class AppContextAppServices final : public ToviraAppServices {
public:
    struct Quit {
        // Stops the roots (bounded by the run's deadline); never fails.
        std::function<QCoro::Task<void>()> stop;
        // Ends the event loop with the code.
        std::function<void(int code)> exit;
    };

    AppContextAppServices(AppContext &context, Quit quit);
    ~AppContextAppServices() override;

    AppSignInState signInState() const override;
    Broadcast<AppSignInState> &signInChanged() override { return m_signInChanged; }
    QCoro::Task<void> registerCurrentDevice() override;
    QCoro::Task<void> logout() override;
    bool minimizeToTrayEnabled() const override;
    QCoro::Task<void> startExecutionHost() override;
    QCoro::Task<void> stopForQuit() override;
    void exitProcess(int code) override;
    void wakeAccountSync() override;
    QCoro::Task<void> resumeReactions() override;
    void recordIgnoredFailure(const QString &event, std::exception_ptr failure) override;

private:
    AppContext &m_context;
    Quit m_quit;
    Broadcast<AppSignInState> m_signInChanged;
    QMetaObject::Connection m_authConnection;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
