#include "screens/sign_in/credential_restore_screen.h"

#include "screens/sign_in/sign_in_page_colours.h"
#include "theme/tovira_icons.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

CredentialRestoreScreen::CredentialRestoreScreen(QWidget *parent)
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
    layout->addWidget(icon, 0, Qt::AlignCenter);
}
