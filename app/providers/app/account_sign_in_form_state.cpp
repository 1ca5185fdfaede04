/*
 * Holds the sign-in form's input and runs its login or registration request. The field setters
 * store text silently, while changes of mode, password visibility, error and busy state emit
 * changed(). submit checks the input in order and stops at the first problem, then awaits the
 * account service with m_busy set, which blocks further submits and mode changes. The actions
 * object is held by reference and must outlive the form.
 */
#include "providers/app/account_sign_in_form_state.h"

#include <QtCore/QPointer>

namespace {

// The registration's minimum password length, in UTF-16 code units.
constexpr qsizetype kMinimumNewPasswordLength = 8;

} // namespace

AccountSignInFormTexts AccountSignInFormTexts::forMode(bool registration)
{
    // Sign-in mode leaves the password hint empty and both extra fields hidden, as the defaults
    // have it.
    AccountSignInFormTexts texts;
    texts.passwordLabel = QStringLiteral("密码");
    if (registration) {
        texts.accountLabel = QStringLiteral("邮箱");
        texts.passwordHint = QStringLiteral("至少 8 位");
        texts.showsConfirmation = true;
        texts.showsInviteCode = true;
        texts.mainButton = QStringLiteral("注册并登录");
        texts.hintLine = QStringLiteral("Tovira 目前是邀请制内测，需要邀请码才能注册。");
    } else {
        texts.accountLabel = QStringLiteral("账号");
        texts.mainButton = QStringLiteral("登录");
        texts.hintLine = QStringLiteral("还没有账号？收到邀请码后可以在“邀请码注册”里创建。");
    }
    return texts;
}

AccountSignInFormState::AccountSignInFormState(AccountSignInActions &actions, QObject *parent)
    : QObject(parent)
    , m_actions(actions)
{
}

AccountSignInFormState::~AccountSignInFormState() = default;

void AccountSignInFormState::setAccount(const QString &text)
{
    m_account = text;
}

void AccountSignInFormState::setPassword(const QString &text)
{
    m_password = text;
}

void AccountSignInFormState::setConfirmation(const QString &text)
{
    m_confirmation = text;
}

void AccountSignInFormState::setInviteCode(const QString &text)
{
    m_inviteCode = text.toUpper();
}

bool AccountSignInFormState::canSubmit() const
{
    return !m_busy && m_actions.isLoaded();
}

void AccountSignInFormState::setMode(bool registration)
{
    if (m_busy)
        return;
    m_registration = registration;
    m_error.reset();
    Q_EMIT changed();
}

void AccountSignInFormState::togglePasswordShown()
{
    m_passwordShown = !m_passwordShown;
    Q_EMIT changed();
}

void AccountSignInFormState::setError(std::optional<QString> error)
{
    m_error = std::move(error);
    Q_EMIT changed();
}

QCoro::Task<void> AccountSignInFormState::submit()
{
    // There is no suspension between this check and setting m_busy, so a second submit during a
    // request returns here.
    if (!canSubmit())
        co_return;
    // Local copies keep the request on the validated input even if the fields are edited while it
    // runs.
    const QString account = m_account.trimmed();
    // The password is sent exactly as typed: blanks are part of it.
    const QString password = m_password;
    const QString inviteCode = m_inviteCode.trimmed();
    if (account.isEmpty() || password.isEmpty()) {
        setError(QStringLiteral("请输入账号和密码"));
        co_return;
    }
    if (m_registration) {
        if (inviteCode.isEmpty()) {
            setError(QStringLiteral("请输入邀请码"));
            co_return;
        }
        // The length is that of the untrimmed text, so six letters with a blank on each side pass
        // as 8.
        if (password.size() < kMinimumNewPasswordLength) {
            setError(QStringLiteral("密码至少 8 位"));
            co_return;
        }
        if (password != m_confirmation) {
            setError(QStringLiteral("两次输入的密码不一致"));
            co_return;
        }
    }
    // Busy is set before the error is cleared because setError emits changed(), and listeners then
    // see both at once.
    m_busy = true;
    setError(std::nullopt);
    // The form may be destroyed during the wait. The guarded pointer then turns null and is
    // checked before any member is touched.
    QPointer<AccountSignInFormState> self(this);
    std::optional<QString> failure;
    if (m_registration)
        failure = co_await m_actions.registerAccount(account, password, inviteCode);
    else
        failure = co_await m_actions.login(account, password);
    if (!self || !failure)
        co_return;
    // Busy ends before the error is published, so listeners of changed() find the form ready for
    // another try.
    m_busy = false;
    setError(failure);
}
