#pragma once

#include "screens/settings/settings_page_view.h"

class DesktopUpdateChecker;
class GeneralSettingsScreenState;
class SettingsPageServices;
class SettingsPageStack;
class SettingsPrompts;

// The general destination's page.
class GeneralSettingsScreen : public SettingsPageView {
    Q_OBJECT
public:
    GeneralSettingsScreen(SettingsPageServices &services, DesktopUpdateChecker *updates, SettingsPrompts &prompts,
                          ToviraLocalizationsContext &l10n, SettingsPageStack &navigator, QWidget *parent = nullptr);
    ~GeneralSettingsScreen() override;

    GeneralSettingsScreenState &state() const { return *m_state; }

protected:
    void build(QVBoxLayout *list) override;

private:
    SettingsPageServices &m_services;
    SettingsPrompts &m_prompts;
    SettingsPageStack &m_navigator;
    GeneralSettingsScreenState *m_state;
    // The result text last scrolled into view.
    QString m_revealedStatus;
};

// The licence of OpenCode and the licences of the libraries the program
// ships with.
class OpenSourceLicensesScreen : public QWidget {
    Q_OBJECT
public:
    // The OpenCode licence's resource path; the other licences are every
    // file under ":/licenses".
    OpenSourceLicensesScreen(ToviraLocalizationsContext &l10n, SettingsPageStack &navigator,
                             const QString &openCodeLicense = QStringLiteral(":/licenses/opencode/LICENSE"),
                             QWidget *parent = nullptr);
};
