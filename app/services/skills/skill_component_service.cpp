/*
 * Installs a skill's component on disk and gives the path of its entry point, as a chain of
 * coroutines around one shared, read-only settings object. A request passes the platform check,
 * joins or starts a run under the manifest's install key, and ends early when the version on disk
 * has its entry point and a matching receipt. Otherwise the archive is downloaded and hashed,
 * unpacked on a worker thread into a staging folder, moved to the version folder and bootstrapped.
 * The receipt is written after those steps, because later runs take it as the sign of a complete
 * version. Failures travel as exceptions, and two scope guards remove what the run left on disk.
 */
#include "services/skills/skill_component_service.h"

#include "agent_kernel/agent_child_environment.h"
#include "core/atomic_file.h"
#include "core/child_process_start.h"
#include "core/clock.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/folders.h"
#include "core/sha256.h"
#include "core/worker_thread.h"
#include "platform/forced_process_kill.h"
#include "platform/skill_component_platform.h"
#include "services/cloud/api_service.h"
#include "services/cloud/streamed_get.h"
#include "services/codex_runtime/codex_runtime_archive.h"
#include "services/desktop/runtime_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>

#include <archive.h>
#include <archive_entry.h>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

// Filled in by the constructor and constant afterwards, so the service and its runs can share it
// without copying. The clock is not owned: an injected one has to outlive the runs, which may go
// on after the service.
struct SkillComponentService::Settings {
    QString root;
    QString baseUrl;
    Clock *clock;
    SkillComponentPlatformProfile platform;
    std::chrono::milliseconds bootstrapWait;
    qint64 maxExpandedBytes;
};

namespace {

// Rejects content that breaks a rule of the manifest or the archive. Local disk failures throw
// FileSystemError instead, so a caller can tell the two apart.
[[noreturn]] void failSkillComponent(const char *message)
{
    throw FormatError(QString::fromUtf8(message));
}

// The temporaries of one installation, removed however it ends.
struct SkillComponentScratch {
    // An empty path means there is nothing to remove. Each path is set just before the step that
    // creates it, so a step that fails halfway is cleaned up too.
    QString downloadFile;
    QString stagingFolder;
    ~SkillComponentScratch()
    {
        if (!downloadFile.isEmpty())
            QFile::remove(downloadFile);
        if (!stagingFolder.isEmpty())
            QDir(stagingFolder).removeRecursively();
    }
};

// Unless disarmed, removes an installed version whose installation failed
// after it was moved into place.
struct SkillComponentVersionGuard {
    // Cleared once the receipt and current.json are both written. Until then an exception takes
    // the whole version with it.
    QString folder;
    ~SkillComponentVersionGuard()
    {
        if (!folder.isEmpty())
            QDir(folder).removeRecursively();
    }
};

// A receipt that does not read as a JSON object counts as no receipt: the
// version is then installed again, which repairs it.
bool skillComponentReceiptMatches(const QString &receiptFile, const QString &sha256)
{
    QFile file(receiptFile);
    // A missing file has size 0, so it passes the size test and is turned down by open(). The 64
    // KiB limit keeps an overgrown file from being read into memory.
    if (file.size() > 64 * 1024 || !file.open(QIODevice::ReadOnly))
        return false;
    const std::optional<Json> receipt = json::parse(file.readAll());
    if (!receipt || !receipt->is_object())
        return false;
    // The receipt's side is lowered but the argument is not, so callers have to pass the hash in
    // lower case; otherwise the version would be installed again on every request.
    return json::text(*receipt, "sha256").toLower() == sha256;
}

// Applies the scheme rule to the resolved address, because an absolute download path replaces the
// base altogether, host included. A relative path follows the usual rules: a base path of "/api/"
// and "files/a.zip" give "/api/files/a.zip".
QUrl skillComponentDownloadUrl(const QString &baseUrl, const QString &downloadPath)
{
    const QUrl url = QUrl(baseUrl).resolved(QUrl(downloadPath));
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    // These two spellings are compared as text, so plain HTTP to the IPv6 loopback address is
    // refused.
    const bool loopback = host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost");
    if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && loopback))
        throw HttpError(0, QStringLiteral("skill component download requires HTTPS"));
    return url;
}

// Streams the archive into the target and hashes it on the way, so the file need not be read back.
// The size is checked against the response head, before each chunk and after the end. A failure
// leaves a partial file, which the caller's scratch removes.
QCoro::Task<void> downloadSkillComponent(std::shared_ptr<const SkillComponentService::Settings> settings,
                                         SkillComponentManifest manifest, QString target)
{
    const QUrl url = skillComponentDownloadUrl(settings->baseUrl, manifest.downloadPath);
    // A std::function needs copyable captures and QFile cannot be copied, so the callback and this
    // coroutine share it through a pointer.
    auto file = std::make_shared<QFile>(target);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileSystemError(QStringLiteral("Cannot write ") + target + QStringLiteral(": ") + file->errorString(),
                              target);
    auto hash = std::make_shared<Sha256>();
    auto received = std::make_shared<qint64>(0);
    const qint64 size = manifest.size;
    // A response without a length is accepted here; the count of received bytes then decides.
    const std::function<void(std::optional<qint64>)> onHead = [size](std::optional<qint64> length) {
        if (length && *length != size)
            failSkillComponent("skill component size changed");
    };
    const std::function<void(const QByteArray &)> onChunk = [file, hash, received, size,
                                                             target](const QByteArray &chunk) {
        // Compares with the room left, so no sum can overflow. With a size of 1000 and 900
        // received, a chunk of 100 bytes passes and one of 101 throws before any of it is written.
        if (chunk.size() > size - *received)
            failSkillComponent("skill component exceeds declared size");
        if (file->write(chunk) != chunk.size())
            throw FileSystemError(QStringLiteral("Cannot write ") + target + QStringLiteral(": ")
                                      + file->errorString(),
                                  target);
        hash->addData(chunk);
        *received += chunk.size();
    };
    // A client of its own, closed with this download.
    const std::unique_ptr<QNetworkAccessManager, void (*)(QNetworkAccessManager *)> client(
        new QNetworkAccessManager, [](QNetworkAccessManager *manager) { manager->deleteLater(); });
    QNetworkRequest request(url);
    const StreamedGetLimits limits{30s, 45s, QStringLiteral("skill component download timed out"),
                                   QStringLiteral("skill component download was cancelled")};
    const int status = co_await streamedGet(client.get(), request, settings->clock, limits, onChunk, onHead);
    if (status != 200)
        throw HttpError(status, QStringLiteral("skill component download failed: HTTP ") + QString::number(status));
    // close() returns nothing, so a late write failure, such as a full disk, would go unnoticed
    // without this flush.
    if (!file->flush())
        throw FileSystemError(QStringLiteral("Cannot write ") + target, target);
    file->close();
    // Excess data was already stopped chunk by chunk, which leaves a shortfall as the one size
    // error to find. It is tested before the hash so that a cut-off transfer is reported as
    // incomplete and not as an integrity failure.
    if (*received < size)
        failSkillComponent("skill component download is incomplete");
    if (hash->hexResult() != manifest.sha256)
        failSkillComponent("skill component integrity check failed");
}

// Writes one regular file and adds its bytes to the total for the whole archive. With a limit of
// 100, entries of 60 and 50 bytes fail in the second one, at 110; the block that crosses the limit
// is not written.
void writeSkillComponentEntry(struct archive *reader, struct archive_entry *entry, const QString &target,
                              qint64 &expanded, qint64 maxExpanded)
{
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileSystemError(QStringLiteral("Cannot write ") + target + QStringLiteral(": ") + out.errorString(),
                              target);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        // Zero marks the end of this entry's data. Warnings are negative in libarchive as well, so
        // here they end the unpacking, while the header loop in unpackSkillComponent lets them
        // pass.
        const la_ssize_t count = archive_read_data(reader, buffer.data(), size_t(buffer.size()));
        if (count == 0)
            break;
        if (count < 0) {
            const char *reason = archive_error_string(reader);
            throw FormatError(QStringLiteral("skill component archive is unreadable")
                              + (reason ? QStringLiteral(": ") + QString::fromUtf8(reason) : QString()));
        }
        // Counted as the data expands, not as the headers declare it.
        expanded += count;
        if (expanded > maxExpanded)
            failSkillComponent("skill component archive is too large");
        if (out.write(buffer.constData(), count) != count)
            throw FileSystemError(QStringLiteral("Cannot write ") + target + QStringLiteral(": ") + out.errorString(),
                                  target);
    }
    out.close();
    // Of the archived mode just the execute bits matter, and any one of them makes the file
    // executable for everyone: 0700 becomes 0755, 0666 becomes 0644. Bits such as setuid are not
    // carried over.
    const bool executable = (archive_entry_perm(entry) & 0111) != 0;
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    if (executable)
        permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    QFile::setPermissions(target, permissions);
}

// Blocking: runs on a worker thread. Every entry is written by this code,
// never by libarchive's own extraction, so that nothing but plain files and
// folders reaches the disk.
void unpackSkillComponent(const QString &archiveFile, const QString &stagingFolder, qint64 maxExpanded)
{
    ArchiveFileSource source;
    const ZipArchiveReader reader =
        openZipArchiveFile(source, archiveFile, QStringLiteral("skill component archive is unreadable"));
    // Brought to the same absolute, cleaned form as the targets below, since the prefix test
    // compares plain text.
    const QString staging = QDir::cleanPath(QFileInfo(stagingFolder).absoluteFilePath());
    qint64 expanded = 0;
    struct archive_entry *entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // After a warning the header is still usable, so the entry is processed; other results end
        // the run.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            const char *reason = archive_error_string(reader.get());
            throw FormatError(QStringLiteral("skill component archive is unreadable")
                              + (reason ? QStringLiteral(": ") + QString::fromUtf8(reason) : QString()));
        }
        // Backslashes are turned first, so that a name like "a\..\b" is split into segments on
        // every platform. A colon could name a Windows drive or an alternate data stream.
        const QString name = archiveEntryName(entry).replace(u'\\', u'/');
        bool unsafe = name.startsWith(u'/') || name.contains(u':') || name.contains(QChar(0));
        // Segments are compared whole: "a..b" passes, while "a/../b" is refused even though it
        // would stay inside the staging folder.
        for (const QString &segment : name.split(u'/')) {
            if (segment == QLatin1String(".."))
                unsafe = true;
        }
        if (unsafe)
            failSkillComponent("skill component archive path is unsafe");
        const QString target = QDir::cleanPath(staging + u'/' + name);
        // Tests the resolved path as well. The trailing slash keeps a sibling whose name merely
        // begins like the staging folder from matching; it also refuses an entry such as "./" that
        // resolves to the staging folder itself.
        if (!target.startsWith(staging + u'/'))
            failSkillComponent("skill component archive escaped staging");
        const auto type = archive_entry_filetype(entry);
        // Links have a test of their own because a hard link can carry the type of a regular file.
        if (isArchiveLink(entry) || (type != AE_IFDIR && type != AE_IFREG))
            failSkillComponent("skill component archive holds a link or a special file");
        if (type == AE_IFDIR) {
            makeFolder(target);
            continue;
        }
        // An archive need not list its folders, or may list them after their files, so the parent
        // is made here.
        makeFolder(QFileInfo(target).path());
        writeSkillComponentEntry(reader.get(), entry, target, expanded, maxExpanded);
    }
}

// Runs the script and suspends until it ends, fails to start or is killed at the deadline. Exit
// code 0 is the one normal return; otherwise it throws, with the script's standard error as the
// text when there is some.
QCoro::Task<void> runSkillComponentBootstrap(std::shared_ptr<const SkillComponentService::Settings> settings,
                                             QString bootstrapFile, QString versionFolder)
{
    if (!QFileInfo(bootstrapFile).isFile())
        throw StateError(QStringLiteral("skill component bootstrap is missing"));
    const ProgramInvocation invocation =
        settings->platform.bootstrap(QDir::toNativeSeparators(bootstrapFile), QDir::toNativeSeparators(versionFolder));
    QStringList arguments;
    for (const std::string &argument : invocation.arguments)
        arguments << QString::fromStdString(argument);

    // Freed later: this coroutine resumes inside the process's own signal.
    const std::shared_ptr<QProcess> process(new QProcess, [](QProcess *object) { object->deleteLater(); });
    process->setProgram(QString::fromStdString(invocation.program));
    process->setArguments(arguments);
    process->setWorkingDirectory(versionFolder);
    process->setProcessEnvironment(helperProcessEnvironment());
    // A script that asks for input reads end of file at once instead of waiting out the deadline.
    process->setStandardInputFile(QProcess::nullDevice());
    // In a group of its own, so that a script that outlives its wait can be
    // ended with everything it started.
    startApartFromApplication(*process);
    const Completer<void> ended;
    QObject::connect(process.get(), &QProcess::finished, process.get(), [ended] { ended.complete(); });
    // QProcess emits no finished() when the program cannot be started, so without this the wait
    // would not end. Other errors are left alone: a crash is followed by finished().
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(), [ended](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended.complete();
    });
    bool timedOut = false;
    QProcess *raw = process.get();
    // Only kills and sets the flag; the finished() that follows completes the wait, so the
    // exception is thrown by the coroutine and not inside the timer callback. If ending the tree
    // fails, at least the script itself is killed.
    ClockTimer deadline = settings->clock->singleShot(settings->bootstrapWait, [&timedOut, raw] {
        timedOut = true;
        if (raw->state() != QProcess::NotRunning && !forceKillProcessTree(raw->processId()))
            raw->kill();
    });
    process->start();
    co_await ended;
    deadline.cancel();
    // Tested first, because a killed process also reports a crash and would otherwise pass for an
    // ordinary bootstrap failure.
    if (timedOut)
        throw TimeoutError(QStringLiteral("skill component bootstrap timed out"), settings->bootstrapWait);
    if (process->error() == QProcess::FailedToStart)
        throw AppError(QStringLiteral("component bootstrap failed: ") + process->errorString());
    if (process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0)
        co_return;
    const QString standardError = QString::fromUtf8(process->readAllStandardError()).trimmed();
    throw AppError(standardError.isEmpty() ? QStringLiteral("component bootstrap failed") : standardError);
}

// Of these fields skillComponentReceiptMatches reads back just sha256, so changing that key would
// make installed versions look incomplete.
QByteArray skillComponentReceipt(const SkillComponentManifest &manifest, Clock &clock)
{
    Json receipt = Json::object();
    receipt["component_id"] = json::fromString(manifest.componentId);
    receipt["version"] = json::fromString(manifest.version);
    receipt["sha256"] = json::fromString(manifest.sha256);
    receipt["installed_at"] = json::fromString(clock.now().toUtc().toIso8601());
    return json::dump(receipt);
}

// Until the old version folder is removed, a failure leaves an earlier installation of this
// version as it was. From that removal on, a failure leaves no version at all.
QCoro::Task<InstalledSkillComponent> installSkillComponent(
    std::shared_ptr<const SkillComponentService::Settings> settings, SkillComponentManifest manifest)
{
    const QString componentFolder = QDir(settings->root).filePath(manifest.componentId);
    const QString versionFolder = QDir(componentFolder).filePath(manifest.version);
    const QString entrypoint = QDir(versionFolder).filePath(manifest.entrypoint);
    const QString receiptFile = QDir(versionFolder).filePath(QStringLiteral(".installed.json"));
    // Both tests are needed: a receipt can outlive a deleted entry point, and the same version may
    // come with a new hash. Other files of the version are not examined.
    if (QFileInfo(entrypoint).isFile() && skillComponentReceiptMatches(receiptFile, manifest.sha256))
        co_return InstalledSkillComponent{entrypoint};

    makeFolder(componentFolder);
    // The time stamp keeps this run's temporary names apart from leftovers of a run that was cut
    // off before it could clean up.
    const QString micros = QString::number(settings->clock->now().microsecondsSinceEpoch());
    SkillComponentScratch scratch;
    scratch.downloadFile = QDir(componentFolder)
                               .filePath(u'.' + manifest.fileName + u'.' + micros + QStringLiteral(".download"));
    co_await downloadSkillComponent(settings, manifest, scratch.downloadFile);

    // Staged beside the version folder, normally on the same volume, so that the move below is a
    // plain rename.
    scratch.stagingFolder =
        QDir(componentFolder).filePath(u'.' + manifest.version + u'.' + micros + QStringLiteral(".installing"));
    makeFolder(scratch.stagingFolder);
    // The worker thread gets its own copies and does not reach into this coroutine's variables.
    const QString archiveFile = scratch.downloadFile;
    const QString stagingFolder = scratch.stagingFolder;
    const qint64 maxExpanded = settings->maxExpandedBytes;
    std::function<void()> unpack = [archiveFile, stagingFolder, maxExpanded] {
        unpackSkillComponent(archiveFile, stagingFolder, maxExpanded);
    };
    co_await runOnWorkerThread<void>(std::move(unpack));
    // Checked before the old version is touched, so an archive without its entry point cannot cost
    // a working installation.
    if (!QFileInfo(QDir(scratch.stagingFolder).filePath(manifest.entrypoint)).isFile())
        throw StateError(QStringLiteral("skill component entrypoint is missing"));

    // QDir::rename does not replace an existing folder, so the old one has to go first.
    if (QFileInfo::exists(versionFolder) && !QDir(versionFolder).removeRecursively())
        throw FileSystemError(QStringLiteral("Cannot remove ") + versionFolder, versionFolder);
    if (!QDir().rename(scratch.stagingFolder, versionFolder))
        throw FileSystemError(QStringLiteral("Cannot move ") + scratch.stagingFolder + QStringLiteral(" to ")
                                  + versionFolder,
                              versionFolder);
    // From here the files stand under their final name, and the guard below takes over the cleanup
    // from the scratch.
    scratch.stagingFolder.clear();
    SkillComponentVersionGuard installed{versionFolder};
    // Runs after the move, so that absolute paths the script records point to the final folder.
    if (!manifest.bootstrap.isEmpty())
        co_await runSkillComponentBootstrap(settings, QDir(versionFolder).filePath(manifest.bootstrap), versionFolder);
    // If the program dies before this write, the version stays without a matching receipt and the
    // next request installs it again.
    atomic_file::write(receiptFile, skillComponentReceipt(manifest, *settings->clock));
    // Written just by runs that install something; reusing another version leaves current.json as
    // it is.
    Json current = Json::object();
    current["version"] = json::fromString(manifest.version);
    atomic_file::write(QDir(componentFolder).filePath(QStringLiteral("current.json")), json::dump(current));
    installed.folder.clear();
    co_return InstalledSkillComponent{entrypoint};
}

} // namespace

SkillComponentPlatformProfile SkillComponentPlatformProfile::current()
{
    SkillComponentPlatformProfile profile;
    profile.platform = QString::fromLatin1(skillComponentPlatformName());
    // toStdString() gives UTF-8, which runSkillComponentBootstrap reads back with fromStdString(),
    // so paths outside ASCII survive the round trip.
    profile.bootstrap = [](const QString &bootstrapFile, const QString &componentRoot) {
        return skillComponentBootstrapInvocation(bootstrapFile.toStdString(), componentRoot.toStdString());
    };
    return profile;
}

// Copies what the runs need and keeps no reference to the API service. The base URL is read once,
// so a later change there does not reach this object.
SkillComponentService::SkillComponentService(ApiService &api, SkillComponentServiceOptions options)
{
    auto settings = std::make_shared<Settings>();
    settings->root = options.root.isEmpty() ? QDir(RuntimePaths::ensureDataDir()).filePath(QStringLiteral("Components"))
                                            : options.root;
    settings->baseUrl = api.baseUrl();
    settings->clock = options.clock ? options.clock : &Clock::system();
    settings->platform = options.platform ? *options.platform : SkillComponentPlatformProfile::current();
    settings->bootstrapWait = options.bootstrapWait;
    settings->maxExpandedBytes = options.maxExpandedBytes;
    m_settings = std::move(settings);
}

SkillComponentService::~SkillComponentService() = default;

const QString &SkillComponentService::root() const
{
    return m_settings->root;
}

// A manifest that cannot be read fails inside the coroutine, so the exception reaches the caller
// when it awaits the task and not at the call.
QCoro::Task<InstalledSkillComponent> SkillComponentService::ensureFromJson(Json manifest)
{
    SkillComponentManifest read = SkillComponentManifest::fromJson(manifest);
    co_return co_await ensureInstalled(std::move(read));
}

QCoro::Task<InstalledSkillComponent> SkillComponentService::ensureInstalled(SkillComponentManifest manifest)
{
    if (manifest.platform != m_settings->platform.platform)
        throw UnsupportedOperationError(QStringLiteral("skill component is unavailable on this platform"));
    // The run holds the settings by value: it goes on after this service.
    const std::shared_ptr<const Settings> settings = m_settings;
    // Holds copies of the settings and the manifest, since the run may outlast this call and its
    // arguments.
    auto start = [settings, manifest] { return installSkillComponent(settings, manifest); };
    // No member is touched once the wait below begins, so resuming does not depend on the service
    // still being there.
    QCoro::Task<InstalledSkillComponent> install = m_installs.run(manifest.installKey(), std::move(start));
    co_return co_await std::move(install);
}
