/*
 * Builds the main window's content and keeps it in step with a replaceable state object. Signals
 * of the state lead to refreshSidebar, refreshTitleBar or relayout, which read the state afresh,
 * while clicks and shortcuts go back as calls on the state or as signals of the screen. One
 * sidebar widget serves both the row and the narrow window's drawer, moving between the two
 * parents, and m_drawerOpen says which of them should hold it. relayout is the place where
 * visibility, widths and that parent are brought in line, so whatever changes one of their sources
 * has to end in it. Application and window events are passed on to the state as lifecycle changes.
 */
#include "screens/shell/tovira_shell_screen.h"

#include "core/errors.h"
#include "l10n/tovira_localizations_context.h"
#include "providers/chat/message_provider.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "screens/shell/desktop_title_bar.h"
#include "screens/shell/shell_sidebar.h"
#include "theme/tovira_desktop_theme.h"

#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeySequence>
#include <QtGui/QMouseEvent>
#include <QtGui/QShortcut>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include <qcoro/qcorotask.h>

namespace {

QWidget *shellSlotPlaceholder(const char *name, QWidget *parent)
{
    auto *slot = new QWidget(parent);
    slot->setObjectName(QString::fromLatin1(name));
    return slot;
}

// Runs a state action the screen does not wait for; its failures are the
// state's to report, anything escaping goes to the console.
void startShellAction(QCoro::Task<void> task)
{
    // The callback is empty because no result is wanted; its context is qApp, so it is not tied to
    // the life of the screen.
    QCoro::connect(std::move(task), qApp, [] {});
}

} // namespace

ToviraShellScreen::ToviraShellScreen(ToviraLocalizationsContext &l10n, QWidget *parent)
    : QWidget(parent)
    , m_l10n(l10n)
{
    setObjectName(QStringLiteral("mainScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_titleBar = new DesktopTitleBar(l10n, this);
    layout->addWidget(m_titleBar);
    m_body = new QWidget(this);
    m_row = new QHBoxLayout(m_body);
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(0);
    m_sidebarHolder = new QWidget(m_body);
    m_sidebarHolder->setObjectName(QStringLiteral("desktop_sidebar_slot"));
    auto *holderLayout = new QVBoxLayout(m_sidebarHolder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    m_centre = shellSlotPlaceholder(kCentreSlotName, m_body);
    m_filePanel = shellSlotPlaceholder(kFilePanelSlotName, m_body);
    m_row->addWidget(m_sidebarHolder);
    // The centre is the one part with a stretch, so it takes the width that the fixed side parts
    // leave.
    m_row->addWidget(m_centre, 1);
    m_row->addWidget(m_filePanel);
    layout->addWidget(m_body, 1);

    // The narrow window's drawer slides over the body with a scrim behind.
    m_scrim = new QWidget(this);
    m_scrim->setObjectName(QStringLiteral("desktop_drawer_scrim"));
    m_scrim->setAttribute(Qt::WA_StyledBackground);
    m_scrim->setStyleSheet(QStringLiteral("background: rgba(0, 0, 0, 60);"));
    // The scrim is a plain widget without a click signal, so eventFilter watches it for the click
    // that closes the drawer.
    m_scrim->installEventFilter(this);
    m_scrim->hide();
    // Like the scrim, a child of the screen outside its layouts: it floats over the body and gets
    // its place from relayout.
    m_drawer = new QWidget(this);
    m_drawer->setObjectName(QStringLiteral("desktop_sidebar_drawer"));
    auto *drawerLayout = new QVBoxLayout(m_drawer);
    drawerLayout->setContentsMargins(0, 0, 0, 0);
    m_drawer->hide();

    connect(m_titleBar, &DesktopTitleBar::openSettings, this, [this] { Q_EMIT settingsRequested(QStringLiteral("general")); });
    connect(m_titleBar, &DesktopTitleBar::toggleSidebar, this, &ToviraShellScreen::toggleSidebar);
    // The title bar outlives any one state, so its handlers look at m_state at the moment of the
    // click and do nothing without one.
    connect(m_titleBar, &DesktopTitleBar::toggleFilePanel, this, [this] {
        if (m_state)
            m_state->toggleFilePanel();
    });
    connect(m_titleBar, &DesktopTitleBar::computerControlAction, this, [this](const QString &action) {
        if (m_state)
            startShellAction(m_state->handleDesktopComputerControlAction(action));
    });
    // Return and Enter are separate keys in Qt, the main one and the keypad's, so each modifier
    // needs both.
    for (const QKeySequence &keys : {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter),
                                     QKeySequence(Qt::META | Qt::Key_Return), QKeySequence(Qt::META | Qt::Key_Enter)}) {
        auto *shortcut = new QShortcut(keys, this);
        // Fires while the focus is in the screen or any of its children, but not from another
        // window.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, &ToviraShellScreen::sendRequested);
    }
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &ToviraShellScreen::handleApplicationState);
    // A control that goes away or turns off while it holds the keyboard (an
    // approval's button while its answer is sent, the run chip's stop)
    // hands it to the composer: the toolkit would pass it to the next
    // control, a title bar button that the next Space would press.
    connect(qobject_cast<QApplication *>(QCoreApplication::instance()), &QApplication::focusChanged, this,
            [this](QWidget *old, QWidget *now) {
                // Steps in only when the control that lost the focus is in this screen and is now
                // hidden or disabled, and the focus landed in the title bar. Tabbing or clicking
                // away from a control that still works is left alone.
                if (!now || !old || (old->isVisible() && old->isEnabled()) || !isAncestorOf(old)
                    || !m_titleBar->isAncestorOf(now))
                    return;
                // Looked up each time because the composer is not created here and may come and go
                // with the centre view. When it is absent, hidden or disabled, the focus stays
                // where it went.
                QWidget *composer = findChild<QWidget *>(QStringLiteral("desktop-composer-input"));
                if (composer && composer->isVisible() && composer->isEnabled())
                    composer->setFocus(Qt::OtherFocusReason);
            });
    // Gives the slots their first sizes; with no state yet, currentGeometry falls back to its
    // defaults.
    relayout();
}

ToviraShellScreen::~ToviraShellScreen()
{
    // Drops the connections and the sidebar while the members and child widgets that the refreshes
    // use still exist; QWidget's own destructor deletes the children later.
    setState(nullptr);
}

void ToviraShellScreen::setState(ToviraShellScreenState *state)
{
    // The screen is the receiver and lives on, so an old state that still exists would otherwise
    // keep triggering redraws. The stored handles also work when that state is already gone.
    for (const QMetaObject::Connection &connection : m_stateConnections)
        disconnect(connection);
    m_stateConnections.clear();
    // The sidebar is rebuilt for each state, since it is constructed with that state's preferences
    // and clock. Deleting it also takes it out of whichever parent holds it, the row or the
    // drawer.
    delete m_sidebar;
    m_sidebar = nullptr;
    m_state = state;
    if (state) {
        // Each callback tests m_state when it is called: it is a QPointer and turns null if the
        // state is deleted before the sidebar.
        ShellSidebar::Actions actions;
        actions.createProject = [this] {
            if (m_state)
                startShellAction(m_state->createConversationProject());
        };
        actions.newSession = [this] {
            if (m_state)
                startShellAction(m_state->createLooseSession());
        };
        actions.newSessionInProject = [this](const PushSession &session) {
            if (m_state)
                startShellAction(m_state->createSessionInProject(session));
        };
        actions.sessionSettings = [this](const PushSession &session) {
            if (m_state)
                startShellAction(m_state->showSessionSettings(session));
        };
        actions.projectSettings = [this](const PushSession &session) {
            if (m_state)
                startShellAction(m_state->showProjectSettings(session));
        };
        actions.selectSession = [this](const PushSession &session) {
            // Closed first, so the drawer no longer covers the session that is about to be shown.
            if (m_drawerOpen)
                closeDrawer();
            if (m_state)
                m_state->selectSession(session);
        };
        actions.toggleArchived = [this] {
            if (m_state)
                m_state->toggleArchivedSessions();
        };
        m_sidebar = new ShellSidebar(m_l10n, state->services().preferences(), state->services().clock(),
                                     std::move(actions), m_sidebarHolder);
        m_sidebarHolder->layout()->addWidget(m_sidebar);
        // Sessions, working marks and drafts all feed the sidebar's rows, and the title bar shows
        // the selected session, so both are redrawn together.
        auto redraw = [this] {
            refreshSidebar();
            refreshTitleBar();
        };
        m_stateConnections.push_back(connect(&state->workspace(), &ToviraShellWorkspace::changed, this, redraw));
        m_stateConnections.push_back(connect(&state->workingSets(), &ToviraShellWorkingSets::changed, this, redraw));
        // The sidebar's inputs take nothing from the layout object, so its rows need no refresh
        // here.
        m_stateConnections.push_back(connect(&state->layout(), &ToviraShellLayout::changed, this, [this] {
            relayout();
            refreshTitleBar();
        }));
        m_stateConnections.push_back(connect(state, &ToviraShellScreenState::draftMarkersChanged, this, redraw));
        // A provider supplies the title bar's computer control run and nothing in the sidebar.
        m_stateConnections.push_back(
            connect(state, &ToviraShellScreenState::selectedProviderChanged, this, [this] { refreshTitleBar(); }));
    }
    // The connections report later changes only, so what the state already holds is drawn now.
    // With a null state this clears the title bar back to its default.
    refreshSidebar();
    relayout();
    refreshTitleBar();
}

void ToviraShellScreen::setCentreWidget(QWidget *widget)
{
    // Setting the current widget again must stop here, or the code below would delete the very
    // widget it was asked to show.
    if (!widget || widget == m_centre)
        return;
    widget->setParent(m_body);
    // Replacing keeps the position in the row, between the sidebar and the file panel; the old
    // widget must still be in the layout for this, so it is deleted afterwards.
    m_row->replaceWidget(m_centre, widget);
    delete m_centre;
    m_centre = widget;
    relayout();
}

void ToviraShellScreen::setFilePanelWidget(QWidget *widget)
{
    if (!widget || widget == m_filePanel)
        return;
    widget->setParent(m_body);
    m_row->replaceWidget(m_filePanel, widget);
    delete m_filePanel;
    m_filePanel = widget;
    // The new widget has no fixed width yet; relayout sets that and shows or hides it as the
    // geometry demands.
    relayout();
}

ToviraShellGeometry ToviraShellScreen::currentGeometry() const
{
    // Without a state the sidebar counts as visible, while the file panel is hidden and no session
    // is selected.
    const bool sidebarVisible = m_state ? m_state->layout().sidebarVisible() : true;
    const bool filePanelVisible = m_state && m_state->layout().filePanelVisible();
    const bool selected = m_state && !m_state->workspace().selectedSessionId().isEmpty();
    return ToviraShellGeometry::forWidth(width(), sidebarVisible, filePanelVisible, selected);
}

void ToviraShellScreen::relayout()
{
    const ToviraShellGeometry geometry = currentGeometry();
    // The drawer belongs to narrow windows. closeDrawer calls relayout again, but it clears
    // m_drawerOpen first, so the nested call does not come back here; the geometry stays valid
    // because it does not depend on the drawer.
    if (!geometry.narrow && m_drawerOpen)
        closeDrawer();
    // Brings the sidebar home after the drawer has closed. Changing a widget's parent hides it,
    // hence the show.
    if (m_sidebar && !m_drawerOpen && m_sidebar->parentWidget() != m_sidebarHolder) {
        m_sidebar->setParent(m_sidebarHolder);
        m_sidebarHolder->layout()->addWidget(m_sidebar);
        m_sidebar->show();
    }
    m_sidebarHolder->setVisible(geometry.sidebarInRow);
    m_sidebarHolder->setFixedWidth(geometry.sidebarWidth);
    m_filePanel->setVisible(geometry.filePanelShown);
    m_filePanel->setFixedWidth(geometry.filePanelWidth);
    if (m_drawerOpen) {
        // Everything below the title bar: with a bar 40 high in a screen of 600 by 800, the scrim
        // gets 600 by 760 starting at y = 40, and the drawer the left part of that at its own
        // width.
        const QRect below(0, m_titleBar->height(), width(), height() - m_titleBar->height());
        m_scrim->setGeometry(below);
        m_drawer->setGeometry(QRect(below.topLeft(), QSize(geometry.drawerWidth, below.height())));
    }
}

void ToviraShellScreen::openDrawer()
{
    // Without a state there is no sidebar to put into the drawer.
    if (!m_sidebar || m_drawerOpen)
        return;
    // Set before relayout, which would otherwise move the sidebar straight back to its holder and
    // leave the drawer unplaced. In a window that is not narrow, relayout closes the drawer again
    // at once.
    m_drawerOpen = true;
    m_sidebar->setParent(m_drawer);
    m_drawer->layout()->addWidget(m_sidebar);
    m_sidebar->show();
    m_scrim->show();
    // The order matters: the scrim rises above the body, then the drawer above the scrim, so
    // clicks in the drawer reach the sidebar.
    m_scrim->raise();
    m_drawer->show();
    m_drawer->raise();
    relayout();
}

void ToviraShellScreen::closeDrawer()
{
    if (!m_drawerOpen)
        return;
    // Cleared before relayout, which returns the sidebar to its holder only while the drawer
    // counts as closed.
    m_drawerOpen = false;
    m_drawer->hide();
    m_scrim->hide();
    relayout();
}

void ToviraShellScreen::toggleSidebar()
{
    // The state decides from the width, and true asks for the drawer. This only ever opens it:
    // with the drawer already open, openDrawer returns at once.
    if (m_state && m_state->toggleSidebar(width()))
        openDrawer();
}

void ToviraShellScreen::refreshSidebar()
{
    if (!m_sidebar || !m_state)
        return;
    // A full snapshot is built each time; setInputs applies it to the list in place, so callers
    // need not say what changed.
    ToviraSidebarInputs inputs;
    inputs.sessions = m_state->workspace().sessions();
    inputs.projects = m_state->workspace().projects();
    inputs.selectedSessionId = m_state->workspace().selectedSessionId();
    inputs.workingSessionIds = m_state->workingSets().working();
    inputs.draftSessionIds = m_state->draftSessionIds();
    inputs.showArchived = m_state->showArchived();
    m_sidebar->setInputs(inputs, m_state->workspace().loadingSessions());
}

void ToviraShellScreen::refreshTitleBar()
{
    DesktopTitleBar::Inputs inputs;
    const ToviraShellGeometry geometry = currentGeometry();
    // Tells whether the sidebar really stands in the row, which depends on the width, whereas
    // filePanelVisible below is the state's own setting, even when the geometry leaves the panel
    // out.
    inputs.sidebarVisible = geometry.sidebarInRow;
    if (m_state) {
        inputs.title = m_state->workspace().title();
        inputs.session = m_state->workspace().selectedSession();
        inputs.filePanelVisible = m_state->layout().filePanelVisible();
        if (inputs.session) {
            // A session may have no provider; the run then keeps its default while the action is
            // still offered.
            if (const MessageProvider *provider = m_state->provider(inputs.session->id))
                inputs.computerControlRun = provider->computerControlRun();
            inputs.hasComputerControlAction = true;
        }
    } else {
        inputs.title = QStringLiteral("Tovira");
    }
    m_titleBar->setInputs(inputs);
}

void ToviraShellScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayout();
    // The title bar's sidebar flag comes from the geometry, so a change of width can alter it
    // without any signal from the state.
    refreshTitleBar();
}

bool ToviraShellScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scrim && event->type() == QEvent::MouseButtonRelease) {
        closeDrawer();
        // The click is used up by closing the drawer and goes no further.
        return true;
    }
    // Hiding the window may leave the application active, so the application's state alone would
    // not tell. A show counts as resumed only when the application is active; otherwise
    // handleApplicationState reports it on activation. The window still receives both events.
    if (watched == m_watchedWindow && m_state) {
        if (event->type() == QEvent::Hide)
            m_state->didChangeAppLifecycleState(ShellLifecycle::hidden);
        else if (event->type() == QEvent::Show && qApp->applicationState() == Qt::ApplicationActive)
            m_state->didChangeAppLifecycleState(ShellLifecycle::resumed);
    }
    return QWidget::eventFilter(watched, event);
}

void ToviraShellScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    QWidget *top = window();
    // The top-level window is known once the screen is shown and may differ after a move to
    // another parent, so the filter follows it. A screen that is its own window is not watched.
    if (top != m_watchedWindow && top != this) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = top;
        m_watchedWindow->installEventFilter(this);
    }
}

void ToviraShellScreen::handleApplicationState(Qt::ApplicationState state)
{
    if (!m_state)
        return;
    // Every state but active, hidden and suspended included, is reported as inactive; the hidden
    // lifecycle comes from the window's Hide event in eventFilter.
    m_state->didChangeAppLifecycleState(state == Qt::ApplicationActive ? ShellLifecycle::resumed
                                                                       : ShellLifecycle::inactive);
}
