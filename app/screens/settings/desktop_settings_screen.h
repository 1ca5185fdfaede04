#pragma once

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <optional>

class DesktopSettingsScreenState;
class DesktopUpdateChecker;
class QLabel;
class QPushButton;
class QStackedWidget;
class SettingsPageServices;
class SettingsPageStack;
class SettingsPrompts;
class ToviraLocalizationsContext;

// The window buttons of the settings' title bar, acting on the top-level
// window: minimize, maximize or restore, and close (which the application's
// close handling may turn into hiding in the tray).
class DesktopSettingsWindowControls : public QWidget {
    Q_OBJECT
public:
    DesktopSettingsWindowControls(ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);
    bool isMaximized() const { return m_maximized; }
    void toggleMaximize();
    // Re-reads the window's state.
    void sync();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void refresh();

    ToviraLocalizationsContext &m_l10n;
    QPointer<QWidget> m_window;
    QPushButton *m_minimize;
    QPushButton *m_maximize;
    QPushButton *m_close;
    bool m_maximized = false;
};

// The settings window: a title bar, the navigation column and the page of
// the selected destination. Every opened destination keeps its page (and
// the sub-pages it opened) alive in its own navigator.
class DesktopSettingsScreen : public QWidget {
    Q_OBJECT
public:
    DesktopSettingsScreen(SettingsPageServices &services, DesktopUpdateChecker *updates, SettingsPrompts &prompts,
                          ToviraLocalizationsContext &l10n, const QString &initialDestination,
                          QWidget *parent = nullptr);
    ~DesktopSettingsScreen() override;

    DesktopSettingsScreenState &state() const { return *m_state; }
    // The navigator of an opened destination; null for one not opened.
    SettingsPageStack *navigator(const QString &id) const { return m_navigators.value(id); }

Q_SIGNALS:
    // Back to the sessions, with the id of a session to open or none.
    void closed(std::optional<QString> sessionId);

private:
    void showSelected();
    QWidget *pageFor(const QString &id, SettingsPageStack &navigator);
    void retranslate();

    SettingsPageServices &m_services;
    DesktopUpdateChecker *m_updates;
    SettingsPrompts &m_prompts;
    ToviraLocalizationsContext &m_l10n;
    DesktopSettingsScreenState *m_state;
    QStackedWidget *m_content;
    QHash<QString, SettingsPageStack *> m_navigators;
    QHash<QString, QPushButton *> m_navRows;
    QPushButton *m_back;
    QLabel *m_heading;
};
