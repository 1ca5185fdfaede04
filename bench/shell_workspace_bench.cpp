// The main screen's state with a workspace of 2,000 sessions: 1,000 sync
// notices, each after one session got a new message and moved to the top,
// applied by the state (the reload, the diff, the selection, the working
// marks, the release of sessions gone), next to a bare copy of the same
// rows sorted by last activity.
//
//   shell_workspace_bench [sessions] [notices]

#include "bench_timer.h"

#include "providers/shell/tovira_shell_screen_state.h"
#include "services/account_sync/account_session_sync_source.h"

#include "support/fake_shell_services.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

QString benchWorkspaceTime(qint64 hour)
{
    return QDateTime::fromSecsSinceEpoch(1767225600LL + 3600LL * hour, QTimeZone::utc()).toString(Qt::ISODate);
}

QList<PushSession> benchWorkspaceSessions(int count)
{
    QList<PushSession> sessions;
    sessions.reserve(count);
    for (int i = 0; i < count; ++i) {
        PushSession session;
        session.id = QStringLiteral("s%1").arg(i);
        session.name = QStringLiteral("Session %1").arg(i);
        session.lastActive = benchWorkspaceTime(count - i);
        session.lastMessage = QStringLiteral("The last words of session %1").arg(i);
        session.latestIncomingSeq = 10;
        session.readThroughSeq = i % 11 == 0 ? 9 : 10;
        session.unreadCount = i % 11 == 0 ? 1 : 0;
        if (i % 3 == 0) {
            session.conversationProjectId = QStringLiteral("p%1").arg(i % 40);
            session.conversationProjectName = QStringLiteral("Project %1").arg(i % 40);
        } else if (i % 3 == 1) {
            session.bindingType = QStringLiteral("local_project");
            session.bindingProjectPath = QStringLiteral("/home/me/folder%1").arg(i % 25);
        }
        sessions.push_back(session);
    }
    return sessions;
}

// What the account database gives after a new message in the session at
// `index`: every row read anew (a copy), that one newest and on top.
QList<PushSession> benchWorkspaceAfterMessage(const QList<PushSession> &rows, qsizetype index, qint64 hour)
{
    QList<PushSession> next = rows;
    PushSession moved = next.takeAt(index);
    moved.lastActive = benchWorkspaceTime(hour);
    moved.lastMessage = QStringLiteral("New words at %1").arg(hour);
    moved.latestIncomingSeq += 1;
    moved.unreadCount += 1;
    next.prepend(moved);
    return next;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int notices = argc > 2 ? std::atoi(argv[2]) : 1000;

    FakeShellServices services;
    services.withUpdates = false;
    services.stored = benchWorkspaceSessions(count);
    ToviraShellScreenState state(services);
    state.initState();
    while (state.isWorkspaceLoadRunning() || state.workspace().sessions().size() != count)
        QCoreApplication::processEvents();
    // The user looks at a session in the middle of the list.
    state.selectSession(state.workspace().sessions().at(count / 2));
    QCoreApplication::processEvents();

    qint64 hour = count + 1;
    // Each round applies every notice once; the fastest round counts.
    double oursBest = 1e300;
    double bareBest = 1e300;
    for (int round = 0; round < 5; ++round) {
        double ours = 0;
        for (int i = 0; i < notices; ++i) {
            // Sessions from the bottom half get the new messages.
            const qsizetype index = count / 2 + (i * 7919) % (count / 2);
            services.stored = benchWorkspaceAfterMessage(services.stored, index, ++hour);
            const QString id = services.stored.first().id;
            const double start = threadMicroseconds();
            services.changes.publish(AccountSyncNotice(QSet<QString>{id}));
            while (state.isWorkspaceLoadRunning())
                QCoreApplication::processEvents();
            ours += threadMicroseconds() - start;
            if (state.workspace().sessions().first().id != id) {
                std::fprintf(stderr, "the notice was not applied\n");
                return 1;
            }
        }
        oursBest = std::min(oursBest, ours / notices);

        const QList<PushSession> rows = services.stored;
        const double start = threadMicroseconds();
        for (int i = 0; i < notices; ++i) {
            QList<PushSession> copy = rows;
            copy.detach();
            std::stable_sort(copy.begin(), copy.end(), [](const PushSession &a, const PushSession &b) {
                return a.lastActive > b.lastActive;
            });
            keep(copy.constData());
        }
        bareBest = std::min(bareBest, (threadMicroseconds() - start) / notices);
    }

    std::printf("sessions: %d, notices: %d\n", count, notices);
    printFigures("state: one notice applied", "bare copy and sort", Figures{oursBest, bareBest});
    return 0;
}
