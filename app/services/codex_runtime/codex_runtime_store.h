#pragma once

#include "models/codex_runtime_layout.h"
#include "models/codex_runtime_pointers.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

class Clock;
struct CodexRuntimeManifest;

// The runtime that the Codex app server is started from.
struct ResolvedCodexRuntime {
    // Absolute path of the executable file.
    QString executable;
    QString version;
    // True for a version of the store, false for the runtime shipped in the
    // application folder.
    bool managed = false;

    friend bool operator==(const ResolvedCodexRuntime &, const ResolvedCodexRuntime &) = default;
};

// The Codex runtimes that the application manages under one root folder:
//
//   current.json                 the pointers (current and previous version)
//   current.json.bak             the old pointers, only while they are replaced
//   versions/<x.y.z>/            an installed runtime with its ".installed.json"
//   versions/.<x.y.z>.<t>.installing/   an installation in progress
//   downloads/, update-state.json       the updater's; the store only names them
//
// The executable comes from the newest valid managed version (current, else
// previous), unless the runtime shipped in the application folder is strictly
// newer. Several stores may exist over one root; they share only the disk.
// Stores are cheap values; use them on the event loop only.
class CodexRuntimeStore {
public:
    explicit CodexRuntimeStore(QString root, const CodexRuntimeLayout &layout = CodexRuntimeLayout::host());
    CodexRuntimeStore(QString root, const CodexRuntimeLayout &layout, Clock &clock);

    const QString &root() const { return m_root; }
    const CodexRuntimeLayout &layout() const { return m_layout; }

    QString versionsDirectory() const;
    QString downloadsDirectory() const;
    QString pointerFile() const;
    QString pointerBackupFile() const;
    QString updateStateFile() const;
    // "versions/<version>". Raises ArgumentError for a text that is not a
    // version ("1.2.3"), which could name a place outside the root.
    QString versionDirectory(const QString &version) const;

    // Creates the root, "versions" and "downloads"; makes a valid previous
    // version current when the current one is not; deletes the staging
    // folders of interrupted installations (not those of installations that
    // this process is running). Raises FileSystemError.
    QCoro::Task<void> initialize() const;
    // "current.json", else its backup; empty pointers when neither reads.
    // Never fails.
    QCoro::Task<CodexRuntimePointers> readPointers() const;
    // Raises StateError when no runtime can be used, or initialize's error.
    QCoro::Task<ResolvedCodexRuntime> resolveExecutable(QString applicationFolder) const;
    // The version that resolveExecutable gives; empty when it fails.
    QCoro::Task<QString> currentVersion(QString applicationFolder) const;
    // Whether the manifest's version is installed from that very manifest
    // (same identity key) and valid.
    QCoro::Task<bool> isInstalled(CodexRuntimeManifest manifest) const;
    // Installs the archive as the manifest's version (without making it
    // current) and gives the installed executable's path. Extraction and
    // verification run on a worker thread. Raises FormatError or
    // FileSystemError; a failed installation leaves no staging folder.
    QCoro::Task<QString> installStaged(CodexRuntimeManifest manifest, QString archiveFile) const;
    // Makes a valid version current and the old current the previous one.
    // Raises StateError for an invalid version.
    QCoro::Task<void> activate(QString version) const;
    // Goes back from the failed (current) version to the previous one, with
    // no previous left, and deletes the failed version's folder. Gives the new
    // current version, empty for none. Raises StateError when the pointers do
    // not allow it.
    QCoro::Task<QString> rollback(QString failedVersion) const;
    // Deletes every version folder except the one in use and points at it
    // alone (at nothing when the shipped runtime is in use).
    QCoro::Task<void> retainOnlySelected(QString applicationFolder) const;

private:
    void initializeNow() const;
    CodexRuntimePointers readPointersNow() const;
    void writePointers(const CodexRuntimePointers &pointers) const;
    bool isValidVersion(const QString &version) const;
    std::optional<ResolvedCodexRuntime> managedRuntime(const QString &version) const;
    std::optional<ResolvedCodexRuntime> bootstrapRuntime(const QString &applicationFolder) const;
    ResolvedCodexRuntime resolveNow(const QString &applicationFolder) const;
    bool isInstalledNow(const CodexRuntimeManifest &manifest) const;
    QString versionPath(const QString &version) const;
    QString nativePath(const QString &path) const;
    qint64 nowMicros() const;

    QString m_root;
    CodexRuntimeLayout m_layout;
    Clock *m_clock;
};
