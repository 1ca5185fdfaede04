#include "screens/settings/app_settings_screen.h"

#include "screens/settings/desktop_settings_screen.h"
#include "screens/settings/settings_dialogs.h"

#include <QtWidgets/QVBoxLayout>

AppSettingsScreen::AppSettingsScreen(AppSettingsPageServiceParts parts, DesktopUpdateChecker *updates,
                                     const QString &destination, QWidget *parent)
    : QWidget(parent)
    , m_services(std::make_unique<AppSettingsPageServices>(parts))
    , m_prompts(std::make_unique<DialogSettingsPrompts>(this, parts.l10n))
{
    setObjectName(QStringLiteral("appSettingsScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_screen = new DesktopSettingsScreen(*m_services, updates, *m_prompts, parts.l10n, destination, this);
    layout->addWidget(m_screen);
    // The skill marketplace's session id has no page to come from yet.
    connect(m_screen, &DesktopSettingsScreen::closed, this,
            [this](std::optional<QString> openSessionId) { Q_EMIT closed(std::move(openSessionId)); });
}

AppSettingsScreen::~AppSettingsScreen()
{
    // The pages hold the services and the prompts; they go first.
    delete m_screen;
}
