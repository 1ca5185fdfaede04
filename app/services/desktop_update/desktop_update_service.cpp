/*
 * Drives the desktop update as one state machine: a manifest check fills m_update, a download
 * turns that record into m_packagePath, and the hand-off launches an updater process and exits
 * once it answers. startUpdate runs runDownload detached and waits on a shared completer, so
 * several callers can await one download. An abort trigger made for each run links
 * abortActiveDownload and dispose with the transfer. The long-running coroutines hold a QPointer
 * to the service and test it after a wait before they touch members again.
 * capturePreviousUpdateResult belongs to the next start, when it reads how the last hand-off
 * ended.
 */
#include "services/desktop_update/desktop_update_service.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/product_version.h"
#include "core/with_timeout.h"
#include "platform/forced_process_kill.h"
#include "platform/user_only_folder.h"
#include "services/cloud/api_service.h"
#include "services/desktop_update/verified_native_update_download.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>

using namespace std::chrono_literals;

namespace {

const QString kUpdateComponent = QStringLiteral("desktop.update");

// Gives the same message for each failed check, so the error text does not tell which rule was
// broken.
[[noreturn]] void throwInvalidUpdateSource()
{
    throw AppError(QStringLiteral("desktop update source is invalid"));
}

// Fills in the scheme's default port, so that an https address without a port and one ending in
// :443 compare equal. Any scheme other than https counts as port 80.
int effectivePort(const QUrl &url)
{
    return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
}

// Gives nothing for a file that cannot be opened, is larger than 1 MiB, does not parse or is not a
// JSON object. The caller then treats the partial download as belonging to another release.
std::optional<Json> readUpdateMetaFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > (1 << 20))
        return std::nullopt;
    std::optional<Json> document = json::parse(file.readAll());
    if (!document || !document->is_object())
        return std::nullopt;
    return document;
}

bool isChecking(DesktopUpdateState state)
{
    return state == DesktopUpdateState::checking;
}

// Verification counts as busy because it is part of the same run and is stopped through the same
// trigger.
bool isDownloadBusy(DesktopUpdateState state)
{
    return state == DesktopUpdateState::downloading || state == DesktopUpdateState::verifying;
}

} // namespace

QString desktopUpdateStateName(DesktopUpdateState state)
{
    // There is no default label, so a compiler can warn when a new state lacks a name. The return
    // after the switch covers a value outside the enumeration.
    switch (state) {
    case DesktopUpdateState::idle:
        return QStringLiteral("idle");
    case DesktopUpdateState::checking:
        return QStringLiteral("checking");
    case DesktopUpdateState::available:
        return QStringLiteral("available");
    case DesktopUpdateState::upToDate:
        return QStringLiteral("upToDate");
    case DesktopUpdateState::downloading:
        return QStringLiteral("downloading");
    case DesktopUpdateState::paused:
        return QStringLiteral("paused");
    case DesktopUpdateState::verifying:
        return QStringLiteral("verifying");
    case DesktopUpdateState::readyToInstall:
        return QStringLiteral("readyToInstall");
    case DesktopUpdateState::installing:
        return QStringLiteral("installing");
    case DesktopUpdateState::error:
        return QStringLiteral("error");
    }
    return QStringLiteral("idle");
}

// Expects an absolute address: checkForUpdate fills in or resolves the manifest's address first,
// and a relative one would fail here because its scheme is empty.
void validateUpdateSource(const AppUpdateInfo &info, const QString &baseUrl, const DesktopUpdateProfile &profile)
{
    // Strict parsing rejects a malformed address, where the default mode would try to repair it.
    const QUrl url(info.url, QUrl::StrictMode);
    const QUrl base(baseUrl);
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        throwInvalidUpdateSource();
    // Ties the installer to the cloud's own host and port. With a base on port 443, an address on
    // port 8443 is refused; a plain http base without a port counts as 80 and so does not match an
    // https address without one.
    if (url.host().compare(base.host(), Qt::CaseInsensitive) != 0 || effectivePort(url) != effectivePort(base))
        throwInvalidUpdateSource();
    const QString suffix = QString::fromStdString(profile.installerPathSuffix);
    // Only the path is lowered, so the profile's suffix must itself be lower case to match. A
    // query string is not part of path() and cannot supply the ending.
    if (suffix.isEmpty() || !url.path().toLower().endsWith(suffix))
        throwInvalidUpdateSource();
    // Either letter case is accepted here, because the download lowers the digest before it
    // compares.
    static const QRegularExpression sha256Form(QStringLiteral("^[0-9a-fA-F]{64}$"));
    if (!sha256Form.match(info.sha256).hasMatch())
        throwInvalidUpdateSource();
    if (info.size < 1 || info.size > kMaxNativeUpdateSize)
        throwInvalidUpdateSource();
}

QString resolveDesktopInstallFolder(const QString &executableFolder, const QString &localAppData)
{
    const QDir folder(executableFolder);
    if (folder.exists(QStringLiteral("Uninstall Tovira.exe")) || folder.exists(QStringLiteral("Uninstall Kelvra.exe")))
        return executableFolder;
    // A copy run from elsewhere, such as a build folder, is pointed at the per-user location.
    // Whether that folder exists is not checked here.
    if (!localAppData.trimmed().isEmpty())
        return QDir::toNativeSeparators(QDir(localAppData.trimmed()).filePath(QStringLiteral("Programs/Tovira")));
    return executableFolder;
}

// m_clock is read from m_options, not from the moved-from parameter, which works because m_options
// is declared before it in the class. The body fills in the folder, interpreter and exit
// operation, so later code can use them without testing for blanks.
DesktopUpdateService::DesktopUpdateService(AgentDiagnosticLogService &log, DesktopUpdateHandoffBuilder handoff,
                                           DesktopUpdateServiceOptions options, QObject *parent)
    : QObject(parent)
    , m_log(log)
    , m_handoff(std::move(handoff))
    , m_options(std::move(options))
    , m_clock(m_options.clock ? m_options.clock : &Clock::system())
{
    if (m_options.downloadFolder.isEmpty())
        m_options.downloadFolder = QDir(QDir::tempPath()).filePath(QStringLiteral("kelvra_updates"));
    if (m_options.interpreter.isEmpty())
        m_options.interpreter = QString::fromStdString(desktopUpdateInterpreter());
    if (!m_options.exitOperation)
        m_options.exitOperation = [](int code) { QCoreApplication::exit(code); };
}

DesktopUpdateService::~DesktopUpdateService()
{
    dispose();
}

// May be called more than once, and the destructor calls it too. The flag is set before the
// trigger fires, because firing can resume the download at once, and what runs then must not emit
// signals.
void DesktopUpdateService::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    if (m_abortTrigger)
        m_abortTrigger->fire();
}

// Blank text counts as no text, so a failure without a message still shows the general one.
QString DesktopUpdateService::buildErrorMessage() const
{
    const QString text = m_errorText.value_or(QString()).trimmed();
    return text.isEmpty() ? QStringLiteral("更新失败") : text;
}

QString DesktopUpdateService::buildProgressLabel() const
{
    // A progress of 0.456 gives 45.6 and reads "46%". Because of the rounding, 0.996 already reads
    // "100%".
    const double percent = std::clamp(m_progress * 100.0, 0.0, 100.0);
    return QString::number(qint64(std::lround(percent))) + QLatin1Char('%');
}

// Stores the state even after disposal, but then stays silent. stateChanged goes out at once,
// before the caller's notify(), so its listeners can still see other fields unchanged, such as the
// old error text when a check begins.
void DesktopUpdateService::setState(DesktopUpdateState state)
{
    const bool differs = state != m_state;
    m_state = state;
    if (differs && !m_disposed)
        Q_EMIT stateChanged(state);
}

void DesktopUpdateService::notify()
{
    if (!m_disposed)
        Q_EMIT changed();
}

void DesktopUpdateService::log(const QString &event, const Json &fields, const QString &level)
{
    AgentDiagnosticRecordOptions options;
    options.level = level;
    m_log.record(kUpdateComponent, event, fields, options);
}

void DesktopUpdateService::logDownload(const QString &event, const Json &fields, const QString &level)
{
    Json all = Json::object();
    all["target_version"] = json::fromString(m_update ? m_update->resolvedVersionLabel() : QString());
    all["downloaded_bytes"] = m_downloadedBytes;
    all["expected_bytes"] = m_update ? m_update->size : 0;
    // Copied last, so a caller's field replaces a common one of the same key.
    for (const auto &[key, value] : fields.items())
        all[key] = value;
    log(event, all, level);
}

QCoro::Task<void> DesktopUpdateService::waitForLog()
{
    // A slow or broken log must not hold the update up.
    try {
        const QString message = QStringLiteral("diagnostic log wait timed out");
        // Callers record first and wait here afterwards, so that the records get their chance to
        // be written before the next step, above all before the hand-off that ends this process.
        QCoro::Task<void> written = m_log.whenWritten();
        co_await withTimeout(*m_clock, 3s, std::move(written), message);
    } catch (const std::exception &) {
        // Ignored by design: the records are kept in memory either way.
    }
}

// Fetches the manifest and settles on available or upToDate. An HTTP status other than 200 and a
// manifest for another platform go quietly back to idle, while a malformed manifest or a failed
// request ends in the error state. Only the upToDate outcome clears m_update; the others without a
// newer build leave the earlier record in place.
QCoro::Task<std::optional<AppUpdateInfo>> DesktopUpdateService::checkForUpdate(ApiService &api)
{
    // A new check would replace m_update underneath a running download or a finished installer, so
    // these states answer with the held record and send no request.
    if (m_disposed || m_runningDownload || isChecking(m_state) || isDownloadBusy(m_state)
        || m_state == DesktopUpdateState::installing || m_state == DesktopUpdateState::readyToInstall
        || m_state == DesktopUpdateState::paused) {
        // A copy: the task's return moves what it is given.
        std::optional<AppUpdateInfo> held = m_update;
        co_return held;
    }
    // The service can be destroyed while the request is under way; self is null from then on.
    QPointer self(this);
    setState(DesktopUpdateState::checking);
    m_errorText.reset();
    notify();
    try {
        const int runningBuild = m_options.runningBuildNumber.value_or(buildNumberOfProductVersion(productVersion()));
        // Copied before the wait, so api is not needed after the fetch has answered. It must live
        // until then.
        const QString baseUrl = api.baseUrl();
        const QUrl manifestUrl(baseUrl + QStringLiteral("/dl/desktop-update.json"));
        ApiRequest request;
        request.url = manifestUrl;
        request.exactHeaders = HttpHeaders{};
        request.timeout = 15s;
        request.connection = ApiConnection::own;
        const ApiAnswer answer = co_await api.fetch(std::move(request));
        if (!self)
            co_return std::nullopt;
        if (answer.statusCode != 200) {
            setState(DesktopUpdateState::idle);
            notify();
            co_return std::nullopt;
        }
        const std::optional<Json> document = json::parse(answer.body);
        if (!document || !document->is_object())
            throw FormatError(QStringLiteral("更新清单格式无效"));
        AppUpdateInfo info = AppUpdateInfo::fromJson(*document);

        // A manifest without a platform is taken as meant for this build. One that names a
        // platform must equal one of the profile's words once trimmed and lowered, so those words
        // have to be lower case. An empty word list refuses any manifest.
        const QString platform = info.platform.trimmed().toLower();
        const std::vector<std::string> &words = m_options.profile.platformWords;
        const bool forThisBuild = !words.empty()
                                  && (platform.isEmpty()
                                      || std::find(words.begin(), words.end(), platform.toStdString()) != words.end());
        if (!forThisBuild) {
            setState(DesktopUpdateState::idle);
            notify();
            co_return std::nullopt;
        }

        // Without an address the installer is expected beside the manifest, under the profile's
        // default name.
        if (info.url.isEmpty()) {
            info = info.copyWith(baseUrl + QStringLiteral("/dl/") + QString::fromStdString(m_options.profile.defaultInstallerName));
        } else {
            const QUrl given(info.url, QUrl::StrictMode);
            if (!given.isValid())
                throwInvalidUpdateSource();
            // Resolved against the manifest's own address, so "setup.exe" lands in the same /dl/
            // folder. An address that gives a host but no scheme keeps its own host, which the
            // validation below then compares with the cloud's.
            if (given.scheme().isEmpty())
                info = info.copyWith(manifestUrl.resolved(given).toString());
        }
        // Runs after both rewrites above, so that the address checked is the one later fetched. A
        // throw here leads to the error state.
        validateUpdateSource(info, baseUrl, m_options.profile);

        // Only a strictly higher code counts: build 41 is offered code 42, while build 42 is not.
        if (runningBuild < info.versionCode) {
            m_update = info;
            setState(DesktopUpdateState::available);
            notify();
            co_return info;
        }
        // Drops a record held from an earlier check, so that startUpdate has nothing to download.
        m_update.reset();
        setState(DesktopUpdateState::upToDate);
        notify();
        co_return std::nullopt;
    } catch (const std::exception &failure) {
        if (!self)
            co_return std::nullopt;
        m_errorText = errorMessage(failure);
        setState(DesktopUpdateState::error);
        notify();
        co_return std::nullopt;
    }
}

// Starts a run only when none is active, then waits for whichever run exists; without a held
// update it returns at once. Paused and error pass the test, which is how a stopped or failed
// download is taken up again. If the installer was already complete, the download finds it and
// verifies it once more.
QCoro::Task<void> DesktopUpdateService::startUpdate()
{
    if (!m_runningDownload && m_update && !m_disposed && !isChecking(m_state) && !isDownloadBusy(m_state)
        && m_state != DesktopUpdateState::installing) {
        // Both members are set before runDownload is called, because a QCoro task runs at once up
        // to its first suspension and clears them when it ends.
        m_abortTrigger = OneShotSignal();
        m_runningDownload = Completer<void>();
        startDetached(m_log, m_lifetime.token(), kUpdateComponent, QStringLiteral("download_crashed"),
                      runDownload(*m_abortTrigger, *m_runningDownload));
    }
    // Also true when the run started above is already over.
    if (!m_runningDownload)
        co_return;
    // A copy, because runDownload resets the member before it completes the completer that this
    // caller waits on.
    const Completer<void> running = *m_runningDownload;
    co_await running;
}

// Takes the trigger and the completer by value, so both stay usable after the members are reset or
// the service is gone. A path that left without completing finished would keep the callers of
// startUpdate waiting forever.
QCoro::Task<void> DesktopUpdateService::runDownload(OneShotSignal abort, Completer<void> finished)
{
    QPointer self(this);
    m_errorText.reset();
    m_progress = 0;
    m_downloadedBytes = 0;
    // Forgets the installer of an earlier run, so that applyUpdateAndRestart cannot use it while
    // this run is unfinished or after it has failed.
    m_packagePath.reset();
    setState(DesktopUpdateState::downloading);
    notify();
    bool apply = false;
    try {
        const QString installer = co_await downloadInstaller(*m_update, abort);
        if (!self) {
            finished.complete();
            co_return;
        }
        // An abort that arrives just as the transfer ends still counts as a pause, and nothing is
        // installed.
        if (abort.isFired())
            throw NativeUpdateDownloadAborted();
        m_packagePath = installer;
        m_downloadedBytes = QFileInfo(installer).size();
        m_progress = 1;
        setState(DesktopUpdateState::readyToInstall);
        Json fields = Json::object();
        fields["sha256"] = json::fromString(m_update->sha256.toLower());
        fields["file_name"] = json::fromString(QFileInfo(installer).fileName());
        logDownload(QStringLiteral("download_verified"), fields);
        notify();
        // Asked again because a listener to the signals above may have disposed the service, which
        // fires the trigger.
        apply = !abort.isFired();
    } catch (const std::exception &failure) {
        if (!self) {
            finished.complete();
            co_return;
        }
        // Once the trigger has fired, any failure counts as a pause, including a connection error
        // that comes from aborting the request.
        const bool aborted = abort.isFired() || dynamic_cast<const NativeUpdateDownloadAborted *>(&failure);
        if (!aborted) {
            Json fields = Json::object();
            // Read before the state turns to error, so the record names the phase that failed.
            fields["phase"] = json::fromString(desktopUpdateStateName(m_state));
            fields["error"] = json::fromString(errorMessage(failure));
            logDownload(QStringLiteral("download_failed"), fields, QStringLiteral("error"));
            m_errorText = errorMessage(failure);
            setState(DesktopUpdateState::error);
        } else {
            // After abortActiveDownload the state is normally paused already, so stateChanged is
            // not emitted a second time.
            setState(DesktopUpdateState::paused);
            logDownload(QStringLiteral("download_paused"), Json::object());
        }
        notify();
    }
    // Awaited outside the try block, so that trouble during the hand-off is not recorded as a
    // failed download.
    if (apply) {
        co_await applyUpdateAndRestart();
        if (!self) {
            finished.complete();
            co_return;
        }
    }
    // Cleared before finished completes, so a caller resumed by the completion finds no active run
    // and can start another at once.
    m_runningDownload.reset();
    // Marks the trigger as spent after a normal end too, so progress and verification callbacks
    // that still hold it do nothing.
    if (!abort.isFired())
        abort.fire();
    m_abortTrigger.reset();
    finished.complete();
}

// Holds its own copy of the record, so a later change to m_update does not affect the transfer.
QCoro::Task<QString> DesktopUpdateService::downloadInstaller(AppUpdateInfo info, OneShotSignal abort)
{
    const QString target = targetPathFor(info);
    // The .part file grows over several attempts and starts, and the .meta.json file beside it
    // records which release those bytes belong to.
    const QString partial = target + QStringLiteral(".part");
    const QString meta = target + QStringLiteral(".meta.json");
    // Must come before the length is read below, since it may delete a partial file of another
    // release.
    preparePartialFile(info, partial, meta);
    if (abort.isFired())
        throw NativeUpdateDownloadAborted();
    // Shows resumed progress from the start: 30 MB held of 120 MB begins at 0.25. The size is at
    // least 1 after validation, so the division is sound.
    m_downloadedBytes = QFileInfo(partial).exists() ? QFileInfo(partial).size() : 0;
    m_progress = std::clamp(double(m_downloadedBytes) / double(info.size), 0.0, 1.0);
    logDownload(QStringLiteral("download_started"), Json::object());

    QPointer self(this);
    // Shared, so that copies of the callback measure from the same last notice.
    auto lastNotice = std::make_shared<std::chrono::microseconds>(m_clock->monotonic());
    NativeUpdateDownloadOptions options;
    options.abortTrigger = abort;
    options.expectedSize = info.size;
    options.partialFile = partial;
    options.clock = m_clock;
    options.extraCertificateAuthorities = m_options.extraCertificateAuthorities;
    options.onProgress = [self, abort, lastNotice](qint64 received, qint64 total) {
        if (!self || abort.isFired())
            return;
        // The state can be verifying here, when an existing file was checked before the transfer.
        // The return to downloading is then announced without waiting for the interval.
        const bool wasDownloading = self->m_state == DesktopUpdateState::downloading;
        self->m_downloadedBytes = received;
        self->m_progress = total > 0 ? std::clamp(double(received) / double(total), 0.0, 1.0) : 0.0;
        self->setState(DesktopUpdateState::downloading);
        const auto now = self->m_clock->monotonic();
        // Limits notices to about ten a second: with chunks 40 ms apart, those at 40 and 80 ms are
        // skipped and the one at 120 ms is announced. The last chunk is always announced, so the
        // display reaches the full size.
        if (!wasDownloading || received == total || now - *lastNotice > 99ms) {
            self->notify();
            *lastNotice = now;
        }
    };
    options.onVerifying = [self, abort] {
        if (!self || abort.isFired())
            return;
        self->setState(DesktopUpdateState::verifying);
        self->notify();
    };
    options.onRetry = [self](int nextAttempt, const std::exception_ptr &failure, qint64 resumeOffset) {
        if (!self)
            return;
        Json fields = Json::object();
        fields["next_attempt"] = nextAttempt;
        fields["resume_offset"] = resumeOffset;
        fields["error"] = json::fromString(errorMessage(failure));
        self->logDownload(QStringLiteral("download_retry"), fields);
    };
    const QUrl url(info.url);
    const QString installer = co_await downloadVerifiedNativeUpdate(target, info.sha256, url, std::move(options));
    // Only after success. A pause or failure leaves the meta file, which the next start needs to
    // recognise the partial file.
    QFile::remove(meta);
    co_return installer;
}

QString DesktopUpdateService::targetPathFor(const AppUpdateInfo &info) const
{
    const QString folder = m_options.downloadFolder;
    // The folder may sit in a temporary location shared with other users:
    // a link there could lead the installer anywhere, so it is refused; the
    // folder is made user-only, which fails when another user holds it.
    if (QFileInfo(folder).isSymLink())
        throw FileSystemError(QStringLiteral("update download folder is a link"), folder);
    // The path is passed as UTF-16, so folder names outside the local code page survive on
    // Windows.
    if (const std::error_code error = makeUserOnlyFolder(std::filesystem::path(folder.toStdU16String())))
        throw FileSystemError(QStringLiteral("update download folder cannot be used: ")
                                  + QString::fromStdString(error.message()),
                              folder);
    // Only the last segment is kept: "..\x\setup.exe" becomes "setup.exe", so the name cannot lead
    // out of the folder. Backslashes are turned first, because the split looks only for forward
    // slashes.
    QString name = info.resolvedFileName();
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.section(QLatin1Char('/'), -1);
    const QString pattern = QString::fromStdString(m_options.profile.installerNamePattern);
    // An empty pattern refuses any name instead of accepting it. match() searches within the name,
    // so a pattern meant for the whole name has to bring its own anchors.
    if (pattern.isEmpty() || !QRegularExpression(pattern).match(name).hasMatch())
        throw AppError(QStringLiteral("desktop update package name is invalid"));
    return QDir(folder).filePath(name);
}

// Lets a download resume only on bytes of the same release. Version code, address and digest must
// all agree with the meta file, which is then rewritten before the transfer begins, so a run
// stopped midway can still be matched.
void DesktopUpdateService::preparePartialFile(const AppUpdateInfo &info, const QString &partialPath,
                                              const QString &metaPath) const
{
    const std::optional<Json> meta = readUpdateMetaFile(metaPath);
    const bool keep = meta && json::integerLenient(*meta, "version_code") == info.versionCode
                      && json::text(*meta, "url") == info.url
                      && json::text(*meta, "sha256").toLower() == info.sha256.toLower();
    // A removal that fails must stop the run, because new bytes would otherwise be appended to
    // those of another release.
    if (!keep && QFileInfo::exists(partialPath) && !QFile::remove(partialPath))
        throw FileSystemError(QStringLiteral("stale partial download cannot be removed"), partialPath);
    Json document = Json::object();
    document["url"] = json::fromString(info.url);
    document["version_code"] = info.versionCode;
    document["sha256"] = json::fromString(info.sha256);
    document["total_bytes"] = info.size;
    QFile file(metaPath);
    const QByteArray bytes = json::dump(document);
    // The flush belongs to the test, since a full disk may show only when buffered bytes are
    // written out.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        throw FileSystemError(QStringLiteral("update meta file cannot be written: ") + file.errorString(), metaPath);
}

// Acts only while downloading or verifying, so an installation that has begun is not interrupted.
// The state is set here as well, so the pause shows even when the run itself winds up later.
void DesktopUpdateService::abortActiveDownload()
{
    if (!m_abortTrigger || m_abortTrigger->isFired() || !isDownloadBusy(m_state))
        return;
    m_abortTrigger->fire();
    setState(DesktopUpdateState::paused);
    notify();
}

// Prepares the hand-off, launches the updater and exits only after the updater has answered.
// Without an answer the updater is killed and the application goes on in the error state.
QCoro::Task<void> DesktopUpdateService::applyUpdateAndRestart()
{
    QPointer self(this);
    if (!m_packagePath) {
        m_errorText = QStringLiteral("更新包尚未下载");
        setState(DesktopUpdateState::error);
        notify();
        co_return;
    }
    setState(DesktopUpdateState::installing);
    notify();
    std::optional<QString> failureText;
    try {
        const QString executable = m_options.executablePath.isEmpty() ? QCoreApplication::applicationFilePath()
                                                                      : m_options.executablePath;
        DesktopUpdateHandoffRequest request;
        request.executablePath = QDir::toNativeSeparators(QFileInfo(executable).absoluteFilePath());
        // A localAppData set in the options wins even when it is blank; the environment is used
        // only when none is set.
        request.installDir = resolveDesktopInstallFolder(
            QDir::toNativeSeparators(QFileInfo(executable).absolutePath()),
            m_options.localAppData.value_or(qEnvironmentVariable("LOCALAPPDATA")));
        request.mainPid = QCoreApplication::applicationPid();
        request.packagePath = *m_packagePath;
        request.expectedSha256 = m_update ? m_update->sha256 : QString();
        request.expectedVersion = m_update ? m_update->resolvedVersionLabel() : QString();
        const PreparedDesktopUpdateHandoff prepared = m_handoff.prepare(request);
        Json fields = Json::object();
        fields["attempt_id"] = json::fromString(prepared.attemptId);
        fields["target_version"] = json::fromString(request.expectedVersion);
        log(QStringLiteral("update_handoff_prepared"), fields);
        // Before the launch, because an answer from the updater leads straight to the exit.
        co_await waitForLog();
        if (!self)
            co_return;

        const qint64 updaterPid = launchDesktopUpdateHandoff(prepared, m_options.interpreter);
        Json started = Json::object();
        started["attempt_id"] = json::fromString(prepared.attemptId);
        started["updater_pid"] = updaterPid;
        log(QStringLiteral("update_handoff_process_started"), started);

        const bool acknowledged = co_await m_handoff.waitForHandshake(prepared);
        if (!self)
            co_return;
        if (acknowledged) {
            // The default only asks the event loop to quit and then returns, so the coroutine ends
            // normally and the state stays installing.
            m_options.exitOperation(0);
            co_return;
        }
        // The installer must never run behind a living application.
        forceKillProcess(updaterPid);
        const std::optional<DesktopUpdateResult> status = m_handoff.readLatestResult();
        // The latest result may stem from an earlier attempt, so its details are logged only when
        // the attempt ids agree.
        const bool ours = status && status->attemptId == prepared.attemptId;
        // Read after the kill, so that it can include the last lines the updater wrote.
        const QString tail = m_handoff.readLogTail(prepared);
        m_errorText = QStringLiteral("无法启动更新程序，请重试。Tovira 已保持运行。");
        setState(DesktopUpdateState::error);
        Json timeout = Json::object();
        timeout["attempt_id"] = json::fromString(prepared.attemptId);
        timeout["updater_pid"] = updaterPid;
        timeout["status_state"] = json::fromString(ours ? status->statusState : QString());
        timeout["status_phase"] = json::fromString(ours ? status->phase : QString());
        timeout["status_error"] = json::fromString(ours ? status->errorCode : QString());
        timeout["updater_log_tail"] = json::fromString(tail);
        log(QStringLiteral("update_handoff_timeout"), timeout, QStringLiteral("error"));
        co_await waitForLog();
        // stateChanged has already gone out; changed() follows once the log is written or its wait
        // has ended.
        if (self)
            notify();
    } catch (const std::exception &failure) {
        failureText = errorMessage(failure);
    }
    // Awaited outside the handler: a coroutine cannot suspend inside one.
    if (!failureText || !self)
        co_return;
    m_errorText = *failureText;
    setState(DesktopUpdateState::error);
    Json fields = Json::object();
    fields["error"] = json::fromString(*failureText);
    log(QStringLiteral("update_handoff_failed"), fields, QStringLiteral("error"));
    co_await waitForLog();
    if (self)
        notify();
}

QCoro::Task<void> DesktopUpdateService::capturePreviousUpdateResult()
{
    QPointer self(this);
    // A named value: g++ 12 destroys a lambda argument of a co_await twice.
    std::function<bool()> stillWanted = [self] { return !self.isNull() && !self->m_disposed; };
    const std::optional<DesktopUpdateResult> result = co_await m_handoff.waitForTerminalResult(std::move(stillWanted));
    // No result, an unfinished one or one already reported leaves the state as it is.
    if (!self || !result || !result->isTerminal() || result->reported)
        co_return;
    const bool succeeded = result->statusState == QLatin1String("succeeded");
    Json fields = Json::object();
    fields["attempt_id"] = json::fromString(result->attemptId);
    fields["target_version"] = json::fromString(result->targetVersion);
    fields["phase"] = json::fromString(result->phase);
    fields["error_code"] = json::fromString(result->errorCode);
    fields["fallback_started"] = result->fallbackStarted;
    // Logged only when it is a whole number; a missing or differently typed value is left out of
    // the record.
    if (const Json *code = json::member(result->document, "installer_exit_code");
        code && code->is_number_integer())
        fields["installer_exit_code"] = *code;
    log(succeeded ? QStringLiteral("update_succeeded") : QStringLiteral("update_failed"), fields,
        succeeded ? QStringLiteral("info") : QStringLiteral("error"));
    co_await waitForLog();
    if (!self)
        co_return;
    // Marked after the logging, so a process that ends in between reports the result again at the
    // next start and does not lose it.
    m_handoff.markReported(*result);
    if (succeeded)
        co_return;
    m_errorText = result->errorCode.isEmpty() ? QStringLiteral("上次更新未完成")
                                              : QStringLiteral("上次更新未完成：") + result->errorCode;
    // A failed earlier update shows as an error, a state from which checkForUpdate may still run.
    setState(DesktopUpdateState::error);
    notify();
}
