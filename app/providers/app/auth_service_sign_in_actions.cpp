/*
 * Passes the sign-in form's requests on to the account service, one call for each. The service's
 * task is returned without being awaited here, so its result or exception reaches the form
 * unchanged.
 */
#include "providers/app/auth_service_sign_in_actions.h"

#include "services/cloud/auth_service.h"

bool AuthServiceSignInActions::isLoaded() const
{
    return m_auth.isLoaded();
}

QCoro::Task<std::optional<QString>> AuthServiceSignInActions::login(QString account, QString password)
{
    return m_auth.login(std::move(account), std::move(password));
}

QCoro::Task<std::optional<QString>> AuthServiceSignInActions::registerAccount(QString email, QString password,
                                                                              QString inviteCode)
{
    return m_auth.registerAccount(std::move(email), std::move(password), std::move(inviteCode));
}
