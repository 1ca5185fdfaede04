#pragma once

#include "providers/app/account_sign_in_form_state.h"

#include <QtWidgets/QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class QAction;
class ToviraLocalizationsContext;

// The sign-in form: the mode selector ("登录" / "邀请码注册"), the account,
// password, confirmation and invite-code inputs, the error line, the main
// button with its busy mark and the hint line, all drawn from its state.
class AccountSignInForm : public QWidget {
    Q_OBJECT

public:
    AccountSignInForm(AccountSignInActions &actions, ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);
    ~AccountSignInForm() override;

    AccountSignInFormState &state() { return m_state; }

    QLineEdit *accountInput() const { return m_account; }
    QLineEdit *passwordInput() const { return m_password; }
    QLineEdit *confirmationInput() const { return m_confirmation; }
    QLineEdit *inviteCodeInput() const { return m_inviteCode; }
    QPushButton *mainButton() const { return m_mainButton; }
    QLabel *errorLine() const { return m_error; }

    // The main button or Enter in the last input.
    void submit();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void render();

    AccountSignInFormState m_state;
    ToviraLocalizationsContext &m_l10n;
    QPushButton *m_signInSegment = nullptr;
    QPushButton *m_registrationSegment = nullptr;
    QLabel *m_accountLabel = nullptr;
    QLineEdit *m_account = nullptr;
    QLabel *m_passwordLabel = nullptr;
    QLineEdit *m_password = nullptr;
    QAction *m_showPassword = nullptr;
    QLabel *m_passwordHint = nullptr;
    QLabel *m_confirmationLabel = nullptr;
    QLineEdit *m_confirmation = nullptr;
    QLabel *m_inviteCodeLabel = nullptr;
    QLineEdit *m_inviteCode = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_mainButton = nullptr;
    QLabel *m_hint = nullptr;
    bool m_focusedOnce = false;
};
