#pragma once

#include "screens/settings/settings_page_view.h"

class DeviceManagementScreenState;
class SettingsPageServices;

// The devices destination's page.
class DeviceManagementScreen : public SettingsPageView {
    Q_OBJECT
public:
    DeviceManagementScreen(SettingsPageServices &services, ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);
    ~DeviceManagementScreen() override;

    DeviceManagementScreenState &state() const { return *m_state; }

Q_SIGNALS:
    // This device was signed out: the settings close.
    void closeRequested();

protected:
    void build(QVBoxLayout *list) override;

private:
    DeviceManagementScreenState *m_state;
};
