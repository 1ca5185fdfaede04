#pragma once

// The parts of a Codex runtime updater, faked: a release source, the runtime
// store's installations and the kernel's idle gate. Shared by the updater's
// own tests and the tests that run it against its neighbours.

#include "codex_runtime_fixture.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/sha256.h"
#include "services/codex_runtime/codex_runtime_update_ports.h"
#include "services/codex_runtime/codex_runtime_release_source.h"
#include "support/text_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <functional>
#include <optional>

inline QString fakeReleaseIntegrity(const QString &version)
{
    return QStringLiteral("sha512-") + QString::fromLatin1(QByteArray(64, version.back().toLatin1()).toBase64());
}

// The newest release is `latest`; preparing it writes a small archive into
// the downloads folder, as the official source would.
class FakeCodexReleaseSource final : public CodexRuntimeReleaseSource {
public:
    QString latestVersion = q("0.46.0");
    int latestCalls = 0;
    int prepareCalls = 0;
    int discardCalls = 0;
    bool closed = false;
    // While set, latest() waits for it.
    std::optional<Completer<void>> latestGate;

    QCoro::Task<OfficialCodexRelease> latest() override
    {
        ++latestCalls;
        if (latestGate) {
            const Completer<void> gate = *latestGate;
            co_await gate;
        }
        co_return OfficialCodexRelease{latestVersion, QUrl(q("https://registry.test/codex.tgz")),
                                       fakeReleaseIntegrity(latestVersion)};
    }
    QCoro::Task<CodexRuntimeManifest> prepare(OfficialCodexRelease release, QString downloadsFolder) override
    {
        ++prepareCalls;
        const QByteArray archive = "archive of " + release.version.toUtf8();
        const CodexRuntimeFixture runtime(windows, release.version);
        CodexRuntimeManifest manifest = CodexRuntimeManifest::fromVerifiedOfficialPackage(
            sha256Hex(archive), archive.size(), runtime.manifestFiles(), release.integrity, release.version, windows);
        QDir().mkpath(downloadsFolder);
        QFile file(QDir(downloadsFolder).filePath(manifest.fileName));
        if (!file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size())
            throw FileSystemError(q("cannot write the fake archive"), file.fileName());
        co_return manifest;
    }
    // Parameters of a coroutine are named: g++ 12 mislays unnamed ones.
    QCoro::Task<void> discardObsoletePackages(QString folder, QString keepVersion) override
    {
        Q_UNUSED(folder);
        Q_UNUSED(keepVersion);
        ++discardCalls;
        co_return;
    }
    void close() override { closed = true; }
};

// The store's pointers and installed identities, in memory; the state file
// lies in a real folder.
class FakeCodexInstallations final : public CodexRuntimeInstallations {
public:
    explicit FakeCodexInstallations(QString root)
        : m_root(std::move(root))
    {
    }

    QString current = q("0.46.0");
    QString previous;
    QSet<QString> installed;
    QStringList rollbacks;
    int retainCalls = 0;

    QCoro::Task<void> initialize() override
    {
        QDir().mkpath(downloadsDirectory());
        co_return;
    }
    QCoro::Task<QString> currentVersion(QString applicationFolder) override
    {
        Q_UNUSED(applicationFolder);
        // A copy: g++ 12 moves a member named in co_return out of the object.
        co_return QString(current);
    }
    QCoro::Task<void> retainOnlySelected(QString applicationFolder) override
    {
        Q_UNUSED(applicationFolder);
        ++retainCalls;
        co_return;
    }
    QString downloadsDirectory() const override { return m_root + q("/downloads"); }
    QString updateStateFile() const override { return m_root + q("/update-state.json"); }
    QString versionDirectory(const QString &version) const override { return m_root + q("/versions/") + version; }
    QCoro::Task<bool> isInstalled(CodexRuntimeManifest manifest) override
    {
        co_return installed.contains(manifest.identityKey());
    }
    QCoro::Task<QString> installStaged(CodexRuntimeManifest manifest, QString archiveFile) override
    {
        if (!QFileInfo::exists(archiveFile))
            throw FileSystemError(q("archive missing"), archiveFile);
        installed.insert(manifest.identityKey());
        co_return versionDirectory(manifest.version) + q("/bin/codex.exe");
    }
    QCoro::Task<void> activate(QString version) override
    {
        previous = current;
        current = version;
        co_return;
    }
    QCoro::Task<QString> rollback(QString failedVersion) override
    {
        rollbacks.append(failedVersion);
        QSet<QString> kept;
        for (const QString &identity : std::as_const(installed)) {
            if (!identity.startsWith(failedVersion + QLatin1Char(':')))
                kept.insert(identity);
        }
        installed = kept;
        current = previous;
        previous.clear();
        co_return QString(current);
    }

private:
    QString m_root;
};

class FakeCodexKernelGate final : public CodexRuntimeKernelGate {
public:
    bool busy = false;
    int maintenanceCalls = 0;
    // What the new runtime lists once it runs.
    QList<KernelModelOption> models = {KernelModelOption{.id = q("gpt-test")}};

    QCoro::Task<bool> runIdleRuntimeMaintenance(std::function<QCoro::Task<void>()> action) override
    {
        ++maintenanceCalls;
        if (busy)
            co_return false;
        co_await action();
        co_return true;
    }
    bool isSignedIn() const override { return true; }
    QCoro::Task<QList<KernelModelOption>> listModels() override
    {
        // A copy: g++ 12 moves a member named in co_return out of the object.
        co_return QList<KernelModelOption>(models);
    }
};
