// The main screen's sidebar with 2,000 sessions: the first paint (built from
// the state's lists, laid out and drawn) and a scroll from top to bottom
// drawn page by page, next to a bare QListView showing the same titles.
//
//   shell_sidebar_bench [sessions]
//
// Run it with QT_QPA_PLATFORM=offscreen or on a display.

#include "core/clock.h"
#include "core/preference_store.h"
#include "l10n/tovira_localizations_context.h"
#include "screens/shell/shell_sidebar.h"
#include "theme/tovira_desktop_theme.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QStringListModel>
#include <QtCore/QTimeZone>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QScrollBar>

#include <cstdio>

namespace {

QList<PushSession> benchSidebarSessions(int count)
{
    QList<PushSession> sessions;
    sessions.reserve(count);
    for (int i = 0; i < count; ++i) {
        PushSession session;
        session.id = QStringLiteral("s%1").arg(i);
        session.name = QStringLiteral("Session %1").arg(i);
        session.lastActive = QDateTime::fromSecsSinceEpoch(1767225600LL + 3600LL * (count - i), QTimeZone::utc())
                                 .toString(Qt::ISODate);
        session.unreadCount = i % 11 == 0 ? i : 0;
        if (i % 3 == 0)
            session.conversationProjectId = QStringLiteral("p%1").arg(i % 40);
        else if (i % 3 == 1)
            session.bindingProjectPath = QStringLiteral("/home/me/folder%1").arg(i % 25);
        sessions.push_back(session);
    }
    return sessions;
}

// Scrolls a scroll bar from top to bottom a page at a time, drawing each.
double benchScrollThrough(QWidget *view, QScrollBar *bar)
{
    QElapsedTimer timer;
    timer.start();
    QPixmap canvas(view->size());
    for (int value = 0; value <= bar->maximum(); value += std::max(1, bar->pageStep())) {
        bar->setValue(value);
        view->render(&canvas);
    }
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    ToviraDesktopTheme::light().apply(application);
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const QList<PushSession> sessions = benchSidebarSessions(count);

    ToviraLocalizationsContext l10n;
    MemoryPreferenceStore preferences;
    ToviraSidebarInputs inputs;
    inputs.sessions = sessions;
    inputs.selectedSessionId = QStringLiteral("s0");

    QElapsedTimer timer;
    timer.start();
    ShellSidebar sidebar(l10n, preferences, Clock::system(), {});
    sidebar.resize(248, 700);
    sidebar.setInputs(inputs, false);
    sidebar.show();
    QPixmap first(sidebar.size());
    sidebar.render(&first);
    const double sidebarFirst = timer.nsecsElapsed() / 1e6;
    ShellSidebarList *list = sidebar.list();
    const double sidebarScroll = benchScrollThrough(list, list->verticalScrollBar());

    timer.restart();
    QStringList titles;
    titles.reserve(sessions.size());
    for (const PushSession &session : sessions)
        titles << session.title();
    QStringListModel model(titles);
    QListView bareList;
    bareList.setModel(&model);
    bareList.resize(248, 700);
    bareList.show();
    QPixmap bare(bareList.size());
    bareList.render(&bare);
    const double listFirst = timer.nsecsElapsed() / 1e6;
    const double listScroll = benchScrollThrough(&bareList, bareList.verticalScrollBar());

    std::printf("sessions: %d\n", count);
    std::printf("first paint: sidebar %.1f ms, bare QListView %.1f ms (%.1fx)\n", sidebarFirst, listFirst,
                sidebarFirst / std::max(0.001, listFirst));
    std::printf("scroll top to bottom: sidebar %.1f ms, bare QListView %.1f ms (%.1fx)\n", sidebarScroll, listScroll,
                sidebarScroll / std::max(0.001, listScroll));
    return 0;
}
