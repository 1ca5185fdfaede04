#pragma once

#include "providers/settings/ai_settings_screen_state.h"
#include "screens/settings/settings_page_view.h"
#include "screens/settings/settings_rows.h"

class AiSettingsServices;
class SettingsSection;

// The AI destination's page: the tab bar and the panel of the chosen model
// source, built anew from the state on every change.
class AISettingsScreen : public SettingsPageView {
    Q_OBJECT
public:
    AISettingsScreen(AiSettingsServices &services, ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);
    ~AISettingsScreen() override;

    AISettingsScreenState &state() const { return *m_state; }

protected:
    void build(QVBoxLayout *list) override;

private:
    void buildPage(QVBoxLayout *list);
    void buildToviraPanel(QVBoxLayout *list);
    void buildUserApiPanel(QVBoxLayout *list);
    void buildCodexPanel(QVBoxLayout *list);
    void buildDevinPanel(QVBoxLayout *list);
    void buildClaudePanel(QVBoxLayout *list);
    void buildAntigravityPanel(QVBoxLayout *list);
    void buildKernelModelVisibilitySection(QVBoxLayout *list, ModelSource source);
    // "模型" of Devin and Claude Code.
    void buildAcpModelSection(QVBoxLayout *list, ModelSource source);
    // A navigation row with an object name; without an action it is inert.
    SettingsNavRow *navRow(SettingsSection *section, const char *name, const QString &title,
                           const QString &subtitle, std::function<void()> action);

    AISettingsScreenState *m_state;
    // The result text last scrolled into view.
    QString m_revealedStatus;
};
