/*
 * Declares a settings page that draws itself in build() from a separate state object, which
 * state() also exposes to callers.
 */
#pragma once

#include "screens/settings/settings_page_view.h"

class CloudDevSettingsScreenState;
class SettingsPageServices;
class SettingsPrompts;

// The cloud development destination's page.
class CloudDevSettingsScreen : public SettingsPageView {
    Q_OBJECT
public:
    CloudDevSettingsScreen(SettingsPageServices &services, SettingsPrompts &prompts, ToviraLocalizationsContext &l10n,
                           QWidget *parent = nullptr);
    ~CloudDevSettingsScreen() override;

    CloudDevSettingsScreenState &state() const { return *m_state; }

protected:
    void build(QVBoxLayout *list) override;

private:
    // Created in the constructor as a child of this widget, so Qt deletes it with the page.
    CloudDevSettingsScreenState *m_state;
    // The failure text last scrolled into view.
    QString m_revealedError;
};
