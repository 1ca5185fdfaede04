/*
 * Builds a form that switches between signing in and registering, then keeps it in step with
 * m_state. User input flows one way: clicks and edits call setters on m_state, its changed signal
 * calls render(), and render() copies texts, visibility, echo mode and enabled state back to the
 * widgets. The texts typed into the inputs are the exception, since render() does not write them.
 * A locale change runs the same render(), so no text needs its own translation hook.
 */
#include "screens/sign_in/account_sign_in_form.h"

#include "l10n/tovira_localizations_context.h"
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtCore/QPointer>
#include <QtGui/QAction>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace {

// The masking character of both password inputs.
constexpr QChar kSignInMask = QChar(0x2022);

QLineEdit *makeSignInInput(QWidget *parent, const char *name)
{
    auto *input = new QLineEdit(parent);
    input->setObjectName(QString::fromLatin1(name));
    return input;
}

QLabel *makeSignInLabel(QWidget *parent, const char *name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

// Awaits a submit; the form's state guards itself.
QCoro::Task<void> runSignInSubmit(QCoro::Task<void> submit)
{
    // The task is a by-value parameter, so this coroutine's frame owns it for as long as the await
    // lasts, even after the caller has returned.
    co_await std::move(submit);
}

} // namespace

// The widgets are created without captions, and the closing render() fills them. l10n is kept as a
// reference and used on every render, so it must outlive the form.
AccountSignInForm::AccountSignInForm(AccountSignInActions &actions, ToviraLocalizationsContext &l10n, QWidget *parent)
    : QWidget(parent)
    , m_state(actions)
    , m_l10n(l10n)
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    setObjectName(QStringLiteral("accountSignInForm"));

    m_signInSegment = new QPushButton(this);
    m_signInSegment->setObjectName(QStringLiteral("signInModeSegment"));
    m_registrationSegment = new QPushButton(this);
    m_registrationSegment->setObjectName(QStringLiteral("registrationModeSegment"));
    // The chosen segment carries the theme's pressed tint; no check mark.
    // The two segments share the card's width; their labels keep clear of
    // the border in both languages.
    const QString segmentStyle = QStringLiteral("QPushButton { padding-left: 12px; padding-right: 12px; }"
                                                "QPushButton:checked { background: %1; color: %2; border-color: %2; }")
                                     .arg(theme.outlinedButton.highlight.isValid()
                                              ? theme.outlinedButton.highlight.name(QColor::HexArgb)
                                              : theme.colors.surfaceContainerHigh.name(),
                                          theme.colors.primary.name());
    for (QPushButton *segment : {m_signInSegment, m_registrationSegment}) {
        segment->setCheckable(true);
        segment->setStyleSheet(segmentStyle);
    }
    connect(m_signInSegment, &QPushButton::clicked, this, [this] { m_state.setMode(false); });
    connect(m_registrationSegment, &QPushButton::clicked, this, [this] { m_state.setMode(true); });

    m_accountLabel = makeSignInLabel(this, "accountLabel");
    m_account = makeSignInInput(this, "accountInput");
    m_account->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_passwordLabel = makeSignInLabel(this, "passwordLabel");
    m_password = makeSignInInput(this, "passwordInput");
    // The action starts with an empty icon; render() gives it the eye or eye-off glyph that fits
    // the state.
    m_showPassword = m_password->addAction(QIcon(), QLineEdit::TrailingPosition);
    m_showPassword->setObjectName(QStringLiteral("showPasswordButton"));
    connect(m_showPassword, &QAction::triggered, this, [this] { m_state.togglePasswordShown(); });
    m_passwordHint = makeSignInLabel(this, "passwordHint");
    m_confirmationLabel = makeSignInLabel(this, "confirmationLabel");
    m_confirmation = makeSignInInput(this, "confirmationInput");
    m_inviteCodeLabel = makeSignInLabel(this, "inviteCodeLabel");
    m_inviteCode = makeSignInInput(this, "inviteCodeInput");
    m_inviteCode->setPlaceholderText(AccountSignInFormState::kInvitePlaceholder);
    m_inviteCode->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    m_error = makeSignInLabel(this, "signInError");
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(theme.colors.error.name()));
    m_mainButton = new QPushButton(this);
    m_mainButton->setObjectName(QStringLiteral("signInButton"));
    setToviraButtonKind(m_mainButton, ToviraButtonKind::filled);
    m_hint = makeSignInLabel(this, "signInHint");
    m_hint->setWordWrap(true);
    m_hint->setFont(theme.font(theme.text.bodySmall));
    m_hint->setStyleSheet(QStringLiteral("color: %1;").arg(theme.mutedText.name()));
    m_passwordHint->setFont(theme.font(theme.text.bodySmall));
    m_passwordHint->setStyleSheet(QStringLiteral("color: %1;").arg(theme.mutedText.name()));

    // textEdited fires for the user's edits but not for setText(). Code that fills an input
    // through setText() therefore leaves the state unchanged and has to set it as well.
    connect(m_account, &QLineEdit::textEdited, this, [this](const QString &text) { m_state.setAccount(text); });
    connect(m_password, &QLineEdit::textEdited, this, [this](const QString &text) { m_state.setPassword(text); });
    connect(m_confirmation, &QLineEdit::textEdited, this,
            [this](const QString &text) { m_state.setConfirmation(text); });
    connect(m_inviteCode, &QLineEdit::textEdited, this, [this](const QString &text) {
        m_state.setInviteCode(text);
        // Letters are shown as the capitals they are kept as.
        const int cursor = m_inviteCode->cursorPosition();
        // setText() moves the cursor to the end, so the saved position is put back. Typing x
        // between A and B gives AxB with the cursor at 2; after the rewrite to AXB it would stand
        // at 3 and is returned to 2. The rewrite emits no textEdited, so this handler does not
        // call itself.
        m_inviteCode->setText(m_state.inviteCode());
        m_inviteCode->setCursorPosition(cursor);
    });
    // Enter moves on, and submits from the mode's last input.
    connect(m_account, &QLineEdit::returnPressed, this, [this] { m_password->setFocus(); });
    // The mode is read when the key is pressed, so this single connection serves both modes.
    connect(m_password, &QLineEdit::returnPressed, this, [this] {
        if (m_state.isRegistrationMode())
            m_confirmation->setFocus();
        else
            submit();
    });
    connect(m_confirmation, &QLineEdit::returnPressed, this, [this] { m_inviteCode->setFocus(); });
    connect(m_inviteCode, &QLineEdit::returnPressed, this, &AccountSignInForm::submit);
    connect(m_mainButton, &QPushButton::clicked, this, &AccountSignInForm::submit);
    connect(&m_state, &AccountSignInFormState::changed, this, &AccountSignInForm::render);
    connect(&m_l10n, &ToviraLocalizationsContext::localeChanged, this, &AccountSignInForm::render);

    auto *segments = new QHBoxLayout;
    segments->setSpacing(0);
    // Equal stretch factors give both segments the same share of the width, whatever the length of
    // their labels.
    segments->addWidget(m_signInSegment, 1);
    segments->addWidget(m_registrationSegment, 1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addLayout(segments);
    layout->addSpacing(8);
    // The list order is the order on screen from top to bottom. The element type is spelled out
    // because labels, inputs and a button have no common pointer type to deduce.
    for (QWidget *widget : std::initializer_list<QWidget *>{
             m_accountLabel, m_account, m_passwordLabel, m_password, m_passwordHint, m_confirmationLabel,
             m_confirmation, m_inviteCodeLabel, m_inviteCode, m_error, m_mainButton, m_hint})
        layout->addWidget(widget);
    render();
}

AccountSignInForm::~AccountSignInForm() = default;

// Focuses the account input on the first show only. Later shows leave the focus alone, so hiding
// and showing the form does not pull the user out of another input.
void AccountSignInForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_focusedOnce)
        return;
    m_focusedOnce = true;
    m_account->setFocus();
}

// Enter in the last input gets here even while the main button is disabled, so whether a submit
// may run is left to m_state.submit(). That task starts at once and runs to its first suspension,
// so the render() that follows draws the state as it is by then.
void AccountSignInForm::submit()
{
    runSignInSubmit(m_state.submit());
    render();
}

// Redraws everything from the state and calls none of its setters, so it can run at any time
// without starting another change. setChecked() emits toggled but not clicked, which keeps the
// segment handlers with their setMode() calls out of it.
void AccountSignInForm::render()
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    const AccountSignInFormTexts texts = m_state.texts();
    const bool registration = m_state.isRegistrationMode();
    m_signInSegment->setText(m_l10n.tr(AccountSignInFormState::kSignInSegment));
    m_registrationSegment->setText(m_l10n.tr(AccountSignInFormState::kRegistrationSegment));
    // Both segments are set from one flag, so exactly one is checked after a render, whatever a
    // click did to the checkable buttons.
    m_signInSegment->setChecked(!registration);
    m_registrationSegment->setChecked(registration);
    m_accountLabel->setText(m_l10n.tr(texts.accountLabel));
    m_passwordLabel->setText(m_l10n.tr(texts.passwordLabel));
    // An empty hint key means that the mode has no password hint; it is not looked up, and the
    // label is hidden so that the layout gives it no room.
    m_passwordHint->setText(texts.passwordHint.isEmpty() ? QString() : m_l10n.tr(texts.passwordHint));
    m_passwordHint->setVisible(!texts.passwordHint.isEmpty());
    m_confirmationLabel->setText(m_l10n.tr(QStringLiteral("确认密码")));
    m_inviteCodeLabel->setText(m_l10n.tr(QStringLiteral("邀请码")));
    // The casts give the braced list a single element type, which the range-based for needs to
    // deduce it.
    for (QWidget *widget : {static_cast<QWidget *>(m_confirmationLabel), static_cast<QWidget *>(m_confirmation)})
        widget->setVisible(texts.showsConfirmation);
    for (QWidget *widget : {static_cast<QWidget *>(m_inviteCodeLabel), static_cast<QWidget *>(m_inviteCode)})
        widget->setVisible(texts.showsInviteCode);

    // One flag drives both password inputs, so the confirmation is revealed and masked together
    // with the password.
    const QLineEdit::EchoMode echo = m_state.isPasswordShown() ? QLineEdit::Normal : QLineEdit::Password;
    for (QLineEdit *input : {m_password, m_confirmation}) {
        input->setEchoMode(echo);
        // This style property takes the character's code as a number: U+2022 is written as 8226.
        input->setStyleSheet(QStringLiteral("lineedit-password-character: %1;").arg(kSignInMask.unicode()));
    }
    m_showPassword->setToolTip(m_l10n.tr(AccountSignInFormState::kShowPasswordTooltip));
    m_showPassword->setIcon(toviraGlyph(m_state.isPasswordShown() ? QStringLiteral("eye-off") : QStringLiteral("eye"),
                                        theme.mutedText));

    // The error is held as a localisation key and translated here, so a message already on screen
    // changes language with the rest of the form.
    const std::optional<QString> &error = m_state.errorText();
    m_error->setText(error ? m_l10n.tr(*error) : QString());
    m_error->setVisible(error.has_value());
    // While busy the button carries a small running mark instead of its text.
    m_mainButton->setText(m_state.isBusy() ? QStringLiteral("⋯") : m_l10n.tr(texts.mainButton));
    m_mainButton->setEnabled(m_state.canSubmit());
    m_hint->setText(m_l10n.tr(texts.hintLine));
}
