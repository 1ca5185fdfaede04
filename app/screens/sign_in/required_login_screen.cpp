#include "screens/sign_in/required_login_screen.h"

#include "l10n/tovira_localizations_context.h"
#include "screens/sign_in/account_sign_in_form.h"
#include "screens/sign_in/sign_in_page_colours.h"
#include "screens/sign_in/sign_in_window_bar.h"
#include "theme/tovira_desktop_theme.h"

#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace {

// The title's extra-bold weight on the CSS scale.
constexpr int kGateTitleWeight = 800;
constexpr int kGateCardPadding = 24;

} // namespace

RequiredLoginScreen::RequiredLoginScreen(AccountSignInActions &actions, ToviraLocalizationsContext &l10n,
                                         QWidget *parent)
    : QWidget(parent)
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    setObjectName(QStringLiteral("requiredLoginScreen"));
    setAutoFillBackground(true);
    QPalette page = palette();
    page.setColor(QPalette::Window, signInPageBackground());
    setPalette(page);

    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("signInCard"));
    card->setMaximumWidth(kCardMaximumWidth);
    card->setStyleSheet(QStringLiteral("QFrame#signInCard { background: %1; border: 1px solid %2; border-radius: %3px; }")
                            .arg(theme.colors.surface.name(QColor::HexArgb), theme.colors.outlineVariant.name(),
                                 QString::number(kCardRadius)));

    auto *title = new QLabel(card);
    title->setObjectName(QStringLiteral("signInTitle"));
    ToviraTextStyle titleStyle = theme.text.titleLarge;
    titleStyle.weight = kGateTitleWeight;
    title->setFont(theme.font(titleStyle));
    title->setStyleSheet(QStringLiteral("color: %1; border: none; background: transparent;")
                             .arg(theme.colour(titleStyle).name()));
    ToviraLocalizationsContext *localizations = &l10n;
    auto setTitle = [title, localizations] { title->setText(localizations->tr(QStringLiteral("登录 Tovira"))); };
    setTitle();
    connect(&l10n, &ToviraLocalizationsContext::localeChanged, title, setTitle);

    m_form = new AccountSignInForm(actions, l10n, card);
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(kGateCardPadding, kGateCardPadding, kGateCardPadding, kGateCardPadding);
    cardLayout->setSpacing(16);
    cardLayout->addWidget(title);
    cardLayout->addWidget(m_form);

    // Centred between stretches rather than by alignment: an aligned item is
    // measured for the whole row's width, so the card's wrapped hint lines
    // would get the height of one line and be cut off.
    card->setFixedWidth(kCardMaximumWidth);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(card);
    row->addStretch(1);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SignInWindowBar(l10n, this));
    layout->addStretch(1);
    layout->addLayout(row);
    layout->addStretch(1);
    // The card stays in the window's centre, below the strip as above it.
    layout->addSpacing(theme.shell.titleBarHeight);
}
