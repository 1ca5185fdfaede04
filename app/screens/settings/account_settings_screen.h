#pragma once

#include "screens/settings/settings_page_view.h"

class AccountSettingsScreenState;
class SettingsPageServices;
class SettingsPageStack;
class SettingsPrompts;

// The account destination's page.
class AccountSettingsScreen : public SettingsPageView {
    Q_OBJECT
public:
    AccountSettingsScreen(SettingsPageServices &services, SettingsPrompts &prompts, ToviraLocalizationsContext &l10n,
                          SettingsPageStack &navigator, QWidget *parent = nullptr);
    ~AccountSettingsScreen() override;

    AccountSettingsScreenState &state() const { return *m_state; }

protected:
    void build(QVBoxLayout *list) override;

private:
    AccountSettingsScreenState *m_state;
};
