#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

// What the sign-in form asks of the account service.
class AccountSignInActions {
public:
    virtual ~AccountSignInActions() = default;
    // The stored credentials have been read; before that nothing is sent.
    virtual bool isLoaded() const = 0;
    // None on success, else the text to show.
    virtual QCoro::Task<std::optional<QString>> login(QString account, QString password) = 0;
    virtual QCoro::Task<std::optional<QString>> registerAccount(QString email, QString password,
                                                                QString inviteCode) = 0;
};

// The texts of the form in one mode, as Chinese source texts for the
// localization lookup (the invite-code placeholder is not looked up).
struct AccountSignInFormTexts {
    QString accountLabel;
    QString passwordLabel;
    // Under the password input; empty: none.
    QString passwordHint;
    bool showsConfirmation = false;
    bool showsInviteCode = false;
    QString mainButton;
    QString hintLine;

    static AccountSignInFormTexts forMode(bool registration);
    friend bool operator==(const AccountSignInFormTexts &, const AccountSignInFormTexts &) = default;
};

// The sign-in form's state: the typed texts, the mode (sign-in, or sign-up
// with an invite code), the password visibility, busy while a request runs,
// and the error line. Errors are kept as Chinese source texts; the view
// looks them up. A successful request leaves the form busy: the account
// state changes and the root replaces the whole screen.
class AccountSignInFormState : public QObject {
    Q_OBJECT

public:
    static inline const QString kSignInSegment = QStringLiteral("登录");
    static inline const QString kRegistrationSegment = QStringLiteral("邀请码注册");
    static inline const QString kShowPasswordTooltip = QStringLiteral("显示密码");
    static inline const QString kInvitePlaceholder = QStringLiteral("XXXX-XXXX-XXXX-XXXX");

    explicit AccountSignInFormState(AccountSignInActions &actions, QObject *parent = nullptr);
    ~AccountSignInFormState() override;

    const QString &account() const { return m_account; }
    const QString &password() const { return m_password; }
    const QString &confirmation() const { return m_confirmation; }
    const QString &inviteCode() const { return m_inviteCode; }
    void setAccount(const QString &text);
    void setPassword(const QString &text);
    void setConfirmation(const QString &text);
    // Letters are kept as capitals.
    void setInviteCode(const QString &text);

    bool isRegistrationMode() const { return m_registration; }
    bool isPasswordShown() const { return m_passwordShown; }
    bool isBusy() const { return m_busy; }
    const std::optional<QString> &errorText() const { return m_error; }
    AccountSignInFormTexts texts() const { return AccountSignInFormTexts::forMode(m_registration); }
    // The main button: not busy and the stored credentials read.
    bool canSubmit() const;

    // Ignored while busy; otherwise sets the mode and clears the error. The
    // typed texts stay.
    void setMode(bool registration);
    // One flag for both password inputs.
    void togglePasswordShown();
    // Validates, then signs in or registers; see the class comment.
    QCoro::Task<void> submit();

Q_SIGNALS:
    void changed();

private:
    void setError(std::optional<QString> error);

    AccountSignInActions &m_actions;
    QString m_account;
    QString m_password;
    QString m_confirmation;
    QString m_inviteCode;
    bool m_registration = false;
    bool m_passwordShown = false;
    bool m_busy = false;
    std::optional<QString> m_error;
};
