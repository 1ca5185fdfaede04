/*
 * Covers the page that lists safe-delete operations and puts their files back. RecordsPage
 * supplies two operations and a prompt; load() fills the list, and restore() asks for confirmation
 * before it calls the services. restoringId() names the operation in progress and blocks a second
 * one until it is cleared. Static helpers turn a record into its title and subtitle.
 */
#include "core/errors.h"
#include "providers/settings/safe_delete_records_screen_state.h"
#include "support/event_loop.h"
#include "support/fake_settings_page_services.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace safe_delete_state_tests {

// Builds a record from pairs of original path and size in bytes. The creation time is fixed, so
// the row texts do not depend on when the test runs.
SafeDeleteOperationRecord deleteOperation(const char *id, QList<std::pair<const char *, qint64>> targets,
                                          const char *reason = "")
{
    SafeDeleteOperationRecord record;
    record.operationId = QString::fromUtf8(id);
    record.createdAt = DateTime::fromMillisecondsSinceEpoch(1767261600000LL, true);
    record.reason = QString::fromUtf8(reason);
    for (const auto &[path, size] : targets)
        record.targets.append({QString::fromUtf8(path), QStringLiteral("/trash/") + QString::fromUtf8(path), size});
    return record;
}

struct RecordsPage {
    FakeSettingsPageServices services;
    FakeSettingsPrompts prompts;
    SafeDeleteRecordsScreenState state{services, prompts};

    // The hook captures this, so the page object must stay where it was built. It marks the
    // matching operation as restored in the services' own list, as a real restore would leave it.
    RecordsPage()
    {
        services.operations = {deleteOperation("op-2", {{"/w/a.txt", 600}, {"/w/b.txt", 900}}),
                               deleteOperation("op-1", {{"/w/old", 10}}, "AI 清理构建产物")};
        services.onRestore = [this](const SafeDeleteOperationRecord &record) {
            for (SafeDeleteOperationRecord &each : services.operations) {
                if (each.operationId == record.operationId)
                    each.restored = true;
            }
        };
    }
};

TEST(SafeDeleteRecordsScreenState, RowTextsForBlankAndGivenReasons)
{
    // A reason of spaces counts as none, so the title falls back to the counted text, with 3
    // passed as an argument for {count}. A real reason, such as tidy below, is used as the title
    // itself.
    const SafeDeleteOperationRecord blank = deleteOperation("x", {{"/a", 1}, {"/b", 1}, {"/c", 1}}, "  ");
    const SettingsText title = SafeDeleteRecordsScreenState::recordTitle(blank);
    EXPECT_EQ(title.key, QStringLiteral("{count} 个文件操作"));
    ASSERT_EQ(title.args.size(), 1);
    EXPECT_EQ(title.args[0].second.toInt(), 3);
    EXPECT_EQ(SafeDeleteRecordsScreenState::recordTitle(deleteOperation("y", {}, "tidy")).key, QStringLiteral("tidy"));
    const QString subtitle =
        SafeDeleteRecordsScreenState::recordSubtitle(deleteOperation("z", {{"/a", 600}, {"/b", 900}}));
    // The sizes are added up: 600 + 900 = 1500 bytes, and 1500 / 1024 is about 1.46, shown as 1.5
    // KB.
    EXPECT_TRUE(subtitle.endsWith(QStringLiteral(" · 1.5 KB"))) << subtitle.toStdString();
    // Only the length of the date part is compared, so the result does not depend on the time zone
    // of the machine.
    EXPECT_EQ(subtitle.size(), QStringLiteral("yyyy-MM-dd HH:mm · 1.5 KB").size());
}

TEST(SafeDeleteRecordsScreenState, RestoreConfirmsWithTheCountAndTheOriginalPaths)
{
    RecordsPage page;
    waitForTask(page.state.load());
    ASSERT_EQ(page.state.records().size(), 2);
    waitForTask(page.state.restore(page.state.records()[0]));
    ASSERT_EQ(page.prompts.confirmations.size(), 1);
    const FakeSettingsPrompts::Confirmation &asked = page.prompts.confirmations[0];
    EXPECT_EQ(asked.title, QStringLiteral("恢复这些文件？"));
    EXPECT_EQ(asked.text, QStringLiteral("将 {count} 个项目恢复到删除前的位置。已存在的同名路径不会被覆盖。"));
    // The count is the number of targets in the operation, here the two files of op-2.
    EXPECT_EQ(asked.args[0].second.toInt(), 2);
    EXPECT_EQ(asked.details, (QStringList{QStringLiteral("/w/a.txt"), QStringLiteral("/w/b.txt")}));
    EXPECT_EQ(asked.confirmLabel, QStringLiteral("恢复"));
    EXPECT_TRUE(page.state.records()[0].restored);
    EXPECT_EQ(page.state.restoringId(), QString());

    // A restored record offers nothing more.
    waitForTask(page.state.restore(page.state.records()[0]));
    // Still one confirmation: the second call ended before asking.
    EXPECT_EQ(page.prompts.confirmations.size(), 1);
}

TEST(SafeDeleteRecordsScreenState, CancelRestoresNothing)
{
    RecordsPage page;
    waitForTask(page.state.load());
    page.prompts.confirmAnswer = false;
    waitForTask(page.state.restore(page.state.records()[1]));
    // The confirmation comes before the service call, so a refusal means that nothing was
    // requested.
    EXPECT_EQ(page.services.count(QStringLiteral("restoreSafeDelete")), 0);
}

TEST(SafeDeleteRecordsScreenState, OneRestoreAtATimeAndFailuresShow)
{
    RecordsPage page;
    waitForTask(page.state.load());
    Completer<void> gate;
    // Gate and failure are set together: the gate keeps the restore pending while the second call
    // is tried, and once it opens the restore fails.
    page.services.gates.insert(QStringLiteral("restoreSafeDelete"), gate);
    page.services.failures.insert(QStringLiteral("restoreSafeDelete"),
                                  std::make_exception_ptr(AppError(QStringLiteral("path is outside the recycle area"))));
    auto first = startTask(page.state.restore(page.state.records()[0]));
    EXPECT_EQ(page.state.restoringId(), QStringLiteral("op-2"));
    // This call must end by itself while the gate is still closed. It asks for no confirmation, so
    // the count stays at one.
    waitForTask(page.state.restore(page.state.records()[1]));
    EXPECT_EQ(page.prompts.confirmations.size(), 1);
    gate.complete();
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_EQ(page.state.errorText(), QStringLiteral("path is outside the recycle area"));
    // The id is cleared after a failure too; otherwise no record could be restored any more.
    EXPECT_EQ(page.state.restoringId(), QString());
    EXPECT_EQ(page.state.records().size(), 2);
}

TEST(SafeDeleteRecordsScreenState, ALoadFailureKeepsTheList)
{
    RecordsPage page;
    waitForTask(page.state.load());
    page.services.failures.insert(QStringLiteral("loadSafeDeleteOperations"),
                                  std::make_exception_ptr(StateError(QStringLiteral("unreadable"))));
    waitForTask(page.state.load());
    // The list from the first load stays, with the error shown beside it.
    EXPECT_EQ(page.state.records().size(), 2);
    EXPECT_EQ(page.state.errorText(), QStringLiteral("Bad state: unreadable"));
}

} // namespace safe_delete_state_tests
