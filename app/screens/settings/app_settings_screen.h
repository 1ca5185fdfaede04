#pragma once

#include <optional>

#include "screens/settings/app_settings_page_services.h"

#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

class DesktopSettingsScreen;
class DesktopUpdateChecker;
class DialogSettingsPrompts;

// The settings window over the process's services, as the main window
// shows it: it owns the pages' service adapter and their dialogs.
class AppSettingsScreen : public QWidget {
    Q_OBJECT
public:
    AppSettingsScreen(AppSettingsPageServiceParts parts, DesktopUpdateChecker *updates, const QString &destination,
                      QWidget *parent = nullptr);
    ~AppSettingsScreen() override;

    DesktopSettingsScreen *screen() const { return m_screen; }

Q_SIGNALS:
    // Back to the sessions, with the id of a session to open or none.
    void closed(std::optional<QString> openSessionId);

private:
    std::unique_ptr<AppSettingsPageServices> m_services;
    std::unique_ptr<DialogSettingsPrompts> m_prompts;
    DesktopSettingsScreen *m_screen;
};

// Makes the settings window at a destination; the caller owns it.
using AppSettingsScreenFactory = std::function<AppSettingsScreen *(QWidget *parent, const QString &destination)>;
