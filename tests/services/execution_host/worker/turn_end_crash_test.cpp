#include "core/secure_random.h"
#include "core/sqlite_database.h"
#include "core/text.h"
#include "devcloud/fake_cloud.h"
#include "devcloud/fake_web_socket_endpoint.h"

#include "support/event_loop.h"
#include "support/reply_turn_child_program.h"
#include "support/temp_dir.h"

#include <QtCore/QProcess>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Where a desktop dies after its turn ended: as the turn hands its end to
// the host, while the host delivers the agent's files (the end is stored
// before them, the finalization is not queued yet), while it posts the
// turn's finalization.
enum class KillPoint { atTheTurnsEnd, whileItsFilesGoOut, whileItsFinalizationIsPosted };

constexpr KillPoint kKillPoints[] = {KillPoint::atTheTurnsEnd, KillPoint::whileItsFilesGoOut,
                                     KillPoint::whileItsFinalizationIsPosted};

// One run of the desktop (support/reply_turn_child) and what it said.
class TurnChild {
public:
    explicit TurnChild(const QStringList &arguments)
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        m_process.start(replyTurnChildProgram(), arguments);
        EXPECT_TRUE(m_process.waitForStarted(10000)) << m_process.errorString().toStdString();
    }
    ~TurnChild() { kill(); }

    bool said(const QString &line) const { return m_lines.contains(line); }

    // SIGKILL: nothing of the desktop runs after it.
    void kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        EXPECT_TRUE(m_process.waitForFinished(10000));
        readLines();
    }

private:
    void readLines()
    {
        m_buffer += m_process.readAllStandardOutput();
        for (qsizetype end; (end = m_buffer.indexOf('\n')) >= 0; m_buffer.remove(0, end + 1)) {
            const QString line = QString::fromUtf8(m_buffer.left(end));
            EXPECT_FALSE(line.startsWith(QStringLiteral("error"))) << line.toStdString();
            m_lines.append(line);
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    QStringList m_lines;
};

class TurnEndCrashTest : public ::testing::TestWithParam<const char *> {
protected:
    TurnEndCrashTest()
    {
        cloud.on("POST", QStringLiteral("/api/workers/register"), FakeResponse::json(200, R"({"ok":true})"));
        cloud.on("POST", QStringLiteral("/api/workers/kernel-catalogs"), FakeResponse::json(200, R"({"ok":true})"));
        cloud.onDeferred("POST", QStringLiteral("/api/v1/local-worker/commands/*/finalize"),
                         [this](const FakeRequest &request, FakeResponder responder) {
                             const QString commandId = QString::fromUtf8(request.path.split('/').value(5));
                             const QString lease = json::text(request.json(), "lease_token");
                             if (commandId == holdFinalizationsOf) {
                                 held.append({commandId, responder});
                                 return;
                             }
                             responder.respond(FakeResponse::json(200, R"({"ok":true})"));
                             committed.append(commandId + u' ' + lease);
                         });
    }

    QStringList arguments() const
    {
        return {cloud.url(), dir.filePath(QStringLiteral("agent_events.db")), dir.filePath(QStringLiteral("turns")),
                dir.path(), key, QString::fromLatin1(GetParam())};
    }

    // Waits for the desktop's worker link (the link-th of the endpoint) and
    // sends it the reply command.
    void sendReply(int link, const QString &commandId, const QString &lease)
    {
        ASSERT_TRUE(waitUntil([&] { return endpoint.connectionCount() > link; }, 30s));
        ASSERT_TRUE(endpoint.waitForReceived(link, 1, 30s));
        const std::string text = "hello turn-cmd:" + commandId.toStdString() + ";";
        endpoint.sendJson(link, Json{{"type", "worker_command"},
                                     {"data",
                                      {{"id", commandId.toStdString()},
                                       {"session_id", "s1"},
                                       {"command", "reply"},
                                       {"lease_token", lease.toStdString()},
                                       {"kernel_type", GetParam()},
                                       {"execution_assignment_generation", 1},
                                       {"params",
                                        {{"turn_id", "t-" + commandId.toStdString()},
                                         {"text", text},
                                         {"model_id", "m1"}}}}}});
    }

    void releaseFiles(bool release) const
    {
        if (release)
            dir.write(QStringLiteral("release"), "");
        else
            QFile::remove(dir.filePath(QStringLiteral("release")));
    }

    // Whether the store file holds the turn's end or its finalization.
    bool endIsStored(const QString &commandId) const
    {
        SqliteDatabase db(dir.filePath(QStringLiteral("agent_events.db")));
        SqliteStatement found = db.prepare("SELECT COUNT(*) FROM durable_agent_events WHERE event_id IN (?, ?)");
        found.bind(1, QStringLiteral("turn_end_") + commandId);
        found.bind(2, QStringLiteral("finalize_") + commandId);
        return found.step() && found.columnInt64(0) > 0;
    }

    int turnsOf(const QString &commandId) const
    {
        return int(dir.read(QStringLiteral("turns")).split('\n').count(commandId.toUtf8()));
    }

    TempDir dir;
    FakeCloud cloud;
    FakeWebSocketEndpoint endpoint{cloud, "/ws/worker"};
    const QString key = QString::fromLatin1(base64UrlEncode(secureRandomBytes(32)));
    // The command whose finalizations the cloud holds unanswered; those of
    // earlier commands that a killed run left queued are answered at once.
    QString holdFinalizationsOf;
    QList<std::pair<QString, FakeResponder>> held;
    QStringList committed;
};

} // namespace

TEST_P(TurnEndCrashTest, ADesktopKilledAfterATurnEndedReplaysItsResultInsteadOfRunningItAgain)
{
    dir.write(QStringLiteral("turns"), "");
    for (int run = 0; run < 12; ++run) {
        const KillPoint point = kKillPoints[run % 3];
        const QString commandId = QStringLiteral("c%1").arg(run);
        SCOPED_TRACE("run " + std::to_string(run));

        holdFinalizationsOf = point == KillPoint::whileItsFinalizationIsPosted ? commandId : QString();
        releaseFiles(point != KillPoint::whileItsFilesGoOut);
        {
            const int link = endpoint.connectionCount();
            TurnChild first(arguments());
            sendReply(link, commandId, commandId + QStringLiteral("-lease-1"));
            switch (point) {
            case KillPoint::atTheTurnsEnd:
                ASSERT_TRUE(waitUntil([&] { return first.said(QStringLiteral("ended ") + commandId); }, 30s));
                break;
            case KillPoint::whileItsFilesGoOut:
                ASSERT_TRUE(waitUntil([&] { return first.said(QStringLiteral("outbox s1")); }, 30s));
                break;
            case KillPoint::whileItsFinalizationIsPosted:
                ASSERT_TRUE(waitUntil([&] { return !held.isEmpty() && held.last().first == commandId; }, 30s))
                    << "held: " << [&] {
                           QStringList ids;
                           for (const auto &entry : held)
                               ids.append(entry.first);
                           return ids.join(u' ').toStdString();
                       }() << " committed: " << committed.join(u',').toStdString();
                break;
            }
            first.kill();
        }
        const bool stored = endIsStored(commandId);
        // Past the turn's end, its end is on disk before its files or its
        // finalization go out.
        if (point != KillPoint::atTheTurnsEnd) {
            EXPECT_TRUE(stored);
        }

        // The cloud dispatches the command again, under a new lease.
        holdFinalizationsOf.clear();
        releaseFiles(true);
        const QString lease = commandId + QStringLiteral("-lease-2");
        {
            const int link = endpoint.connectionCount();
            const qsizetype before = committed.size();
            TurnChild second(arguments());
            sendReply(link, commandId, lease);
            // Its result reaches the cloud: replayed under the new lease, or
            // queued at the start under the old one when the turn's end was
            // stored before its finalization.
            ASSERT_TRUE(waitUntil(
                [&] {
                    return std::any_of(committed.begin() + before, committed.end(),
                                       [&](const QString &entry) { return entry.startsWith(commandId + u' '); });
                },
                30s));
        }
        // A turn whose end was stored never runs a second time; one killed
        // as it handed its end over, before the end reached the disk, may.
        if (point == KillPoint::atTheTurnsEnd) {
            EXPECT_EQ(turnsOf(commandId), stored ? 1 : 2) << "stored: " << stored;
        } else {
            EXPECT_EQ(turnsOf(commandId), 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, TurnEndCrashTest, ::testing::Values("codex", "kelvra", "claude_code"),
                         [](const auto &info) { return std::string(info.param); });
