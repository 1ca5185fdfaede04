/*
 * Kills a worker process again and again while it queues and delivers turn receipts, then checks
 * that no accepted receipt was lost. QueueChild starts the child program and reads its standard
 * output, adding each finalization the child reports as enqueued to a map the test owns. That map
 * outlives the children: it picks the next numbers to enqueue and is later compared with what the
 * fixture's cloud received. The runs share one database file and one key, so each child takes up
 * what the killed one left. The drain must exit before the final checks on deliveries and on the
 * file.
 */
#include "core/secure_random.h"
#include "core/sqlite_database.h"
#include "core/text.h"

#include "support/agent_event_fixture.h"
#include "support/event_loop.h"

#include <QtCore/QMap>
#include <QtCore/QProcess>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <random>

namespace {

// Each round goes on from the file the former kill left, so damage from one kill would show up in
// later rounds or in the final checks.
constexpr int kKills = 50;
// Finalizations each child enqueues per worker before it only delivers.
constexpr int kPerRun = 6;

// One child worker (tests/support/agent_event_queue_child) and what it has
// said: the finalizations whose enqueue returned, by worker.
class QueueChild {
public:
    // The map is held by reference and must outlive the child; it collects acknowledgements across
    // all runs, while the line list and the count start anew with each child.
    QueueChild(const QStringList &arguments, QMap<QString, QList<qint64>> &acknowledged)
        : m_acknowledged(acknowledged)
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readLines(); });
        m_process.start(QStringLiteral(TOVIRA_AGENT_EVENT_QUEUE_CHILD), arguments);
        EXPECT_TRUE(m_process.waitForStarted(10000)) << m_process.errorString().toStdString();
    }
    ~QueueChild()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    int enqueued() const { return m_enqueued; }
    bool said(const QString &line) const { return m_lines.contains(line); }
    QProcess &process() { return m_process; }

    // SIGKILL: nothing of the child runs after it.
    void kill()
    {
        m_process.kill();
        EXPECT_TRUE(m_process.waitForFinished(10000));
        // Lines it flushed before it died still count.
        readLines();
    }

private:
    void readLines()
    {
        // A read can end in the middle of a line. The rest stays in the buffer until its newline
        // arrives, so half a number is never parsed.
        m_buffer += m_process.readAllStandardOutput();
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_buffer.left(end));
            m_buffer.remove(0, end + 1);
            m_lines.append(line);
            const QStringList parts = line.split(QLatin1Char(' '));
            // For example "enqueued w1 7" appends 7 to the list of w1 and raises this child's
            // count by one.
            if (parts.size() == 3 && parts[0] == QStringLiteral("enqueued")) {
                m_acknowledged[parts[1]].append(parts[2].toLongLong());
                ++m_enqueued;
            }
            EXPECT_FALSE(line.startsWith(QStringLiteral("error"))) << line.toStdString();
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    QStringList m_lines;
    QMap<QString, QList<qint64>> &m_acknowledged;
    int m_enqueued = 0;
};

// One past the highest acknowledged number, or 0 when there is none: 0, 1, 2 gives 3. A number
// whose enqueue was stored but not yet reported at the kill is handed out again.
qint64 nextOf(const QList<qint64> &acknowledged)
{
    return acknowledged.isEmpty() ? 0 : *std::max_element(acknowledged.begin(), acknowledged.end()) + 1;
}

} // namespace

TEST(DurableAgentEventCrashTest, AcceptedReceiptsReachTheCloudInOrderWhateverMomentTheWorkerDies)
{
    WorkerReceiptFixture fixture;
    const QString store = fixture.databasePath();
    // Made once, because every later child gets the same store and has to work with the rows
    // earlier ones wrote.
    const QString key = QString::fromLatin1(base64UrlEncode(secureRandomBytes(32)));
    // The fixed seed repeats the scripted answers and the choice of kill points; the exact timing
    // of the processes still varies.
    const unsigned seed = 20240611;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    // Some answers are refusals the queue must retry.
    QList<FakeResponse> answers;
    for (int i = 0; i < 400; ++i) {
        answers.append(random() % 10 == 0 ? FakeResponse::json(503, "busy") : FakeResponse::json(200, R"({"ok":true})"));
    }
    fixture.scriptFinalize(answers);

    QMap<QString, QList<qint64>> acknowledged;
    for (int run = 0; run < kKills; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const QStringList arguments{store,
                                    fixture.cloud.url(),
                                    key,
                                    QStringLiteral("enqueue"),
                                    QString::number(nextOf(acknowledged.value(QStringLiteral("w1")))),
                                    QString::number(nextOf(acknowledged.value(QStringLiteral("w2")))),
                                    QString::number(kPerRun)};
        QueueChild child(arguments, acknowledged);
        // The moment of death: after some enqueues returned, or after some
        // receipts reached the cloud, or at once while the child starts up.
        const int posts = int(fixture.posted().size());
        // Two workers with six enqueues each make 12, so a target of 0 to 11 lies within reach.
        // Both targets are drawn in every run, whichever case is chosen.
        const int afterEnqueues = int(random() % 12);
        const int afterPosts = 1 + int(random() % 4);
        switch (random() % 3) {
        case 0:
            waitUntil([&] { return child.enqueued() >= afterEnqueues; }, 5s);
            break;
        case 1:
            // The posts of all runs add up in the fixture, so the target is relative: with 17
            // before and a draw of 3 it waits for 20. A timeout is no failure here, the child is
            // just killed then.
            waitUntil([&] { return fixture.posted().size() >= posts + afterPosts; }, 5s);
            break;
        default:
            break;
        }
        child.kill();
    }

    // A last worker that is left alone delivers whatever is still queued.
    QueueChild drain({store, fixture.cloud.url(), key, QStringLiteral("drain")}, acknowledged);
    ASSERT_TRUE(waitUntil([&] { return drain.process().state() == QProcess::NotRunning; }, 60s));
    EXPECT_TRUE(drain.said(QStringLiteral("idle")));
    EXPECT_EQ(drain.process().exitCode(), 0);

    int acknowledgedCount = 0;
    for (const QString &worker : {QStringLiteral("w1"), QStringLiteral("w2")}) {
        SCOPED_TRACE(worker.toStdString());
        QList<qint64> order;
        QMap<qint64, Json> bodies;
        for (const PostedReceipt &receipt : fixture.posted()) {
            if (receipt.workerId != worker)
                continue;
            // The number is what follows the first dash of the command id, so an id ending in "-7"
            // gives 7.
            const qint64 n = receipt.commandId.section(QLatin1Char('-'), 1).toLongLong();
            order.append(n);
            // Every delivery of one receipt carries the same payload.
            if (bodies.contains(n)) {
                EXPECT_EQ(receipt.body, bodies[n]) << n;
            }
            bodies.insert(n, receipt.body);
        }
        // In queue order: once a receipt was posted, no earlier one follows.
        for (qsizetype i = 1; i < order.size(); ++i)
            EXPECT_GE(order[i], order[i - 1]) << "position " << i;
        // Checked in this direction only: a receipt may be posted without being acknowledged, when
        // the kill came between storing it and printing the line.
        for (const qint64 n : acknowledged.value(worker)) {
            EXPECT_TRUE(bodies.contains(n)) << "accepted receipt " << n << " never reached the cloud";
            ++acknowledgedCount;
        }
    }
    // Without one acknowledged receipt the loops above would pass without having checked anything.
    EXPECT_GT(acknowledgedCount, 0);

    SqliteDatabase db(store);
    SqliteStatement check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.columnText(0), QStringLiteral("ok"));
    // A delivered receipt leaves the table, so nothing may remain after the drain, not even a
    // permanent failure.
    EXPECT_TRUE(fixture.rows().isEmpty());
}
