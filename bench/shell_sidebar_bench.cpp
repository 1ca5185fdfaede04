// The main screen's sidebar with 2,000 sessions: the first paint (built from
// the state's lists, laid out and drawn) and a scroll from top to bottom
// drawn page by page, next to a bare QListView showing the same titles.
//
//   shell_sidebar_bench [sessions]
//
// Run it with QT_QPA_PLATFORM=offscreen or on a display. Figures are this
// thread's CPU time, the fastest of rounds that take turns (bench_timer.h):
// the first round also pays for loading the fonts, a cost of the process
// (the program has drawn its window before the list fills), not of either
// list.

#include "bench_timer.h"

#include "core/clock.h"
#include "core/preference_store.h"
#include "l10n/tovira_localizations_context.h"
#include "screens/shell/shell_sidebar.h"
#include "theme/tovira_desktop_theme.h"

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

QStringList benchSidebarTitles(const QList<PushSession> &sessions)
{
    QStringList titles;
    titles.reserve(sessions.size());
    for (const PushSession &session : sessions)
        titles << session.title();
    return titles;
}

// Scrolls a scroll bar from top to bottom a page at a time, drawing each.
void benchScrollThrough(QWidget *view, QScrollBar *bar)
{
    QPixmap canvas(view->size());
    bar->setValue(0);
    for (int value = 0; value <= bar->maximum(); value += std::max(1, bar->pageStep())) {
        bar->setValue(value);
        view->render(&canvas);
    }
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

    // First paint: built from the state's lists, shown, laid out and drawn.
    const auto sidebarFirstPaint = [&] {
        ShellSidebar sidebar(l10n, preferences, Clock::system(), {});
        sidebar.resize(248, 700);
        sidebar.setInputs(inputs, false);
        sidebar.show();
        QPixmap first(sidebar.size());
        sidebar.render(&first);
    };
    const auto listFirstPaint = [&] {
        QStringListModel model(benchSidebarTitles(sessions));
        QListView list;
        list.setModel(&model);
        list.resize(248, 700);
        list.show();
        QPixmap bare(list.size());
        list.render(&bare);
    };
    const Figures first = compare(sidebarFirstPaint, listFirstPaint);

    ShellSidebar sidebar(l10n, preferences, Clock::system(), {});
    sidebar.resize(248, 700);
    sidebar.setInputs(inputs, false);
    sidebar.show();
    ShellSidebarList *sidebarList = sidebar.list();
    QStringListModel model(benchSidebarTitles(sessions));
    QListView bareList;
    bareList.setModel(&model);
    bareList.resize(248, 700);
    bareList.show();
    const Figures scroll = compare([&] { benchScrollThrough(sidebarList, sidebarList->verticalScrollBar()); },
                                   [&] { benchScrollThrough(&bareList, bareList.verticalScrollBar()); });

    std::printf("sessions: %d\n", count);
    std::printf("first paint: sidebar %.1f ms, bare QListView %.1f ms (%.1fx)\n", first.ours / 1e3,
                first.baseline / 1e3, first.ours / std::max(0.001, first.baseline));
    std::printf("scroll top to bottom: sidebar %.1f ms, bare QListView %.1f ms (%.1fx)\n", scroll.ours / 1e3,
                scroll.baseline / 1e3, scroll.ours / std::max(0.001, scroll.baseline));
    return 0;
}
