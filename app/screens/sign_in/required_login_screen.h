#pragma once

#include <QtWidgets/QWidget>

class AccountSignInActions;
class AccountSignInForm;
class ToviraLocalizationsContext;

// The sign-in gate: the page with a card (at most 380 wide, radius 12, a
// thin border) holding the title "登录 Tovira" and the sign-in form. A
// successful sign-in changes the root's key, which replaces the gate.
class RequiredLoginScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr int kCardMaximumWidth = 380;
    static constexpr int kCardRadius = 12;

    RequiredLoginScreen(AccountSignInActions &actions, ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);

    AccountSignInForm *form() const { return m_form; }

private:
    AccountSignInForm *m_form = nullptr;
};
