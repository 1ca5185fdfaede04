/*
 * Lays out a waiting page with an icon in the middle and a failure line below it that follows the
 * app state. Everything is wired in the constructor: the line's text follows the locale and its
 * visibility follows credentialLoadFailed, so no members are needed to update it later.
 */
#include "screens/sign_in/credential_restore_screen.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/app/tovira_app_state.h"
#include "screens/sign_in/sign_in_page_colours.h"
#include "screens/sign_in/sign_in_window_bar.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QSizePolicy>
#include <QtWidgets/QVBoxLayout>

namespace {

constexpr int kLineGap = 16;

} // namespace

CredentialRestoreScreen::CredentialRestoreScreen(ToviraAppState &state, ToviraLocalizationsContext &l10n,
                                                 QWidget *parent)
    : QWidget(parent)
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    setObjectName(QStringLiteral("credentialRestoreScreen"));
    // A plain child widget paints its palette's Window colour only with this flag on.
    setAutoFillBackground(true);
    QPalette page = palette();
    page.setColor(QPalette::Window, signInPageBackground());
    setPalette(page);

    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("credentialRestoreIcon"));
    icon->setFixedSize(kIconSize, kIconSize);
    icon->setPixmap(toviraAppIconPixmap(kIconSize, devicePixelRatioF()));
    // The pixmap is made for the current pixel ratio; scaling the contents keeps it at the label's
    // fixed size if that ratio later differs.
    icon->setScaledContents(true);

    auto *line = new QLabel(this);
    line->setObjectName(QStringLiteral("credentialLoadFailedLine"));
    line->setFont(theme.font(theme.text.bodyMedium));
    line->setStyleSheet(QStringLiteral("color: %1;").arg(theme.colour(theme.text.bodyMedium).name()));
    line->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // Hidden, the line keeps its room, so the icon does not move when it
    // comes and goes.
    QSizePolicy policy = line->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    line->setSizePolicy(policy);
    ToviraLocalizationsContext *localizations = &l10n;
    auto setText = [line, localizations] {
        line->setText(localizations->tr(QStringLiteral("无法从系统钥匙串读取保存的登录信息，正在重试…")));
    };
    setText();
    // The label is the connection's context object, so the connection ends with it and the
    // captured pointer is not used afterwards.
    connect(&l10n, &ToviraLocalizationsContext::localeChanged, line, setText);
    // The signal reports later changes only, so the present value is applied by hand first.
    line->setVisible(state.credentialLoadFailed());
    connect(&state, &ToviraAppState::credentialLoadFailedChanged, line, &QLabel::setVisible);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new SignInWindowBar(l10n, this));
    layout->addStretch(1);
    // The icon stays in the window's centre, below the strip as above it
    // and with the line's room mirrored above it (measured in the style
    // the line is drawn in).
    line->ensurePolished();
    layout->addSpacing(kLineGap + line->sizeHint().height());
    layout->addWidget(icon, 0, Qt::AlignHCenter);
    layout->addSpacing(kLineGap);
    layout->addWidget(line, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    // Balances the window bar at the top, which is fixed to this same height.
    layout->addSpacing(theme.shell.titleBarHeight);
}
