#pragma once

#include "providers/shell/tovira_shell_screen_state.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <vector>

class DesktopTitleBar;
class QHBoxLayout;
class ShellSidebar;
class ToviraLocalizationsContext;

// The main screen: the title bar on top; below it the sidebar, the centre
// column and the file panel, laid out from the available width. The centre
// column and the file panel are slots that other views fill; until then
// each holds an empty placeholder of the right size. Holds no state of its
// own beyond the drawer of a narrow window: it draws the state object and
// calls back into it.
class ToviraShellScreen : public QWidget {
    Q_OBJECT

public:
    static constexpr const char *kCentreSlotName = "agent_center";
    static constexpr const char *kFilePanelSlotName = "right_panel";

    explicit ToviraShellScreen(ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);
    ~ToviraShellScreen() override;

    // The state of the account of the moment; none while there is none.
    void setState(ToviraShellScreenState *state);
    ToviraShellScreenState *state() const { return m_state; }
    ToviraLocalizationsContext &localizations() const { return m_l10n; }

    // Puts a view into a slot (the screen owns it; the previous one goes).
    void setCentreWidget(QWidget *widget);
    void setFilePanelWidget(QWidget *widget);
    QWidget *centreWidget() const { return m_centre; }
    QWidget *filePanelWidget() const { return m_filePanel; }

    ToviraShellGeometry currentGeometry() const;
    DesktopTitleBar *titleBar() const { return m_titleBar; }
    ShellSidebar *sidebar() const { return m_sidebar; }
    bool isDrawerOpen() const { return m_drawerOpen; }
    void openDrawer();
    void closeDrawer();
    // Opens the settings window at a page ("general" or "ai").
    void requestSettings(const QString &destination) { Q_EMIT settingsRequested(destination); }

Q_SIGNALS:
    void settingsRequested(const QString &destination);
    // Ctrl+Return or Meta+Return anywhere in the screen.
    void sendRequested();

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void relayout();
    void refreshTitleBar();
    void refreshSidebar();
    void rebuildSidebar();
    void toggleSidebar();
    void handleApplicationState(Qt::ApplicationState state);

    ToviraLocalizationsContext &m_l10n;
    QPointer<ToviraShellScreenState> m_state;
    std::vector<QMetaObject::Connection> m_stateConnections;
    DesktopTitleBar *m_titleBar = nullptr;
    QWidget *m_body = nullptr;
    QHBoxLayout *m_row = nullptr;
    ShellSidebar *m_sidebar = nullptr;
    QWidget *m_sidebarHolder = nullptr;
    QWidget *m_drawer = nullptr;
    QWidget *m_scrim = nullptr;
    QWidget *m_centre = nullptr;
    QWidget *m_filePanel = nullptr;
    QWidget *m_watchedWindow = nullptr;
    bool m_drawerOpen = false;
};
