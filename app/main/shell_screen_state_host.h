#pragma once

#include "core/broadcast.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <memory>

class AccountContext;
class AppContext;
class AppContextShellServices;
class ToviraLocalizationsContext;
class ToviraShellScreenState;
class QWidget;

// Keeps the main screen's state for as long as its screen lives, over the
// account context of the moment: made when the account's context exists,
// disposed the moment that context starts to go, made again for the next.
class ShellScreenStateHost : public QObject {
    Q_OBJECT

public:
    // A child of the screen, so that it goes with it. The texts must outlive
    // the screen.
    ShellScreenStateHost(AppContext &context, QWidget *screen, ToviraLocalizationsContext &l10n);
    ~ShellScreenStateHost() override;

    ToviraShellScreenState *state() const { return m_state.get(); }

private:
    void attach(AccountContext *account);
    void detach();

    AppContext &m_context;
    QPointer<QWidget> m_screen;
    ToviraLocalizationsContext &m_l10n;
    BroadcastSubscription m_accountSubscription;
    std::unique_ptr<AppContextShellServices> m_services;
    std::unique_ptr<ToviraShellScreenState> m_state;
};
