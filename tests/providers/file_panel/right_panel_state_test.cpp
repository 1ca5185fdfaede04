/*
 * Checks the rules that turn plain values into what the right panel shows: the file list drawn
 * from chat messages, the header buttons, and the status text and colour of one file. No disk,
 * service or event loop takes part. The header and status tests are tables whose rows hold the
 * inputs followed by the expected outcome. One message builder serves the whole file, and the
 * selection is the one piece of state set up before the header is computed.
 */
#include "providers/file_panel/right_panel_state.h"

#include <gtest/gtest.h>

namespace {

// The message id and file name are derived from fileId, blanks included. createdAt must be a
// readable time, because the parse result is dereferenced at once.
PushMessage rightPanelFile(const QString &fileId, const QString &createdAt, SendStatus status = SendStatus::none,
                           const QString &sender = QStringLiteral("pc"))
{
    PushMessage file;
    file.id = QStringLiteral("m-") + fileId;
    file.sessionId = QStringLiteral("s1");
    file.msgType = QStringLiteral("file");
    file.fileId = fileId;
    file.fileName = fileId + QStringLiteral(".txt");
    file.sender = sender;
    file.sendStatus = status;
    file.createdAt = *DateTime::parse(createdAt);
    return file;
}

TEST(RightPanelFiles, OneLinePerFileTheProvidersCopyWinningNewestFirst)
{
    // The text message has a file id and the newest time, so if its type did not keep it out, it
    // would show up as the first line.
    PushMessage text = rightPanelFile(QStringLiteral("t"), QStringLiteral("2026-01-05T00:00:00Z"));
    text.msgType = QStringLiteral("text");
    // "a" and " a " are one file once blanks are trimmed, and the later copy in the list wins,
    // which shows in its sending status. The order is then b (January 3) before a (January 2).
    const QList<PushMessage> files = RightPanelState::filesFrom(
        {rightPanelFile(QStringLiteral("a"), QStringLiteral("2026-01-01T00:00:00Z")),
         rightPanelFile(QStringLiteral("b"), QStringLiteral("2026-01-03T00:00:00Z")), text,
         rightPanelFile(QStringLiteral(" a "), QStringLiteral("2026-01-02T00:00:00Z"), SendStatus::sending)});
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].fileId, QStringLiteral("b"));
    EXPECT_EQ(files[1].sendStatus, SendStatus::sending);
}

// The fields up to anotherRunning are inputs, the rest are expectations. newEnabled covers both
// the new-file and the new-folder button.
struct HeaderCase {
    const char *label;
    bool hasWorkspace;
    bool creating;
    bool uploading;
    // "", "file", "folder", "entry", "sending", "local"
    const char *selection;
    FilePanelDownloadState state;
    bool anotherRunning;
    bool newEnabled;
    const char *newTip;
    bool uploadEnabled;
    bool downloadEnabled;
    const char *downloadTip;
};

class RightPanelHeaderTable : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RightPanelHeaderTable, ButtonsFollowTheWorkspaceTheGuardsAndTheSelection)
{
    const HeaderCase &row = GetParam();
    RightPanelInputs inputs;
    inputs.sessionId = QStringLiteral("s1");
    inputs.hasWorkspace = row.hasWorkspace;
    inputs.creating = row.creating;
    inputs.uploading = row.uploading;
    inputs.workspaceEntries = {WorkspaceFileEntry{QStringLiteral("docs"), QStringLiteral("docs"), true, 0, std::nullopt},
                               WorkspaceFileEntry{QStringLiteral("a.txt"), QStringLiteral("a.txt"), false, 0, std::nullopt}};
    // f1 is the downloadable one. f2 is still being sent, and the third has a local id; selecting
    // either of these must look like no selection to the download button.
    const QList<PushMessage> files{rightPanelFile(QStringLiteral("f1"), QStringLiteral("2026-01-01T00:00:00Z")),
                                   rightPanelFile(QStringLiteral("f2"), QStringLiteral("2026-01-01T00:00:00Z"),
                                                  SendStatus::sending),
                                   rightPanelFile(QStringLiteral("local_file_3"), QStringLiteral("2026-01-01T00:00:00Z"))};
    RightPanelState state;
    const QString selection = QString::fromLatin1(row.selection);
    // Stays empty for a selection that cannot be downloaded. Then no download state is entered,
    // and the header must report idle.
    QString key;
    if (selection == QLatin1String("file")) {
        state.selectFile(QStringLiteral("f1"));
        // Download keys are made of kind, session and id, so a chat file and a workspace entry of
        // the same name do not share a state.
        key = QStringLiteral("file:s1:f1");
    } else if (selection == QLatin1String("sending")) {
        state.selectFile(QStringLiteral("f2"));
    } else if (selection == QLatin1String("local")) {
        state.selectFile(QStringLiteral("local_file_3"));
    } else if (selection == QLatin1String("folder")) {
        state.selectWorkspacePath(QStringLiteral("docs"));
    } else if (selection == QLatin1String("entry")) {
        // Both are selected in turn, and the state is stored under the workspace key alone. If the
        // header still looked at f1, it would find no state and report idle instead of done.
        state.selectFile(QStringLiteral("f1"));
        state.selectWorkspacePath(QStringLiteral("a.txt"));
        key = QStringLiteral("workspace:s1:a.txt");
    } else if (selection == QLatin1String("gone")) {
        // This path is not among workspaceEntries, so the selection points at something that has
        // disappeared and must count as none.
        state.selectWorkspacePath(QStringLiteral("deleted.txt"));
    }
    if (!key.isEmpty())
        inputs.downloads.insert(key, row.state);
    // The running key belongs to no file in the list: a download elsewhere blocks the button even
    // while the selected file itself is idle.
    if (row.anotherRunning)
        inputs.activeDownloadKey = QStringLiteral("file:s1:other");

    const RightPanelHeader header = state.header(inputs, files);
    EXPECT_EQ(header.newFile.enabled, row.newEnabled);
    EXPECT_EQ(header.newFolder.enabled, row.newEnabled);
    EXPECT_EQ(header.newFile.tooltip, QString::fromUtf8(row.newTip));
    EXPECT_EQ(header.newFile.busy, row.creating);
    EXPECT_EQ(header.upload.enabled, row.uploadEnabled);
    EXPECT_EQ(header.download.enabled, row.downloadEnabled);
    EXPECT_EQ(header.download.tooltip, QString::fromUtf8(row.downloadTip));
    EXPECT_EQ(header.downloadState, key.isEmpty() ? FilePanelDownloadState::idle : row.state);
}

using S = FilePanelDownloadState;
// With a downloadable selection and no other download running, idle and error enable the download
// button, while done and downloading disable it; error stays enabled so that a click can retry.
// The guards are separate: creating disables the two "new" buttons but not upload, and uploading
// does the reverse. Upload also works without a workspace.
INSTANTIATE_TEST_SUITE_P(
    Rows, RightPanelHeaderTable,
    ::testing::Values(
        HeaderCase{"no workspace", false, false, false, "", S::idle, false, false, "当前会话没有绑定工作区", true, false, "请先选择文件"},
        HeaderCase{"creating", true, true, false, "", S::idle, false, false, "新建文件", true, false, "请先选择文件"},
        HeaderCase{"uploading", true, false, true, "", S::idle, false, true, "新建文件", false, false, "请先选择文件"},
        HeaderCase{"file selected", true, false, false, "file", S::idle, false, true, "新建文件", true, true, "下载文件"},
        HeaderCase{"file done", true, false, false, "file", S::done, false, true, "新建文件", true, false, "下载文件"},
        HeaderCase{"file failed retries", true, false, false, "file", S::error, false, true, "新建文件", true, true, "下载文件"},
        HeaderCase{"file downloading", true, false, false, "file", S::downloading, false, true, "新建文件", true, false, "下载文件"},
        HeaderCase{"another download runs", true, false, false, "file", S::idle, true, true, "新建文件", true, false, "下载文件"},
        HeaderCase{"sending file", true, false, false, "sending", S::idle, false, true, "新建文件", true, false, "请先选择文件"},
        HeaderCase{"local file id", true, false, false, "local", S::idle, false, true, "新建文件", true, false, "请先选择文件"},
        HeaderCase{"folder selected", true, false, false, "folder", S::idle, false, true, "新建文件", true, false, "请先选择文件"},
        HeaderCase{"entry wins over file", true, false, false, "entry", S::done, false, true, "新建文件", true, false, "下载文件"},
        HeaderCase{"selection gone", true, false, false, "gone", S::idle, false, true, "新建文件", true, false, "请先选择文件"}),
    [](const auto &info) {
        std::string name = info.param.label;
        // Test names may hold letters, digits and underscores, so the blanks of the label are
        // replaced. The cast is needed because isalnum() is undefined for negative char values.
        for (char &c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

struct StatusCase {
    SendStatus send;
    const char *sender;
    FilePanelDownloadState state;
    const char *text;
    bool red;
};

class RightPanelFileStatusTable : public ::testing::TestWithParam<StatusCase> {};

// Text and colour are asked for separately because they can disagree about which input counts.
TEST_P(RightPanelFileStatusTable, DownloadStateFirstThenSendStatusThenWhoSentIt)
{
    const StatusCase &row = GetParam();
    const PushMessage file = rightPanelFile(QStringLiteral("f"), QStringLiteral("2026-01-01T00:00:00Z"), row.send,
                                            QString::fromLatin1(row.sender));
    EXPECT_EQ(rightPanelFileStatus(file, row.state), QString::fromUtf8(row.text));
    EXPECT_EQ(rightPanelFileStatusIsError(file, row.state), row.red);
}

// In the first row the finished download decides the text, yet the failed send still makes it red.
// In the second the download error hides the running send. In the last, downloading has no text of
// its own and the send status is none, so the sender's label is shown.
INSTANTIATE_TEST_SUITE_P(Rows, RightPanelFileStatusTable,
                         ::testing::Values(StatusCase{SendStatus::failed, "user", S::done, "完成", true},
                                           StatusCase{SendStatus::sending, "user", S::error, "下载失败，点击重试", true},
                                           StatusCase{SendStatus::sending, "user", S::idle, "上传中", false},
                                           StatusCase{SendStatus::failed, "user", S::idle, "上传失败", true},
                                           StatusCase{SendStatus::none, "user", S::idle, "我上传", false},
                                           StatusCase{SendStatus::none, "pc", S::downloading, "Tovira", false}));

} // namespace
