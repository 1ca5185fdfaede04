/*
 * Adapts the account service to the interface the sign-in form calls, adding no state or checks of
 * its own.
 */
#pragma once

#include "providers/app/account_sign_in_form_state.h"

class AuthService;

// The sign-in form's requests, made by the account service.
class AuthServiceSignInActions final : public AccountSignInActions {
public:
    explicit AuthServiceSignInActions(AuthService &auth)
        : m_auth(auth)
    {
    }

    bool isLoaded() const override;
    QCoro::Task<std::optional<QString>> login(QString account, QString password) override;
    QCoro::Task<std::optional<QString>> registerAccount(QString email, QString password,
                                                        QString inviteCode) override;

private:
    // Held by reference and not owned: the service must outlive this object.
    AuthService &m_auth;
};
