#pragma once

#include "core/json.h"
#include "core/lifetime.h"
#include "models/codex_runtime_layout.h"
#include "services/codex_runtime/codex_runtime_release_source.h"
#include "services/codex_runtime/official_codex_package.h"

#include <QtCore/QByteArray>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <chrono>
#include <functional>

class Clock;
class QNetworkAccessManager;
class QNetworkRequest;

// Where the official package is looked up and what is accepted from there.
struct OfficialCodexSourceSettings {
    // The trusted registry host; the build's setting by default. Requests and
    // tarball addresses are trusted only on this host and port, over https.
    QString registryHost = defaultRegistryHost();
    int registryPort = 443;
    qint64 maxMetadataBytes = 4194304;
    OfficialCodexPackageLimits packageLimits = {};
    // The layout whose npm build is fetched and repackaged.
    CodexRuntimeLayout layout = CodexRuntimeLayout::host();
    // PEM certificates of authorities trusted besides the system's (a test's
    // own authority); empty in the product.
    QByteArray extraCertificateAuthorities = {};

    std::chrono::milliseconds metadataHeadLimit{20000};
    std::chrono::milliseconds metadataChunkLimit{20000};
    std::chrono::milliseconds downloadHeadLimit{30000};
    std::chrono::milliseconds downloadChunkLimit{45000};

    // TOVIRA_CODEX_REGISTRY_HOST of the build.
    static QString defaultRegistryHost();
};

// The official Codex package in the public npm registry: finds the newest
// stable release, downloads this platform's tarball into a downloads folder
// (resumable only in the sense that a verified tarball is reused), verifies
// its SHA-512 integrity and repackages it into the runtime archive that the
// runtime store installs.
//
// Network work runs on the event loop with its deadlines on the clock; the
// integrity hash and the repackaging run on worker threads. Every failure is
// raised with its kind: FormatError for what the registry or the package
// says, HttpError for a refused answer, ConnectionError for a failed
// exchange, TimeoutError for a deadline, FileSystemError for the disk.
class OfficialCodexRuntimeSource final : public CodexRuntimeReleaseSource {
public:
    // Without a client the source makes its own and owns it; a given client
    // is used and never closed.
    explicit OfficialCodexRuntimeSource(OfficialCodexSourceSettings settings = {}, QNetworkAccessManager *client = nullptr,
                                        Clock *clock = nullptr);
    ~OfficialCodexRuntimeSource() override;
    OfficialCodexRuntimeSource(const OfficialCodexRuntimeSource &) = delete;
    OfficialCodexRuntimeSource &operator=(const OfficialCodexRuntimeSource &) = delete;

    QCoro::Task<OfficialCodexRelease> latest() override;
    QCoro::Task<CodexRuntimeManifest> prepare(OfficialCodexRelease release, QString downloadsFolder) override;
    QCoro::Task<void> discardObsoletePackages(QString folder, QString keepVersion = {}) override;
    // Closes the client when the source owns it; later requests fail.
    void close() override;

    // https, the trusted host and port, no user information, query or
    // fragment.
    bool isTrusted(const QUrl &url) const;

    // The file names of one version in the downloads folder.
    QString tarballName(const QString &version) const;
    static QString zipName(const CodexRuntimeLayout &layout, const QString &version);

private:
    QCoro::Task<Json> fetchMetadata(QUrl url);
    QCoro::Task<void> download(OfficialCodexRelease release, QString partPath);
    QUrl registryUrl(const QByteArray &encodedPath) const;
    QNetworkRequest requestTo(const QUrl &url) const;
    void checkRegistryConfigured() const;

    OfficialCodexSourceSettings m_settings;
    QPointer<QNetworkAccessManager> m_client;
    bool m_ownsClient = false;
    Clock *m_clock;
    Lifetime m_lifetime;
};
