/*
 * Manages the Codex runtimes installed under one root folder and picks the one to run. Each
 * version has a folder under "versions" with a receipt, and current.json names the current and the
 * previous version. An installation is extracted and verified in a staging folder, given its
 * receipt and then renamed into place; activate() selects it in a separate step, and rollback()
 * returns to the previous one. Resolving first repairs the pointers and clears abandoned staging
 * folders, then weighs the managed runtime against the one shipped with the application. Apart
 * from the extraction, the work runs on the calling thread.
 */
#include "services/codex_runtime/codex_runtime_store.h"

#include "core/folders.h"
#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/read_to_end.h"
#include "core/worker_thread.h"
#include "models/codex_runtime_manifest.h"
#include "models/safe_relative_path.h"
#include "models/semantic_version.h"
#include "services/codex_runtime/codex_runtime_archive.h"
#include "services/codex_runtime/codex_runtime_unavailable_error.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <nlohmann/json.hpp>

namespace {

const QString kReceiptName = QStringLiteral(".installed.json");
const QString kPackageName = QStringLiteral("codex-package.json");

// Staging folders of the installations that this process is running, by
// canonical path. Every store of the process consults it, so that a
// resolution (which initializes) does not delete the folder of an
// installation in flight. Event-loop thread only.
QSet<QString> &stagingInProgress()
{
    static QSet<QString> folders;
    return folders;
}

// Keeps a staging folder listed as in use for as long as the object lives, including while the
// installing coroutine is suspended, and takes it off the list however the scope is left. The path
// must be canonical, because initializeNow() looks it up in that form.
class StagingRegistration {
public:
    explicit StagingRegistration(QString path)
        : m_path(std::move(path))
    {
        stagingInProgress().insert(m_path);
    }
    ~StagingRegistration() { stagingInProgress().remove(m_path); }
    StagingRegistration(const StagingRegistration &) = delete;
    StagingRegistration &operator=(const StagingRegistration &) = delete;

private:
    QString m_path;
};

// Yields a path with forward slashes and no trailing one, so that the code below can append
// "/name" to it and compare prefixes.
QString normalised(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

// A link is removed itself; what it points at is never touched.
void removeTree(const QString &path)
{
    const QFileInfo info(path);
    const bool removed = info.isSymLink() ? QFile::remove(path) : QDir(path).removeRecursively();
    if (!removed)
        throw FileSystemError(QStringLiteral("Cannot delete ") + QDir::toNativeSeparators(path), path);
}

// The folders directly inside a folder, links not followed (a link is left
// alone whatever it points at).
QFileInfoList subfolders(const QString &folder)
{
    const QDir dir(folder);
    if (!dir.isReadable())
        throw FileSystemError(QStringLiteral("Cannot list ") + QDir::toNativeSeparators(folder), folder);
    // Hidden is needed because staging folders start with a dot, which hides them on Unix; without
    // it initializeNow() would not find abandoned ones there.
    return dir.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks);
}

// The folder itself does not count. An empty folder text, which canonicalFilePath() gives for a
// missing path, is refused, as otherwise any absolute Unix path would match the bare slash.
bool liesStrictlyInside(const QString &path, const QString &folder)
{
    return !folder.isEmpty() && path.startsWith(folder + QLatin1Char('/'));
}

// Lenient: a missing, unreadable or malformed file gives none.
std::optional<Json> readJsonObject(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const std::optional<QByteArray> content = readToEnd(file);
    if (!content)
        return std::nullopt;
    auto value = json::parse(*content);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

// The test that content must pass to be taken as the pointer file. readPointersNow() relies on it
// when it uses the parsed result without checking it again.
bool isPointerDocument(const QByteArray &content)
{
    const auto value = json::parse(content);
    return value && value->is_object() && json::integer(*value, "schema") == 1;
}

bool isNonEmptyFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

} // namespace

CodexRuntimeStore::CodexRuntimeStore(QString root, const CodexRuntimeLayout &layout)
    : CodexRuntimeStore(std::move(root), layout, Clock::system())
{
}

// The clock is kept by address and shared by copies of the store, such as the one installStaged()
// makes, so it must outlive them all.
CodexRuntimeStore::CodexRuntimeStore(QString root, const CodexRuntimeLayout &layout, Clock &clock)
    : m_root(normalised(root))
    , m_layout(layout)
    , m_clock(&clock)
{
}

QString CodexRuntimeStore::nativePath(const QString &path) const
{
    return QDir::toNativeSeparators(path);
}

qint64 CodexRuntimeStore::nowMicros() const
{
    return m_clock->now().microsecondsSinceEpoch();
}

QString CodexRuntimeStore::versionsDirectory() const
{
    return nativePath(m_root + QStringLiteral("/versions"));
}

QString CodexRuntimeStore::downloadsDirectory() const
{
    return nativePath(m_root + QStringLiteral("/downloads"));
}

QString CodexRuntimeStore::pointerFile() const
{
    return nativePath(m_root + QStringLiteral("/current.json"));
}

QString CodexRuntimeStore::pointerBackupFile() const
{
    return nativePath(m_root + QStringLiteral("/current.json.bak"));
}

QString CodexRuntimeStore::updateStateFile() const
{
    return nativePath(m_root + QStringLiteral("/update-state.json"));
}

// The gate between a version text and a path: text that does not match the version pattern raises
// ArgumentError instead of naming some other folder. The result keeps forward slashes for internal
// use; versionDirectory() gives the native form.
QString CodexRuntimeStore::versionPath(const QString &version) const
{
    if (!matchesVersionPattern(version))
        throw ArgumentError(QStringLiteral("Invalid Codex runtime version: ") + version);
    return m_root + QStringLiteral("/versions/") + version;
}

QString CodexRuntimeStore::versionDirectory(const QString &version) const
{
    return nativePath(versionPath(version));
}

// Gives default pointers when no acceptable pointer document is found, so a fresh root is not an
// error.
CodexRuntimePointers CodexRuntimeStore::readPointersNow() const
{
    const auto content = atomic_file::readWithBackup(m_root + QStringLiteral("/current.json"), &isPointerDocument);
    if (!content)
        return {};
    return CodexRuntimePointers::fromJson(*json::parse(*content));
}

void CodexRuntimeStore::writePointers(const CodexRuntimePointers &pointers) const
{
    // The temporary file lies beside the pointer file and carries the time in microseconds, so
    // that writes at different times do not share one.
    const QString temp = m_root + QStringLiteral("/current.json.") + QString::number(nowMicros()) + QStringLiteral(".tmp");
    atomic_file::writeWithBackup(m_root + QStringLiteral("/current.json"), json::dump(pointers.toJson()), temp);
}

namespace {

// Checks the version itself and gives none instead of raising, so that text from the pointer file,
// including an empty one, can be passed in unchecked.
std::optional<Json> readReceipt(const QString &root, const QString &version)
{
    if (!matchesVersionPattern(version))
        return std::nullopt;
    return readJsonObject(root + QStringLiteral("/versions/") + version + QLatin1Char('/') + kReceiptName);
}

} // namespace

// Tells whether a version's folder is complete and consistent: receipt, required files, package
// description and recorded sizes must all agree. An unusable version text gives false, since
// readReceipt() rejects it before versionPath() could raise.
bool CodexRuntimeStore::isValidVersion(const QString &version) const
{
    const auto receipt = readReceipt(m_root, version);
    if (!receipt)
        return false;
    const auto executable = json::string(*receipt, "executable");
    // The executable must be the one this layout expects, so a receipt written for a different
    // layout does not count.
    if (json::integer(*receipt, "schema") != 1 || json::string(*receipt, "version") != version
        || executable != m_layout.executablePath)
        return false;

    const QString folder = versionPath(version) + QLatin1Char('/');
    for (const QString &required : m_layout.requiredFiles) {
        if (!isNonEmptyFile(folder + required))
            return false;
    }

    // The runtime's own description must name the same version and executable as the receipt,
    // which shows up a folder whose content belongs to another version.
    const auto package = readJsonObject(folder + kPackageName);
    if (!package || json::string(*package, "version") != version || json::string(*package, "entrypoint") != executable)
        return false;

    // Sizes only: the hashes were checked once, when the version was installed.
    const Json *files = json::member(*receipt, "files");
    // A receipt without a file list is accepted on the checks above alone.
    if (!files || !files->is_array())
        return true;
    for (const Json &element : *files) {
        if (!element.is_object())
            return false;
        const QString path = json::textForm(element, "path");
        // The path comes from a file on disk, so it is checked before it is joined to the folder;
        // an unsafe one makes the whole version invalid.
        if (!safeRelativePath(path))
            return false;
        const QFileInfo info(folder + path);
        const Json *size = json::member(element, "size");
        if (!info.isFile() || !size || json::asInteger(*size) != info.size())
            return false;
    }
    return true;
}

std::optional<ResolvedCodexRuntime> CodexRuntimeStore::managedRuntime(const QString &version) const
{
    if (!isValidVersion(version))
        return std::nullopt;
    const QString executable = QFileInfo(versionPath(version) + QLatin1Char('/') + m_layout.executablePath).absoluteFilePath();
    return ResolvedCodexRuntime{nativePath(executable), version, true};
}

// Finds the runtime shipped with the application. Gives none when there is no folder, no readable
// package description, or no usable version or entry point in it; raises StateError when the
// description is good but a required file is missing.
std::optional<ResolvedCodexRuntime> CodexRuntimeStore::bootstrapRuntime(const QString &applicationFolder) const
{
    if (applicationFolder.trimmed().isEmpty())
        return std::nullopt;
    const QString shipped = normalised(applicationFolder) + QLatin1Char('/') + m_layout.shippedRuntimeFolder();
    if (!QFileInfo(shipped + QLatin1Char('/') + kPackageName).isFile())
        return std::nullopt;
    const auto package = readJsonObject(shipped + QLatin1Char('/') + kPackageName);
    if (!package)
        return std::nullopt;
    const QString version = json::textForm(*package, "version").trimmed();
    // Backslashes are turned before the safety check, so that the check and the path built below
    // work on the same text.
    const QString entrypoint = json::textForm(*package, "entrypoint").replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!matchesVersionPattern(version) || !safeRelativePath(entrypoint))
        return std::nullopt;
    for (const QString &required : m_layout.requiredFiles) {
        if (!QFileInfo(shipped + QLatin1Char('/') + required).isFile())
            throw StateError(QStringLiteral("Tovira bundled Codex runtime is incomplete: missing ") + required);
    }
    const QString executable = QFileInfo(shipped + QLatin1Char('/') + entrypoint).absoluteFilePath();
    return ResolvedCodexRuntime{nativePath(executable), version, false};
}

// Prepares the root and may be called repeatedly: creates the folders, repairs the pointers and
// deletes staging folders left by interrupted installations. The folders come first because
// subfolders() raises when it cannot list "versions".
void CodexRuntimeStore::initializeNow() const
{
    const QString versions = m_root + QStringLiteral("/versions");
    makeFolder(m_root);
    makeFolder(versions);
    makeFolder(m_root + QStringLiteral("/downloads"));

    const CodexRuntimePointers pointers = readPointersNow();
    // With current 1.3.0 damaged and previous 1.2.0 intact, 1.2.0 becomes current and previous is
    // emptied. When neither is valid, the pointer file stays as it is.
    if (!isValidVersion(pointers.current) && isValidVersion(pointers.previous))
        writePointers(CodexRuntimePointers{pointers.previous, QString()});

    for (const QFileInfo &entry : subfolders(versions)) {
        if (!entry.fileName().startsWith(QLatin1Char('.')))
            continue;
        // A staging folder of a running installation must survive, because its worker is still
        // writing into it.
        if (stagingInProgress().contains(entry.canonicalFilePath()))
            continue;
        removeTree(entry.absoluteFilePath());
    }
}

// Chooses the runtime to start. It initializes first, so asking for the runtime can also rewrite
// the pointers and delete abandoned staging folders.
ResolvedCodexRuntime CodexRuntimeStore::resolveNow(const QString &applicationFolder) const
{
    initializeNow();
    const CodexRuntimePointers pointers = readPointersNow();
    std::optional<ResolvedCodexRuntime> managed = managedRuntime(pointers.current);
    if (!managed)
        managed = managedRuntime(pointers.previous);

    std::optional<ResolvedCodexRuntime> shipped;
    try {
        shipped = bootstrapRuntime(applicationFolder);
    } catch (const StateError &) {
        // An incomplete shipped runtime matters only when nothing else runs.
        if (!managed)
            throw;
    }

    // Equal versions keep the managed runtime: the shipped one wins only when
    // it is strictly newer.
    if (shipped && (!managed || compareSemanticVersions(shipped->version, managed->version) > 0))
        return *shipped;
    if (managed)
        return *managed;
    throw CodexRuntimeUnavailableError(QStringLiteral("Tovira Codex runtime is unavailable"));
}

// The identity key must match as well as the version, so a manifest with the same version but
// another key counts as not installed and installStaged() replaces the folder.
bool CodexRuntimeStore::isInstalledNow(const CodexRuntimeManifest &manifest) const
{
    const auto receipt = readReceipt(m_root, manifest.version);
    return receipt && json::string(*receipt, "identity_key") == manifest.identityKey()
        && isValidVersion(manifest.version);
}

// Like the other coroutines here except installStaged(), this one has no suspension point: its
// file work blocks the calling thread and is finished when the call returns.
QCoro::Task<void> CodexRuntimeStore::initialize() const
{
    initializeNow();
    co_return;
}

QCoro::Task<CodexRuntimePointers> CodexRuntimeStore::readPointers() const
{
    co_return readPointersNow();
}

QCoro::Task<ResolvedCodexRuntime> CodexRuntimeStore::resolveExecutable(QString applicationFolder) const
{
    co_return resolveNow(applicationFolder);
}

// Turns every failure into an empty text, so callers cannot tell a missing runtime from, say, a
// folder that could not be listed.
QCoro::Task<QString> CodexRuntimeStore::currentVersion(QString applicationFolder) const
{
    try {
        co_return resolveNow(applicationFolder).version;
    } catch (...) {
        co_return QString();
    }
}

QCoro::Task<bool> CodexRuntimeStore::isInstalled(CodexRuntimeManifest manifest) const
{
    co_return isInstalledNow(manifest);
}

// Installs the archive as the manifest's version and gives the native path of its executable; the
// pointers are left alone, so activate() has to follow. The parameters are taken by value because
// they are used again after the suspension.
QCoro::Task<QString> CodexRuntimeStore::installStaged(CodexRuntimeManifest manifest, QString archiveFile) const
{
    // The store that was asked may be gone when the worker reports back.
    const CodexRuntimeStore self = *this;
    self.initializeNow();

    // Refuses a manifest that omits a required file before the archive is touched; the installed
    // result could not pass isValidVersion(). Paths are compared with regard to case.
    QSet<QString> listed;
    for (const CodexRuntimeManifestFile &file : manifest.files)
        listed.insert(file.path);
    for (const QString &required : self.m_layout.requiredFiles) {
        if (!listed.contains(required))
            throw FormatError(QStringLiteral("Codex runtime is incomplete"));
    }

    const QString executable = manifest.executableRelativePath(self.m_layout);
    const QString target = self.versionPath(manifest.version);
    // The same runtime is already in place, so its path is returned without opening the archive.
    if (self.isInstalledNow(manifest))
        co_return self.nativePath(QFileInfo(target + QLatin1Char('/') + executable).absoluteFilePath());

    const QString versions = self.m_root + QStringLiteral("/versions/");
    QString staging;
    // Two installations of one version in the same microsecond must not share
    // a folder.
    for (qint64 time = self.nowMicros();; ++time) {
        staging = versions + QLatin1Char('.') + manifest.version + QLatin1Char('.') + QString::number(time)
            + QStringLiteral(".installing");
        if (!QFileInfo::exists(staging))
            break;
    }
    makeFolder(staging);
    // Made after the folder, because canonicalFilePath() is empty for a missing path, and before
    // the suspension, during which another call may run initializeNow(). It stands outside the try
    // block so that it also covers the clean-up in the handler.
    const StagingRegistration registration{QFileInfo(staging).canonicalFilePath()};

    try {
        // Named locals, not temporaries inside the co_await: this compiler
        // mishandles temporaries that live across a suspension.
        const QList<CodexRuntimeManifestFile> files = manifest.files;
        // The work owns copies of all it needs and does not reach into the coroutine or the store
        // from the worker thread.
        std::function<void()> work = [archiveFile, staging, files] {
            extractAndVerifyCodexRuntime(archiveFile, staging, files);
        };
        QCoro::Task<void> extraction = runOnWorkerThread<void>(std::move(work));
        co_await extraction;

        // Reached only after sizes and hashes were verified. The receipt records the file list so
        // that isValidVersion() can later compare sizes without hashing again.
        Json fileList = Json::array();
        for (const CodexRuntimeManifestFile &file : manifest.files)
            fileList.push_back(file.toJson());
        Json receipt = Json::object();
        receipt["schema"] = 1;
        receipt["version"] = manifest.version.toStdString();
        receipt["identity_key"] = manifest.identityKey().toStdString();
        receipt["executable"] = executable.toStdString();
        receipt["files"] = std::move(fileList);
        receipt["installed_at"] = self.m_clock->nowUtc().toIso8601().toStdString();
        // Written while the folder is still in staging, so that the version appears under its
        // final name together with its receipt.
        atomic_file::write(staging + QLatin1Char('/') + kReceiptName, json::dump(receipt));

        // The rename needs a free name. exists() follows links and is false for a dangling one,
        // hence the separate link test.
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
            removeTree(target);
        if (!QDir().rename(staging, target))
            throw FileSystemError(QStringLiteral("Cannot rename ") + QDir::toNativeSeparators(staging)
                                      + QStringLiteral(" to ") + QDir::toNativeSeparators(target),
                                  target);

        const QString installed = QFileInfo(target + QLatin1Char('/') + executable).absoluteFilePath();
        if (!QFileInfo(installed).isFile())
            throw FileSystemError(QStringLiteral("Installed Codex executable is missing"), installed);
        co_return self.nativePath(installed);
    } catch (...) {
        // After a successful rename the staging name is gone, so a failure in the check of the
        // executable leaves the installed folder where it is.
        if (QFileInfo::exists(staging))
            QDir(staging).removeRecursively();
        throw;
    }
}

QCoro::Task<void> CodexRuntimeStore::activate(QString version) const
{
    if (!isValidVersion(version))
        throw StateError(QStringLiteral("Cannot activate an invalid Codex runtime"));
    const CodexRuntimePointers pointers = readPointersNow();
    // Activating the current version again writes nothing; otherwise it would become its own
    // previous version and the real one would be lost for rollback().
    if (pointers.current != version)
        writePointers(CodexRuntimePointers{version, pointers.current});
    co_return;
}

// Goes back to the previous version, deletes the failed one and returns the version that is now
// current. That is empty when there was no previous one, which leaves only a shipped runtime to
// resolve. A second rollback in a row has no earlier version to return to.
QCoro::Task<QString> CodexRuntimeStore::rollback(QString failedVersion) const
{
    const CodexRuntimePointers pointers = readPointersNow();
    if (pointers.current != failedVersion)
        throw StateError(QStringLiteral("The failed Codex runtime is not active"));
    if (!pointers.previous.isEmpty() && !isValidVersion(pointers.previous))
        throw StateError(QStringLiteral("The previous Codex runtime is invalid"));
    // The pointers are changed before the folder is deleted, so that they do not name the failed
    // version while its folder is being taken apart.
    writePointers(CodexRuntimePointers{pointers.previous, QString()});
    // Only a version text names a folder; anything else in the pointer file
    // must not become a path to delete.
    if (matchesVersionPattern(failedVersion)) {
        const QString folder = versionPath(failedVersion);
        if (QFileInfo::exists(folder))
            removeTree(folder);
    }
    co_return pointers.previous;
}

// Deletes the installed versions other than the one that would be started now, and with them the
// way back through rollback().
QCoro::Task<void> CodexRuntimeStore::retainOnlySelected(QString applicationFolder) const
{
    const ResolvedCodexRuntime resolved = resolveNow(applicationFolder);
    // Empty when the shipped runtime was chosen; then no version folder is kept and both pointers
    // are cleared.
    const QString kept = resolved.managed ? resolved.version : QString();

    const QString versions = m_root + QStringLiteral("/versions");
    if (!QFileInfo(versions).isDir())
        co_return;
    const QString canonicalVersions = QFileInfo(versions).canonicalFilePath();
    for (const QFileInfo &entry : subfolders(versions)) {
        const QString name = entry.fileName();
        if (name == kept || !matchesVersionPattern(name))
            continue;
        // Compares resolved locations before deleting, so that a folder which really lies
        // elsewhere stops the clean-up instead of being removed.
        if (!liesStrictlyInside(entry.canonicalFilePath(), canonicalVersions))
            throw StateError(QStringLiteral("Codex runtime version escaped its root"));
        removeTree(entry.absoluteFilePath());
    }

    // Read afresh, as resolving may have rewritten the pointers. They are saved only when they
    // differ from the kept version with no previous one.
    const CodexRuntimePointers pointers = readPointersNow();
    if (pointers.current != kept || !pointers.previous.isEmpty())
        writePointers(CodexRuntimePointers{kept, QString()});
}
