/*
 * Derives what the right panel draws from the file panel's state and keeps only the selection
 * itself. The file list is made from the messages by filesFrom, and header() looks the selection
 * up in that list or in the workspace entries to decide on the download button. Download states
 * are found under the same keys that the file panel's downloads write, so the two sides must go on
 * building them with the same functions.
 */
#include "providers/file_panel/right_panel_state.h"

#include "providers/file_panel/file_panel_names.h"

#include <algorithm>
#include <map>

// Setting one selection resets the other, which is how at most one of them is held.
void RightPanelState::selectFile(const QString &fileId)
{
    selectedFileId = fileId;
    selectedWorkspacePath.reset();
}

void RightPanelState::selectWorkspacePath(const QString &path)
{
    selectedWorkspacePath = path;
    selectedFileId.reset();
}

QList<PushMessage> RightPanelState::filesFrom(const QList<PushMessage> &messages)
{
    QList<PushMessage> files;
    // Maps a file's key to its index in the list, so a repeated file replaces its earlier message
    // in place. Messages for a, b and a again give the newer a, then b, before sorting.
    QHash<QString, qsizetype> positions;
    for (const PushMessage &message : messages) {
        if (message.msgType != QLatin1String("file") || message.fileId.isEmpty())
            continue;
        const QString trimmed = message.fileId.trimmed();
        // A file id of blanks alone passes the check above but trims to nothing; the message's own
        // id then keeps such messages from merging into one.
        const QString key = trimmed.isEmpty() ? message.id : trimmed;
        const auto found = positions.constFind(key);
        if (found != positions.constEnd()) {
            files[*found] = message;
            continue;
        }
        positions.insert(key, files.size());
        files.append(message);
    }
    // Stable, so files with equal times keep the order they had in the list.
    std::stable_sort(files.begin(), files.end(), [](const PushMessage &a, const PushMessage &b) {
        return b.createdAt < a.createdAt;
    });
    return files;
}

bool RightPanelState::canDownload(const PushMessage &file)
{
    const QString id = file.fileId.trimmed();
    return !id.isEmpty() && !id.startsWith(QLatin1String("local_file_")) && file.sendStatus != SendStatus::sending
           && file.sendStatus != SendStatus::failed;
}

FilePanelDownloadState RightPanelState::downloadState(const QHash<QString, FilePanelDownloadState> &states,
                                                      const std::optional<QString> &key)
{
    return key ? states.value(*key, FilePanelDownloadState::idle) : FilePanelDownloadState::idle;
}

// None means that no fraction is known, which differs from a known fraction of 0.
std::optional<double> RightPanelState::downloadProgress(const QHash<QString, double> &progress,
                                                        const std::optional<QString> &key)
{
    if (!key)
        return std::nullopt;
    const auto found = progress.constFind(*key);
    return found == progress.constEnd() ? std::nullopt : std::optional<double>(*found);
}

QString RightPanelState::workspaceOperationId(const QString &sessionId, const WorkspaceFileEntry &entry)
{
    return filePanelWorkspaceDownloadKey(sessionId, entry.path);
}

RightPanelHeader RightPanelState::header(const RightPanelInputs &inputs, const QList<PushMessage> &files) const
{
    RightPanelHeader header;
    const QString noWorkspace = QStringLiteral("当前会话没有绑定工作区");
    header.newFile = {inputs.hasWorkspace && !inputs.creating,
                      inputs.hasWorkspace ? QStringLiteral("新建文件") : noWorkspace, inputs.creating};
    header.newFolder = {inputs.hasWorkspace && !inputs.creating,
                        inputs.hasWorkspace ? QStringLiteral("新建文件夹") : noWorkspace, false};
    header.upload = {!inputs.uploading, QStringLiteral("上传文件"), inputs.uploading};

    // Points into the caller's list and is used only within this call. A selected id that is no
    // longer listed leaves it null, and the button then asks for a selection.
    const PushMessage *selectedFile = nullptr;
    if (selectedFileId) {
        for (const PushMessage &file : files) {
            if (file.fileId == *selectedFileId) {
                selectedFile = &file;
                break;
            }
        }
    }
    const WorkspaceFileEntry *selectedEntry = nullptr;
    if (selectedWorkspacePath) {
        for (const WorkspaceFileEntry &entry : inputs.workspaceEntries) {
            if (entry.path == *selectedWorkspacePath) {
                selectedEntry = &entry;
                break;
            }
        }
    }
    const bool downloadable =
        (selectedFile && canDownload(*selectedFile)) || (selectedEntry && !selectedEntry->isDirectory);
    // The fields are public, so both could be set; the workspace entry then decides the key.
    std::optional<QString> key;
    if (selectedEntry)
        key = workspaceOperationId(inputs.sessionId, *selectedEntry);
    else if (selectedFile)
        key = filePanelFileDownloadKey(*selectedFile);
    header.downloadState = downloadState(inputs.downloads, key);
    header.downloadProgress = downloadProgress(inputs.downloadProgress, key);
    // One download runs at a time, so an active one disables the button for every selection. A
    // finished file stays disabled, while a failed one may be tried again.
    header.download.enabled = downloadable && header.downloadState != FilePanelDownloadState::downloading
                              && header.downloadState != FilePanelDownloadState::done && !inputs.activeDownloadKey;
    header.download.tooltip = downloadable ? QStringLiteral("下载文件") : QStringLiteral("请先选择文件");
    return header;
}

// 1023 gives "1023 B", 1536 gives "1.5 KB" and 5 GiB gives "5120.0 MB". Rounding comes after the
// unit is chosen, so 1048575 bytes read "1024.0 KB".
QString formatWorkspaceFileSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1024 * 1024)
        return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + QStringLiteral(" MB");
}

// The download's outcome is tested before the send status, and the sender is named only when
// neither has anything to report. A running download does not change the text.
QString rightPanelFileStatus(const PushMessage &file, FilePanelDownloadState state)
{
    if (state == FilePanelDownloadState::done)
        return QStringLiteral("完成");
    if (state == FilePanelDownloadState::error)
        return QStringLiteral("下载失败，点击重试");
    if (file.sendStatus == SendStatus::sending)
        return QStringLiteral("上传中");
    if (file.sendStatus == SendStatus::failed)
        return QStringLiteral("上传失败");
    if (file.isFromUser())
        return QStringLiteral("我上传");
    return QStringLiteral("Tovira");
}

bool rightPanelFileStatusIsError(const PushMessage &file, FilePanelDownloadState state)
{
    return file.sendStatus == SendStatus::failed || state == FilePanelDownloadState::error;
}
