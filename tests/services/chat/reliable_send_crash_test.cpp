#include "services/chat/reliable_outbox_store.h"

#include "core/sha256.h"
#include "outbox_fixture.h"
#include "support/crash_point_run.h"
#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <gtest/gtest.h>

namespace {

const QString kUploadId = QStringLiteral("up-1");

// A child process that sends one file through its reliable sender to this
// process's fake cloud, each time in a folder of its own.
class ReliableSendCrashTest : public ::testing::Test {
protected:
    ReliableSendCrashTest()
    {
        cloud.on("POST", QStringLiteral("/api/files/resumable"),
                 FakeResponse::json(200, R"({"file_id":"f1","chunk_size":1048576,"missing_chunks":[0]})"));
        cloud.on("PUT", QStringLiteral("/api/files/f1/chunks/0"), FakeResponse::json(200, "{}"));
        cloud.on("POST", QStringLiteral("/api/files/f1/complete"),
                 FakeResponse::json(200, QByteArray(R"({"success":true,"file_id":"f1","sha256":")")
                                             + sha256Hex(kContent).toLatin1() + "\"}"));
    }

    // The store of the folder is opened as a process opens it when it
    // starts, and what it left is looked at.
    struct Folder : OutboxFixture {
        QString source = dir.write(QStringLiteral("source.bin"), kContent);
        QString stagedFolder() const { return QFileInfo(databasePath()).absolutePath() + QStringLiteral("/files"); }
    };

    CrashPointRun send(const Folder &folder, const CrashPointLimits &limits = {})
    {
        return runCrashPointChild({QStringLiteral("send-file"), folder.dir.path(), cloud.url(), kUploadId,
                                   folder.source},
                                  limits);
    }

    qsizetype completions() const { return cloud.requests("POST", QStringLiteral("/api/files/f1/complete")).size(); }

    // After a start-up, every staged file belongs to a row and every row's
    // staged file is there, whole.
    static void expectNothingOrphanedOrMissing(Folder &folder)
    {
        folder.makeStore()->open();
        QSet<QString> owned;
        for (const OutboxFixture::Row &row : folder.rows()) {
            if (row.stagedPath.isEmpty())
                continue;
            owned.insert(QFileInfo(row.stagedPath).fileName());
            EXPECT_EQ(QFileInfo(row.stagedPath).size(), row.byteSize) << row.stagedPath.toStdString();
        }
        const QStringList present = QDir(folder.stagedFolder()).entryList(QDir::Files | QDir::Hidden);
        EXPECT_EQ(QSet<QString>(present.cbegin(), present.cend()), owned);
    }

    static inline const QByteArray kContent = QByteArray(200'000, 'c');
    FakeCloud cloud;
};

} // namespace

TEST_F(ReliableSendCrashTest, AKillBeforeAnyFileOperationLosesNoQueuedFileAndOrphansNoCopy)
{
    qint64 total = 0;
    {
        Folder folder;
        const CrashPointRun clean = send(folder);
        ASSERT_TRUE(clean.printed(QStringLiteral("delivered")) && clean.operations) << clean.transcript();
        total = *clean.operations;
    }
    ASSERT_GT(total, 10);

    for (qint64 n = 1; n <= total; ++n) {
        SCOPED_TRACE(testing::Message() << "killed before file operation " << n << " of " << total);
        Folder folder;
        const qsizetype completedBefore = completions();
        const CrashPointRun killed = send(folder, {.crashAtOperation = n});
        EXPECT_FALSE(killed.failure()) << killed.transcript();
        expectNothingOrphanedOrMissing(folder);
        // A file the sender took is in the outbox or with the cloud.
        if (killed.printed(QStringLiteral("queued"))) {
            EXPECT_TRUE(folder.row(kUploadId) || completions() > completedBefore)
                << "lost after " << killed.transcript();
        }

        // Sent again, it goes out, and nothing is left behind.
        const CrashPointRun again = send(folder);
        EXPECT_TRUE(again.printed(QStringLiteral("delivered"))) << again.transcript();
        EXPECT_TRUE(folder.rows().isEmpty());
        EXPECT_TRUE(QDir(folder.stagedFolder()).entryList(QDir::Files | QDir::Hidden).isEmpty());
        if (testing::Test::HasFailure())
            return;
    }
}

TEST_F(ReliableSendCrashTest, ADiskThatFillsUpBeforeAFileIsQueuedIsReportedAsFull)
{
    // The outbox file is made first, then the copy, which alone writes as
    // many bytes as the file has: every limit below that falls before the
    // job is queued, into SQLite's writes or the copy's.
    constexpr int kLimits = 12;
    QSet<QString> reasons;
    for (int i = 0; i < kLimits; ++i) {
        const qint64 limit = kContent.size() * i / kLimits;
        SCOPED_TRACE(testing::Message() << "disk full after " << limit << " bytes");
        Folder folder;
        const CrashPointRun full = send(folder, {.diskFullAfterBytes = limit});
        const std::optional<QString> failure = full.failure();
        ASSERT_TRUE(failure) << full.transcript();
        EXPECT_FALSE(full.printed(QStringLiteral("queued")));
        for (const char *reason : {"database or disk is full", "No space left on device"}) {
            if (failure->contains(QLatin1String(reason)))
                reasons.insert(QString::fromLatin1(reason));
        }
        EXPECT_TRUE(failure->contains(QLatin1String("No space left on device"))
                    || failure->contains(QLatin1String("database or disk is full")))
            << failure->toStdString();
        expectNothingOrphanedOrMissing(folder);
    }
    EXPECT_TRUE(reasons.contains(QStringLiteral("No space left on device")));
}
