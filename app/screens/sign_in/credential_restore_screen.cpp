#include "screens/sign_in/credential_restore_screen.h"

#include "screens/sign_in/sign_in_page_colours.h"
#include "screens/sign_in/sign_in_window_bar.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

CredentialRestoreScreen::CredentialRestoreScreen(ToviraLocalizationsContext &l10n, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("credentialRestoreScreen"));
    setAutoFillBackground(true);
    QPalette page = palette();
    page.setColor(QPalette::Window, signInPageBackground());
    setPalette(page);

    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("credentialRestoreIcon"));
    icon->setFixedSize(kIconSize, kIconSize);
    icon->setPixmap(toviraAppIconPixmap(kIconSize, devicePixelRatioF()));
    icon->setScaledContents(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new SignInWindowBar(l10n, this));
    layout->addWidget(icon, 1, Qt::AlignCenter);
    // The icon stays in the window's centre, below the strip as above it.
    layout->addSpacing(ToviraDesktopTheme::light().shell.titleBarHeight);
}
