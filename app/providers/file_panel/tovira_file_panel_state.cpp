/*
 * Keeps the file panel's state for the selected session: the workspace folder being browsed, the
 * session's files, and the running download, upload or creation. Signals from the main screen
 * start detached loads, and user actions run as coroutines that end in redraw(). Any wait may
 * outlast the selection, the panel or the shell, so code after one checks the QPointer first, then
 * isShown() and, for listings, stillSelected(). Workspace work goes straight to the disk when the
 * session's folder is on this device, and otherwise through commands to the worker.
 */
#include "providers/file_panel/tovira_file_panel_state.h"

#include "core/clock.h"
#include "core/errors.h"
#include "providers/chat/message_provider.h"
#include "providers/file_panel/file_panel_names.h"
#include "providers/file_panel/file_panel_transfer.h"
#include "providers/file_panel/workspace_local_access.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "services/workspace/conversation_project_grouping.h"
#include "services/workspace/workspace_file_rules.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

using namespace std::chrono_literals;

namespace {

constexpr auto kWorkspaceCommandTimeout = std::chrono::milliseconds(20s);
// Exports and imports move a file's contents, so they may take fifteen times as long as a listing
// or a creation.
constexpr auto kWorkspaceTransferTimeout = std::chrono::milliseconds(300s);
constexpr auto kProgressRedrawGap = std::chrono::microseconds(80ms);
constexpr double kProgressRedrawStep = 0.01;

// The arguments are taken by value because the coroutine outlives the call that started it. The
// services pointer is used only while the owner still exists, so a failure after the panel is gone
// is dropped.
QCoro::Task<void> runFilePanelDetached(QPointer<ToviraFilePanelState> owner, ShellServices *services, QString event,
                                       QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        if (owner)
            services->recordIgnoredFailure(event, std::current_exception());
    }
}

// The message's text stands in when the file name is blank.
QString filePanelMessageName(const PushMessage &message)
{
    return message.fileName.trimmed().isEmpty() ? message.displayText() : message.fileName;
}

} // namespace

// The last selection and visibility start from the shell's present values, so the first change
// signal is compared with what was already true. The shell and the services are held by reference
// and must outlive this object.
ToviraFilePanelState::ToviraFilePanelState(ToviraShellScreenState &shell, FilePanelServices &services, QObject *parent)
    : QObject(parent)
    , m_shell(shell)
    , m_services(services)
    , m_lastSelection(shell.workspace().selectedSessionId())
    , m_lastVisible(shell.layout().filePanelVisible())
{
    connect(&shell.workspace(), &ToviraShellWorkspace::changed, this, &ToviraFilePanelState::handleWorkspaceChanged);
    connect(&shell.layout(), &ToviraShellLayout::changed, this, &ToviraFilePanelState::handleLayoutChanged);
    connect(&shell, &ToviraShellScreenState::filePanelRefreshDue, this, &ToviraFilePanelState::handleRefreshDue);
    // A panel the layout restored as shown fills itself for the session
    // selected at start without showing a load, once that session is known.
    m_restoredLoadPending = m_lastVisible;
    loadRestoredPanel();
}

// Called from the constructor and again on workspace changes that keep the selection, until the
// selected session is known. The flag is cleared before the loads start, so they run once.
void ToviraFilePanelState::loadRestoredPanel()
{
    if (!m_restoredLoadPending || !isShown() || !m_shell.layout().filePanelVisible() || !selectedSession())
        return;
    m_restoredLoadPending = false;
    startDetached("file_panel_listing_failed", loadWorkspaceFileEntries(true));
    startDetached("file_panel_files_failed", loadSessionFileCatalog(true));
}

ToviraFilePanelState::~ToviraFilePanelState()
{
    dispose();
}

// The destructor calls this too, so a second call must do nothing. Coroutines still waiting are
// not stopped; they see isShown() turn false and leave the state alone.
void ToviraFilePanelState::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    disconnect(&m_shell.workspace(), nullptr, this, nullptr);
    disconnect(&m_shell.layout(), nullptr, this, nullptr);
    disconnect(&m_shell, nullptr, this, nullptr);
}

// The shell can be disposed before the panel, and its state is not to be shown after that either.
bool ToviraFilePanelState::isShown() const
{
    return !m_disposed && !m_shell.isDisposed();
}

void ToviraFilePanelState::redraw()
{
    if (isShown())
        Q_EMIT changed();
}

// Asked after a wait, so that a result for a session the user has left does not land in the one
// now selected.
bool ToviraFilePanelState::stillSelected(const QString &sessionId) const
{
    return m_shell.workspace().selectedSessionId() == sessionId;
}

std::optional<PushSession> ToviraFilePanelState::selectedSession() const
{
    if (!isShown())
        return std::nullopt;
    return m_shell.workspace().selectedSession();
}

// One line serves both errors, and a workspace error hides that of the session's files.
QString ToviraFilePanelState::errorText() const
{
    return !m_workspaceError.isEmpty() ? m_workspaceError : m_sessionFilesError;
}

void ToviraFilePanelState::startDetached(const char *event, QCoro::Task<void> task)
{
    runFilePanelDetached(QPointer<ToviraFilePanelState>(this), &m_shell.services(), QString::fromLatin1(event),
                         std::move(task));
}

// --- following the main screen ---

void ToviraFilePanelState::handleWorkspaceChanged()
{
    const QString selection = m_shell.workspace().selectedSessionId();
    if (!isShown())
        return;
    const std::optional<PushSession> session = selectedSession();
    // The line break keeps type and folder apart, so a change in either makes the joined text
    // differ. Without a known session the text is empty.
    const QString binding =
        session ? session->normalizedBindingType() + QLatin1Char('\n') + session->boundFolderPath() : QString();
    if (selection == m_lastSelection) {
        const bool rebound = binding != m_lastBinding;
        m_lastBinding = binding;
        // While the restored load is pending, the rebound case is left to loadRestoredPanel(),
        // which lists the new folder silently. The session's files do not depend on the folder, so
        // only the listing is started here.
        if (rebound && !m_restoredLoadPending && m_shell.layout().filePanelVisible() && !selection.isEmpty()) {
            // Bound to another folder (or to one at last): its browser starts
            // at the new root, listed now rather than at the next refresh.
            m_workspaceError.clear();
            m_workspaceEntries.clear();
            m_workspacePath.clear();
            redraw();
            startDetached("file_panel_listing_failed", loadWorkspaceFileEntries());
            return;
        }
        loadRestoredPanel();
        return;
    }
    m_lastSelection = selection;
    m_lastBinding = binding;
    // Every session's browser starts at its root.
    m_workspaceError.clear();
    m_savedTo.clear();
    m_sessionFilesError.clear();
    // m_downloads is not cleared with the rest: its keys contain the session id, so the marks of
    // finished files are there again when the user comes back.
    m_activeDownloadKey.reset();
    m_workspaceEntries.clear();
    m_workspacePath.clear();
    m_sessionFiles.clear();
    m_workspaceLoading = false;
    redraw();
    if (m_shell.layout().filePanelVisible() && !selection.isEmpty()) {
        // Selecting a session for a restored panel counts as its first fill and shows no loading;
        // later selections do. The flag is used up here, so loadRestoredPanel() does not start the
        // same loads again.
        const bool silent = m_restoredLoadPending;
        m_restoredLoadPending = false;
        startDetached("file_panel_listing_failed", loadWorkspaceFileEntries(silent));
        startDetached("file_panel_files_failed", loadSessionFileCatalog(silent));
    }
}

void ToviraFilePanelState::handleLayoutChanged()
{
    const bool visible = m_shell.layout().filePanelVisible();
    // The layout signals other changes too, so anything that leaves the panel's visibility as it
    // was ends here.
    if (!isShown() || visible == m_lastVisible)
        return;
    m_lastVisible = visible;
    // A change of visibility cancels the silent first fill; from here the refresh signal brings
    // the loads.
    m_restoredLoadPending = false;
    // The main screen asks for the loads right after showing the panel;
    // that first one is a visible load.
    m_shownSinceRefresh = visible;
    m_workspaceError.clear();
    redraw();
}

void ToviraFilePanelState::handleRefreshDue()
{
    if (!isShown() || !m_shell.layout().filePanelVisible() || m_shell.workspace().selectedSessionId().isEmpty())
        return;
    // After the panel opens, the first refresh shows its loading and errors, and the second and
    // later ones run silently until it is closed and opened again.
    const bool silent = !m_shownSinceRefresh;
    m_shownSinceRefresh = false;
    startDetached("file_panel_listing_failed", loadWorkspaceFileEntries(silent));
    startDetached("file_panel_files_failed", loadSessionFileCatalog(silent));
}

// --- access rules ---

bool ToviraFilePanelState::supportsWorkspaceFiles(const PushSession &session)
{
    const QString binding = session.normalizedBindingType();
    return binding == QLatin1String("local_project") || binding == QLatin1String("cloud_project");
}

bool ToviraFilePanelState::shouldExecuteSessionLocally(const PushSession &session)
{
    return resolveSessionExecutionRoute(m_services.deviceId(), session) == SessionExecutionRoute::localDevice;
}

// True only for a local project that runs on this device and whose folder exists now. The answer
// can change between calls, for example when a drive is unplugged, and false sends callers to the
// worker instead.
bool ToviraFilePanelState::canAccessWorkspaceDirectly(const PushSession &session)
{
    if (session.normalizedBindingType() != QLatin1String("local_project") || !shouldExecuteSessionLocally(session))
        return false;
    const QString folder = session.boundFolderPath().trimmed();
    return !folder.isEmpty() && QFileInfo::exists(folder);
}

// --- listing ---

QCoro::Task<void> ToviraFilePanelState::loadWorkspaceFileEntries(bool silent)
{
    // One listing runs at a time; a call made during another returns at once without queueing.
    if (!isShown() || m_workspaceListingRunning)
        co_return;
    const std::optional<PushSession> session = selectedSession();
    if (!session || !supportsWorkspaceFiles(*session)) {
        m_workspaceEntries.clear();
        m_workspaceLoading = false;
        redraw();
        co_return;
    }
    co_await runWorkspaceListing(silent, *session);
}

// The session is a copy, so the listing goes on with the folder it began with even if the shell's
// own session changes during the wait.
QCoro::Task<void> ToviraFilePanelState::runWorkspaceListing(bool silent, PushSession session)
{
    QPointer self(this);
    const QString sessionId = session.id;
    // Remembered from before the wait, as the path to fall back on when the result names none.
    const QString requestedPath = m_workspacePath;
    m_workspaceListingRunning = true;
    if (!silent) {
        m_workspaceLoading = true;
        m_workspaceError.clear();
        redraw();
    }
    Json result;
    // Kept instead of handled in the catch, so that success and failure both pass the checks below
    // before any member is touched.
    std::exception_ptr failure;
    try {
        if (canAccessWorkspaceDirectly(session)) {
            result = localWorkspaceListing(session.boundFolderPath().trimmed(), requestedPath);
        } else {
            Json params = Json::object();
            params["path"] = json::fromString(requestedPath);
            result = co_await m_services.executeWorkspaceCommand(QStringLiteral("workspace_list"), std::move(params),
                                                                 sessionId, kWorkspaceCommandTimeout);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Cleared before the selection is checked; otherwise a listing that ends after the user
    // changed session would block every later one.
    m_workspaceListingRunning = false;
    if (!isShown() || !stillSelected(sessionId))
        co_return;
    if (failure) {
        // A silent refresh keeps what is shown and says nothing.
        if (silent)
            co_return;
        m_workspaceEntries.clear();
        m_workspaceLoading = false;
        m_workspaceError = filePanelErrorText(failure);
        redraw();
        co_return;
    }
    QList<WorkspaceFileEntry> entries = workspaceEntriesFrom(result);
    // The result's own path wins over the requested one, so the browser follows the folder that
    // was actually listed.
    const QString currentPath = json::presentTextForm(result, "current_path").value_or(requestedPath).trimmed();
    const bool listChanged = !sameWorkspaceFileEntries(m_workspaceEntries, entries);
    // A silent refresh that finds the same entries causes no redraw. With an error on show it goes
    // on, because the success has to clear that error.
    if (!listChanged && silent && m_workspaceError.isEmpty())
        co_return;
    if (listChanged)
        m_workspaceEntries = std::move(entries);
    m_workspacePath = currentPath;
    m_workspaceLoading = false;
    m_workspaceError.clear();
    redraw();
}

// Shows the cached list first, if there is one, then replaces it with the cloud's and stores that
// under the account and session. The cache is read and written even when the session is no longer
// selected, but the panel's members change only while it is.
QCoro::Task<void> ToviraFilePanelState::loadSessionFileCatalog(bool silent)
{
    QPointer self(this);
    if (!isShown())
        co_return;
    const QString account = m_services.accountKey().trimmed().toLower();
    const QString sessionId = m_shell.workspace().selectedSessionId();
    if (sessionId.isEmpty() || account.isEmpty()) {
        if (!m_sessionFiles.isEmpty()) {
            m_sessionFiles.clear();
            m_sessionFilesError.clear();
            redraw();
        }
        co_return;
    }
    // Loads are tracked per session, so a second one for the same session is dropped while another
    // session's may run beside it.
    if (m_fileCatalogLoads.contains(sessionId))
        co_return;
    m_fileCatalogLoads.insert(sessionId);
    bool cachedShown = false;
    std::exception_ptr failure;
    try {
        const std::optional<QList<PushMessage>> cached = co_await m_services.loadCachedSessionFiles(account, sessionId);
        if (!self)
            co_return;
        if (cached) {
            cachedShown = true;
            if (isShown() && stillSelected(sessionId)) {
                m_sessionFiles = *cached;
                m_sessionFilesError.clear();
                redraw();
            }
        }
        // The cloud is asked even after a cache hit, since the cached list serves only until the
        // fresh one arrives.
        QList<PushMessage> fresh = co_await m_services.getAllSessionFiles(sessionId);
        if (!self)
            co_return;
        // Stored whatever is selected by now: the list is the session's.
        co_await m_services.saveCachedSessionFiles(account, sessionId, fresh);
        if (!self)
            co_return;
        if (isShown() && stillSelected(sessionId)) {
            m_sessionFiles = std::move(fresh);
            m_sessionFilesError.clear();
            redraw();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Reached after success and failure alike; an id left in the set would keep this session from
    // loading its files again.
    m_fileCatalogLoads.remove(sessionId);
    // With a cached list on show, a failed refresh stays quiet rather than putting an error over
    // usable files.
    if (failure && isShown() && stillSelected(sessionId) && !cachedShown && !silent) {
        m_sessionFilesError = filePanelErrorText(failure);
        redraw();
    }
}

QCoro::Task<void> ToviraFilePanelState::workspaceUp()
{
    if (!isShown() || m_workspacePath.isEmpty())
        co_return;
    // "a/b/c" becomes "a/b", and "a" becomes the empty path, which is the root. At the root the
    // check above has already returned.
    QStringList segments = m_workspacePath.split(QLatin1Char('/'));
    segments.removeLast();
    m_workspacePath = segments.join(QLatin1Char('/'));
    redraw();
    co_await loadWorkspaceFileEntries(false);
}

// A folder is entered, a file on this device is opened with the system's application, and a file
// elsewhere is downloaded instead.
QCoro::Task<void> ToviraFilePanelState::openWorkspaceEntry(WorkspaceFileEntry entry)
{
    QPointer self(this);
    const std::optional<PushSession> session = selectedSession();
    if (!session)
        co_return;
    if (entry.isDirectory) {
        // Set before the listing starts, because runWorkspaceListing() takes the folder to ask for
        // from this member.
        m_workspacePath = entry.path;
        redraw();
        co_await loadWorkspaceFileEntries(false);
        co_return;
    }
    if (!canAccessWorkspaceDirectly(*session)) {
        co_await downloadWorkspaceEntry(entry);
        co_return;
    }
    std::exception_ptr failure;
    try {
        const QString file = localWorkspaceFile(session->boundFolderPath().trimmed(), entry.path);
        const bool opened = co_await m_services.openLocalFile(file);
        // A refusal by the system becomes an exception, so it takes the same path to the error
        // line as a file that cannot be resolved.
        if (!opened)
            throw AppError(QStringLiteral("系统没有可打开此文件的应用"));
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && failure && isShown()) {
        m_workspaceError = filePanelErrorText(failure);
        redraw();
    }
}

// --- downloads ---

void ToviraFilePanelState::beginFilePanelDownload(const QString &key)
{
    if (!isShown())
        return;
    m_activeDownloadKey = key;
    // The place of the last finished download is forgotten as soon as a new one begins.
    m_savedTo.clear();
    m_downloads[key] = FilePanelDownloadState::downloading;
    // No fraction until the size is known: the ring turns without end.
    m_downloadProgress.remove(key);
    m_workspaceError.clear();
    redraw();
}

// Called for each chunk but redraws far less often. A step is skipped only when it is both under
// one hundredth and within 80 ms of the last redraw: 0.500 to 0.505 after 30 ms is skipped, the
// same step after 90 ms is drawn, and 1.0 is always drawn.
void ToviraFilePanelState::updateFilePanelDownloadProgress(const QString &key, qint64 received, qint64 total)
{
    if (!isShown() || total <= 0)
        return;
    const double fraction = std::clamp(double(received) / double(total), 0.0, 1.0);
    // This is the last fraction drawn, not the last reported, so small steps add up until together
    // they reach the threshold.
    const double last = m_downloadProgress.value(key, 0.0);
    const std::chrono::microseconds now = m_shell.services().clock().monotonic();
    if (fraction < 1.0 && std::abs(fraction - last) < kProgressRedrawStep && m_lastDownloadProgressAt
        && now - *m_lastDownloadProgressAt < kProgressRedrawGap)
        return;
    m_lastDownloadProgressAt = now;
    m_downloadProgress[key] = fraction;
    redraw();
}

void ToviraFilePanelState::finishFilePanelDownload(const QString &key, FilePanelDownloadState state)
{
    if (!isShown())
        return;
    m_downloads[key] = state;
    // Progress without a known size never sets a fraction, so a finished download is set to full
    // here. A failed one keeps the last fraction it had.
    if (state == FilePanelDownloadState::done)
        m_downloadProgress[key] = 1.0;
    // After a change of session another download may be the active one, and it must not be
    // released by this one's end.
    if (m_activeDownloadKey == key)
        m_activeDownloadKey.reset();
    redraw();
}

// Gives a path with a note on who made the file there. reserved is true when an empty file was
// created to hold the name, which the caller has to remove if the download fails; a path from the
// save dialog is never cleaned up that way.
QCoro::Task<std::optional<ToviraFilePanelState::DownloadTarget>> ToviraFilePanelState::downloadTarget(QString fileName)
{
    std::optional<QString> reserved;
    try {
        const std::function<std::optional<QString>()> ask = [this, fileName] {
            return m_services.automaticDownloadTarget(fileName);
        };
        reserved = reserveFilePanelTarget(ask);
    } catch (...) {
        // The automatic folder failing counts as having none: the user picks.
        m_shell.services().recordIgnoredFailure(QStringLiteral("file_panel_download_folder_failed"),
                                                std::current_exception());
    }
    if (reserved)
        co_return DownloadTarget{*reserved, true};
    const std::optional<QString> chosen =
        co_await m_services.askSaveTarget(QStringLiteral("下载文件"), fileName);
    // A cancelled dialog gives no target, and the callers then stop without showing an error.
    if (!chosen || chosen->trimmed().isEmpty())
        co_return std::nullopt;
    co_return DownloadTarget{*chosen, false};
}

// Copies from the disk when the folder is here. Otherwise the worker first exports the file to the
// cloud, which gives a file id, and that file is then downloaded. Either way the bytes go to the
// part file, and only commit() puts them at the target.
QCoro::Task<void> ToviraFilePanelState::streamWorkspaceFile(PushSession session, WorkspaceFileEntry entry, QString key,
                                                           DownloadTarget target)
{
    QPointer self(this);
    // Lives in the coroutine's frame, so each way out without commit(), exceptions included,
    // removes the part file.
    FilePanelPartFile part(target.path);
    // Holds a QPointer because the transfer can go on after the panel is destroyed.
    const FilePanelProgress progress = [self, key](qint64 received, qint64 total) {
        if (self)
            self->updateFilePanelDownloadProgress(key, received, total);
    };
    if (canAccessWorkspaceDirectly(session)) {
        const QString file = localWorkspaceFile(session.boundFolderPath().trimmed(), entry.path);
        QCoro::Task<qint64> copying = copyFileInSteps(file, &part.file(), progress);
        co_await std::move(copying);
        part.commit();
        co_return;
    }
    Json params = Json::object();
    params["file_path"] = json::fromString(entry.path);
    const Json exported = co_await m_services.executeWorkspaceCommand(
        QStringLiteral("workspace_export_file"), std::move(params), session.id, kWorkspaceTransferTimeout);
    if (!self)
        co_return;
    const QString fileId = json::textForm(exported, "file_id").trimmed();
    if (fileId.isEmpty())
        throw AppError(QStringLiteral("工作区下载缺少 file_id"));
    // downloadFile() writes to the path itself and replaces what is there, so this handle has to
    // let go first.
    part.close();
    QCoro::Task<qint64> fetching = m_services.downloadFile(fileId, session.id, part.partPath(), progress);
    co_await std::move(fetching);
    part.commit();
    if (!self)
        co_return;
    // The exported file is one of the session's files now.
    startDetached("file_panel_files_failed", loadSessionFileCatalog(true));
}

QCoro::Task<void> ToviraFilePanelState::streamChatFile(QString fileId, QString sessionId, QString key,
                                                      DownloadTarget target)
{
    QPointer self(this);
    FilePanelPartFile part(target.path);
    // Creating the part file has already shown that the folder can be written; the handle is then
    // closed because the service writes by path.
    part.close();
    const FilePanelProgress progress = [self, key](qint64 received, qint64 total) {
        if (self)
            self->updateFilePanelDownloadProgress(key, received, total);
    };
    QCoro::Task<qint64> fetching = m_services.downloadFile(fileId, sessionId, part.partPath(), progress);
    co_await std::move(fetching);
    part.commit();
}

QCoro::Task<void> ToviraFilePanelState::downloadWorkspaceEntry(WorkspaceFileEntry entry)
{
    QPointer self(this);
    const std::optional<PushSession> session = selectedSession();
    // A folder cannot be downloaded, and a second request during an active download is dropped
    // rather than queued.
    if (!session || entry.isDirectory || m_activeDownloadKey)
        co_return;
    // The entry's name comes from the listing, so it is reduced to a single safe segment before it
    // names a file on this disk.
    const std::optional<DownloadTarget> target = co_await downloadTarget(safeFileName(entry.name));
    if (!self || !target)
        co_return;
    // The save dialog can stay open for long, and meanwhile another download may have started or
    // the panel may have been disposed. The reserved empty file is then given back.
    if (m_activeDownloadKey || !isShown()) {
        if (target->reserved)
            QFile::remove(target->path);
        co_return;
    }
    const QString key = filePanelWorkspaceDownloadKey(session->id, entry.path);
    // Sets the active key with no wait since the check above, so two downloads cannot both pass
    // it.
    beginFilePanelDownload(key);
    std::exception_ptr failure;
    try {
        co_await streamWorkspaceFile(*session, entry, key, *target);
    } catch (...) {
        failure = std::current_exception();
    }
    // Comes before the check of self because it needs only local values: the empty reserved file
    // goes even when the panel no longer exists.
    if (failure && target->reserved)
        QFile::remove(target->path);
    if (!self)
        co_return;
    if (failure) {
        // Set before finishFilePanelDownload(), whose redraw then shows the error and the failed
        // mark together.
        m_workspaceError = QStringLiteral("下载失败：") + filePanelErrorText(failure);
        finishFilePanelDownload(key, FilePanelDownloadState::error);
    } else {
        m_savedTo = target->path;
        finishFilePanelDownload(key, FilePanelDownloadState::done);
    }
    // finishFilePanelDownload() does nothing once the panel is no longer shown, so the key is
    // released here in that case.
    if (m_activeDownloadKey == key) {
        m_activeDownloadKey.reset();
        redraw();
    }
}

// The chat file's counterpart of downloadWorkspaceEntry(): same reservation, second check after
// the dialog and clean-up, but the file id is known from the start and no export is needed.
QCoro::Task<void> ToviraFilePanelState::downloadFromFilePanel(PushMessage message)
{
    QPointer self(this);
    const std::optional<PushSession> session = selectedSession();
    const QString fileId = message.fileId.trimmed();
    // Ids starting with "local_file_" are not asked of the cloud, the same rule
    // RightPanelState::canDownload() applies to the button.
    if (!session || fileId.isEmpty() || fileId.startsWith(QLatin1String("local_file_")) || m_activeDownloadKey)
        co_return;
    const std::optional<DownloadTarget> target = co_await downloadTarget(safeFileName(filePanelMessageName(message)));
    if (!self || !target)
        co_return;
    // Checked again after the wait for the target, which may have included a dialog.
    if (m_activeDownloadKey || !isShown()) {
        if (target->reserved)
            QFile::remove(target->path);
        co_return;
    }
    const QString key = filePanelFileDownloadKey(message);
    beginFilePanelDownload(key);
    std::exception_ptr failure;
    try {
        co_await streamChatFile(fileId, session->id, key, *target);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only a name this code reserved is removed; a file the user chose to save over stays as it
    // was, since the part file never replaced it.
    if (failure && target->reserved)
        QFile::remove(target->path);
    if (!self)
        co_return;
    if (failure) {
        m_workspaceError = QStringLiteral("下载失败：") + errorTextForm(failure);
        finishFilePanelDownload(key, FilePanelDownloadState::error);
    } else {
        m_savedTo = target->path;
        finishFilePanelDownload(key, FilePanelDownloadState::done);
    }
    if (m_activeDownloadKey == key) {
        m_activeDownloadKey.reset();
        redraw();
    }
}

// --- uploads ---

QCoro::Task<void> ToviraFilePanelState::uploadFromFilePanel()
{
    QPointer self(this);
    const std::optional<PushSession> session = selectedSession();
    // The flag is set before the picker opens, so a second click cannot open another one.
    if (!session || !m_shell.provider(session->id) || m_uploading)
        co_return;
    m_uploading = true;
    m_workspaceError.clear();
    redraw();
    std::exception_ptr failure;
    // Two ways to fail: an exception ends the whole batch, while a problem is a note about one
    // file that let the others go on. The exception wins when the message is chosen.
    std::optional<QString> problem;
    try {
        const QList<FilePanelPickedFile> picked = co_await m_services.pickFiles();
        if (!self)
            co_return;
        if (!picked.isEmpty())
            problem = co_await uploadPickedFiles(*session, picked);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        m_workspaceError = QStringLiteral("上传失败：") + errorTextForm(failure);
    else if (problem)
        m_workspaceError = QStringLiteral("上传失败：") + *problem;
    m_uploading = false;
    redraw();
}

// Takes one of three routes. A session without a workspace sends the files as chat messages, a
// folder on this device gets copies, and any other workspace gets an upload to the cloud followed
// by an import by the worker. The files go one after another in the order picked.
QCoro::Task<std::optional<QString>> ToviraFilePanelState::uploadPickedFiles(PushSession session,
                                                                           QList<FilePanelPickedFile> picked)
{
    QPointer self(this);
    std::optional<QString> problem;
    // Only the first problem is kept: if the second and fourth files fail, the user reads about
    // the second.
    const auto note = [&problem](const QString &text) {
        if (!problem)
            problem = text;
    };
    const QString sessionId = session.id;
    if (!supportsWorkspaceFiles(session)) {
        for (const FilePanelPickedFile &file : picked) {
            if (file.path.trimmed().isEmpty()) {
                note(file.name + QStringLiteral(" 读取失败"));
                continue;
            }
            // Looked up anew for every file, because the provider may have gone during the wait
            // for the one before.
            MessageProvider *provider = m_shell.provider(sessionId);
            if (!provider)
                break;
            const std::optional<QString> error = co_await provider->sendFilePath(file.name, file.path);
            if (!self)
                co_return problem;
            if (error)
                note(*error);
        }
        co_return problem;
    }
    if (canAccessWorkspaceDirectly(session)) {
        // Resolved once before the loop, so browsing to another folder during the copying does not
        // spread the files over two places.
        const QString folder = localWorkspaceDirectory(session.boundFolderPath().trimmed(), m_workspacePath);
        for (const FilePanelPickedFile &file : picked) {
            if (file.path.trimmed().isEmpty()) {
                note(file.name + QStringLiteral(" 读取失败"));
                continue;
            }
            const QString safeName = safeFileName(file.name);
            // A refused name costs only this file; catching the error here lets the rest of the
            // batch go on.
            try {
                refuseWorkspaceMetadataName(safeName);
            } catch (const FormatError &refused) {
                note(refused.message());
                continue;
            }
            const bool copied = co_await copyIntoNewFile(file.path, folder + QLatin1Char('/') + safeName);
            if (!self)
                co_return problem;
            // A file already there is never overwritten; it is reported, and the next one is
            // tried.
            if (!copied)
                note(safeName + QStringLiteral(" 已存在"));
        }
    } else {
        for (const FilePanelPickedFile &file : picked) {
            if (file.path.trimmed().isEmpty()) {
                note(file.name + QStringLiteral(" 读取失败"));
                continue;
            }
            const Json uploaded =
                co_await m_services.uploadFilePath(sessionId, file.path, file.name, QStringLiteral("workspace"));
            if (!self)
                co_return problem;
            // The import refers to the uploaded file by this id, so without one there is nothing
            // to hand to the worker.
            const QString fileId = json::textForm(uploaded, "file_id").trimmed();
            if (fileId.isEmpty()) {
                note(file.name + QStringLiteral(" 暂存失败"));
                continue;
            }
            Json params = Json::object();
            params["path"] = json::fromString(m_workspacePath);
            params["file_id"] = json::fromString(fileId);
            params["file_name"] = json::fromString(file.name);
            const Json *size = json::member(uploaded, "file_size");
            // A size or digest missing from the upload's answer is sent as JSON null, so both
            // fields are present in every command.
            params["file_size"] = size ? *size : Json();
            const Json *digest = json::member(uploaded, "sha256");
            params["sha256"] = digest ? *digest : Json();
            const Json listing = co_await m_services.executeWorkspaceCommand(
                QStringLiteral("workspace_import_file"), std::move(params), sessionId, kWorkspaceTransferTimeout);
            if (!self)
                co_return problem;
            // Each import answers with a listing, so the panel shows the files arriving one by one
            // as long as the session is still selected.
            if (isShown() && stillSelected(sessionId)) {
                m_workspaceEntries = workspaceEntriesFrom(listing);
                redraw();
            }
        }
    }
    // Silent, so a refresh that fails does not turn a finished upload into an error.
    if (!problem)
        co_await loadWorkspaceFileEntries(true);
    co_return problem;
}

// --- new entries ---

QCoro::Task<void> ToviraFilePanelState::createWorkspaceEntry(bool folder)
{
    QPointer self(this);
    const std::optional<PushSession> session = selectedSession();
    if (!session || !supportsWorkspaceFiles(*session) || m_creating)
        co_return;
    // m_creating is not yet set while the dialog is open, which is why it is tested again after
    // the wait.
    const std::optional<QString> name = co_await m_services.askEntryName(folder);
    if (!self || !isShown() || !name || m_creating)
        co_return;
    const QString sessionId = session->id;
    m_creating = true;
    m_workspaceError.clear();
    redraw();
    std::exception_ptr failure;
    try {
        Json listing;
        // The leading :: picks the free function, which this member of the same name would
        // otherwise hide. This branch does not wait, so only the other one has to check self
        // before going on.
        if (canAccessWorkspaceDirectly(*session)) {
            const QString root = session->boundFolderPath().trimmed();
            ::createWorkspaceEntry(root, m_workspacePath, *name, folder);
            listing = localWorkspaceListing(root, m_workspacePath);
        } else {
            Json params = Json::object();
            params["name"] = json::fromString(*name);
            params["path"] = json::fromString(m_workspacePath);
            const QString command =
                folder ? QStringLiteral("workspace_create_folder") : QStringLiteral("workspace_create_file");
            listing = co_await m_services.executeWorkspaceCommand(command, std::move(params), sessionId,
                                                                  kWorkspaceCommandTimeout);
            if (!self)
                co_return;
        }
        // The new entry appears through a whole new listing, not by being inserted, so its order
        // is that of any other listing.
        if (isShown() && stillSelected(sessionId)) {
            m_workspaceEntries = workspaceEntriesFrom(listing);
            redraw();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // The error belongs to the session it arose in and is dropped after a change of selection, but
    // m_creating is cleared either way, or the buttons would stay disabled.
    if (failure && isShown() && stillSelected(sessionId))
        m_workspaceError = filePanelErrorText(failure);
    m_creating = false;
    redraw();
}
