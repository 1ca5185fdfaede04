#pragma once

#include "screens/settings/settings_page_view.h"

class SafeDeleteRecordsScreenState;
class SettingsPageServices;
class SettingsPageStack;
class SettingsPrompts;

// The recycle area's delete operations with a restore button each.
class SafeDeleteRecordsScreen : public SettingsPageView {
    Q_OBJECT
public:
    SafeDeleteRecordsScreen(SettingsPageServices &services, SettingsPrompts &prompts, ToviraLocalizationsContext &l10n,
                            QWidget *parent = nullptr);
    ~SafeDeleteRecordsScreen() override;

    SafeDeleteRecordsScreenState &state() const { return *m_state; }

protected:
    void build(QVBoxLayout *list) override;

private:
    SafeDeleteRecordsScreenState *m_state;
};

// The undo records as a sub-page of the general destination: a bar titled
// "一键撤销记录" over the records, or the empty page without records.
class UndoRecordsScreen : public QWidget {
    Q_OBJECT
public:
    UndoRecordsScreen(SettingsPageServices &services, SettingsPrompts &prompts, ToviraLocalizationsContext &l10n,
                      SettingsPageStack &navigator, QWidget *parent = nullptr);
    SafeDeleteRecordsScreen *records() const { return m_records; }

private:
    SafeDeleteRecordsScreen *m_records;
};
