/*
 * Finds the newest release at the registry, downloads its tarball and has it repackaged as a ZIP.
 * The result of latest is meant for prepare, which checks the release again, clears out old
 * tarballs, reuses a stored one with the right hash or calls download, and ends in
 * repackageOfficialCodexPackage. Network reads are awaited in coroutines, while hashing and
 * repackaging run on a worker thread. The object can be destroyed during such a wait, so a
 * lifetime token is tested before members are used again, and the worker lambdas hold copies
 * instead of `this`.
 */
#include "services/codex_runtime/official_codex_runtime_source.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/worker_thread.h"
#include "models/codex_runtime_manifest.h"
#include "models/semantic_version.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/network_reply_progress.h"
#include "services/cloud/streamed_get.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

#include <nlohmann/json.hpp>

// Named apart from the cloud client's helpers, which may share a unity batch
// with these.
namespace official_codex_source {
namespace {

const QString kPackageName = QStringLiteral("@openai/codex");
const QString kClosedText = QStringLiteral("Official Codex source is closed");

[[noreturn]] void failFormat(const char *message)
{
    throw FormatError(QString::fromUtf8(message));
}

} // namespace
} // namespace official_codex_source

using namespace std::chrono_literals;

// Without a client the object makes its own, which has no parent and is deleted by close. A client
// passed in stays with the caller, and close leaves it alone.
OfficialCodexRuntimeSource::OfficialCodexRuntimeSource(OfficialCodexSourceSettings settings,
                                                       QNetworkAccessManager *client, Clock *clock)
    : m_settings(std::move(settings))
    , m_client(client)
    , m_ownsClient(client == nullptr)
    , m_clock(clock ? clock : &Clock::system())
{
    if (m_ownsClient)
        m_client = new QNetworkAccessManager;
}

OfficialCodexRuntimeSource::~OfficialCodexRuntimeSource()
{
    close();
}

void OfficialCodexRuntimeSource::close()
{
    if (m_ownsClient && m_client) {
        // Replies still in flight end with the client; their coroutines see
        // the reply gone and fail.
        m_client->deleteLater();
        m_client = nullptr;
    }
}

// Accepts only https addresses at the configured host and port, without user info, query or
// fragment. The path is left to the callers, which compare it whole. While no host is set, every
// address is refused.
bool OfficialCodexRuntimeSource::isTrusted(const QUrl &url) const
{
    return url.isValid() && url.scheme() == QLatin1String("https") && !m_settings.registryHost.isEmpty()
        && url.host().compare(m_settings.registryHost, Qt::CaseInsensitive) == 0
        && url.port(443) == m_settings.registryPort && url.userInfo().isEmpty() && !url.hasQuery()
        && !url.hasFragment();
}

// discardObsoletePackages finds old files by this form, so its pattern has to change together with
// it. Version 1.2.3 on platform P gives "openai-codex-1.2.3-P.tgz".
QString OfficialCodexRuntimeSource::tarballName(const QString &version) const
{
    return QStringLiteral("openai-codex-") + version + QLatin1Char('-') + m_settings.layout.npmPlatform
        + QStringLiteral(".tgz");
}

QString OfficialCodexRuntimeSource::zipName(const CodexRuntimeLayout &layout, const QString &version)
{
    return QStringLiteral("tovira-codex-") + layout.platform + QLatin1Char('-') + version + QStringLiteral(".zip");
}

// `encodedPath` comes percent-encoded already. Tolerant mode keeps its "%2F", where QUrl's default
// decoded mode would turn it into "%252F".
QUrl OfficialCodexRuntimeSource::registryUrl(const QByteArray &encodedPath) const
{
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(m_settings.registryHost);
    if (m_settings.registryPort != 443)
        url.setPort(m_settings.registryPort);
    // The package name's "/" travels encoded, as the registry's path expects.
    url.setPath(QString::fromLatin1(encodedPath), QUrl::TolerantMode);
    return url;
}

QNetworkRequest OfficialCodexRuntimeSource::requestTo(const QUrl &url) const
{
    QNetworkRequest request(url);
    if (!m_settings.extraCertificateAuthorities.isEmpty()) {
        // Starts from a copy of the default configuration, so the extra authorities add to the
        // default ones and apply to this request only.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QSslCertificate::fromData(m_settings.extraCertificateAuthorities));
        request.setSslConfiguration(tls);
    }
    return request;
}

// Called first in latest and prepare, so an unset host gives this error instead of a complaint
// about the release. A host made of blanks counts as unset.
void OfficialCodexRuntimeSource::checkRegistryConfigured() const
{
    if (m_settings.registryHost.trimmed().isEmpty())
        throw StateError(QStringLiteral("Official Codex registry host is not configured"));
}

// Takes the address by value, because the coroutine must own it across the suspension.
QCoro::Task<Json> OfficialCodexRuntimeSource::fetchMetadata(QUrl url)
{
    QNetworkRequest request = requestTo(url);
    request.setRawHeader("Accept", "application/json");
    const StreamedGetLimits limits{m_settings.metadataHeadLimit, m_settings.metadataChunkLimit,
                                   QStringLiteral("Official Codex metadata timed out"),
                                   official_codex_source::kClosedText};
    const qint64 maxBytes = m_settings.maxMetadataBytes;
    auto body = std::make_shared<QByteArray>();
    std::function<void(const QByteArray &)> collect = [body, maxBytes](const QByteArray &chunk) {
        // Measured against the room left: with a limit of 1000 and 900 held, a chunk of 100 fits
        // and one of 101 fails before it is appended.
        if (chunk.size() > maxBytes - body->size())
            throw FormatError(QStringLiteral("Official Codex metadata is too large"));
        body->append(chunk);
    };
    const int status = co_await streamedGet(m_client, request, m_clock, limits, collect);
    if (status != 200)
        throw HttpError(status, QStringLiteral("Official Codex metadata HTTP ") + QString::number(status));
    auto metadata = json::parse(*body);
    if (!metadata || !metadata->is_object())
        throw FormatError(QStringLiteral("Official Codex metadata is invalid"));
    co_return std::move(*metadata);
}

QCoro::Task<OfficialCodexRelease> OfficialCodexRuntimeSource::latest()
{
    checkRegistryConfigured();
    const LifetimeToken alive = m_lifetime.token();
    const QUrl latestUrl = registryUrl("/@openai%2Fcodex/latest");
    const Json stable = co_await fetchMetadata(latestUrl);
    if (!alive)
        throw ConnectionError(official_codex_source::kClosedText);

    const QString version = json::textForm(stable, "version");
    if (json::string(stable, "name") != official_codex_source::kPackageName || !matchesVersionPattern(version))
        official_codex_source::failFormat("Official Codex stable version is invalid");
    const QString platformVersion = version + QLatin1Char('-') + m_settings.layout.npmPlatform;
    const Json *dependencies = json::member(stable, "optionalDependencies");
    const QString dependencyName = QStringLiteral("@openai/codex-") + m_settings.layout.npmPlatform;
    if (!dependencies || !dependencies->is_object()
        || json::string(*dependencies, json::key(dependencyName))
            != QStringLiteral("npm:@openai/codex@") + platformVersion)
        official_codex_source::failFormat("Official Codex Windows package is missing");

    const QUrl platformUrl = registryUrl("/@openai%2Fcodex/" + platformVersion.toLatin1());
    const Json package = co_await fetchMetadata(platformUrl);
    if (!alive)
        throw ConnectionError(official_codex_source::kClosedText);
    const Json *dist = json::member(package, "dist");
    if (json::string(package, "name") != official_codex_source::kPackageName
        || json::string(package, "version") != platformVersion || !dist || !dist->is_object())
        official_codex_source::failFormat("Official Codex package metadata is invalid");

    OfficialCodexRelease release;
    // The plain version without the platform suffix, which prepare adds again itself.
    release.version = version;
    release.tarball = QUrl(json::textForm(*dist, "tarball"), QUrl::StrictMode);
    release.integrity = json::textForm(*dist, "integrity");
    const QString expectedPath = QStringLiteral("/@openai/codex/-/codex-") + platformVersion + QStringLiteral(".tgz");
    // The path is compared in its fully encoded form, so one that spells a slash as "%2F" does not
    // match.
    if (!isTrusted(release.tarball) || release.tarball.path(QUrl::FullyEncoded) != expectedPath
        || !isOfficialPackageIntegrity(release.integrity))
        official_codex_source::failFormat("Official Codex download metadata is invalid");
    co_return release;
}

// Writes the body to `partPath` without checking its hash, which is left to prepare. A failure can
// leave a partial file behind; the next attempt truncates it.
QCoro::Task<void> OfficialCodexRuntimeSource::download(OfficialCodexRelease release, QString partPath)
{
    auto file = std::make_shared<QFile>(partPath);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileSystemError(QStringLiteral("Cannot write ") + partPath + QStringLiteral(": ") + file->errorString(),
                              partPath);
    const QNetworkRequest request = requestTo(release.tarball);
    const StreamedGetLimits limits{m_settings.downloadHeadLimit, m_settings.downloadChunkLimit,
                                   QStringLiteral("Official Codex download timed out"),
                                   official_codex_source::kClosedText};
    const qint64 maxBytes = m_settings.packageLimits.maxPackageBytes;
    auto written = std::make_shared<qint64>(0);
    std::function<void(const QByteArray &)> store = [file, written, maxBytes, partPath](const QByteArray &chunk) {
        if (chunk.size() > maxBytes - *written)
            throw FormatError(QStringLiteral("Official Codex package is too large"));
        if (file->write(chunk) != chunk.size())
            throw FileSystemError(QStringLiteral("Cannot write ") + partPath + QStringLiteral(": ")
                                      + file->errorString(),
                                  partPath);
        *written += chunk.size();
    };
    const int status = co_await streamedGet(m_client, request, m_clock, limits, store);
    if (status != 200)
        throw HttpError(status, QStringLiteral("Official Codex download HTTP ") + QString::number(status));
    // Buffered bytes may fail to be written only now, and close gives no result to test.
    if (!file->flush())
        throw FileSystemError(QStringLiteral("Cannot write ") + partPath + QStringLiteral(": ") + file->errorString(),
                              partPath);
    // Closed by hand, since `store` shares the file and prepare hashes and renames it next.
    file->close();
}

// Gives the manifest of the ZIP it leaves in `downloadsFolder`. The tarball stays there too, so a
// repeated call for the same release needs no download as long as the hash still matches, but it
// builds the ZIP anew.
QCoro::Task<CodexRuntimeManifest> OfficialCodexRuntimeSource::prepare(OfficialCodexRelease release,
                                                                      QString downloadsFolder)
{
    checkRegistryConfigured();
    const QString platformVersion = release.version + QLatin1Char('-') + m_settings.layout.npmPlatform;
    const QString expectedPath = QStringLiteral("/@openai/codex/-/codex-") + platformVersion + QStringLiteral(".tgz");
    // The release comes in from the caller, so it is tested again, before its version becomes part
    // of a file name and before old tarballs are deleted.
    if (!matchesVersionPattern(release.version) || !isTrusted(release.tarball)
        || release.tarball.path(QUrl::FullyEncoded) != expectedPath)
        official_codex_source::failFormat("Official Codex release is invalid");

    const LifetimeToken alive = m_lifetime.token();
    if (!QDir().mkpath(downloadsFolder))
        throw FileSystemError(QStringLiteral("Cannot create ") + downloadsFolder, downloadsFolder);
    co_await discardObsoletePackages(downloadsFolder, release.version);

    const QString tarball = QDir(downloadsFolder).filePath(tarballName(release.version));
    const qint64 maxBytes = m_settings.packageLimits.maxPackageBytes;
    std::function<std::optional<QString>()> hashStored = [tarball, maxBytes] {
        return officialPackageIntegrityOf(tarball, maxBytes);
    };
    const std::optional<QString> stored = co_await runOnWorkerThread<std::optional<QString>>(std::move(hashStored));
    if (!alive)
        throw ConnectionError(official_codex_source::kClosedText);

    // No hash at all also differs from the expected one, so a missing, oversized or unreadable
    // tarball is downloaded just like one with a wrong hash.
    if (stored != release.integrity) {
        // The download gets the final name only after its hash has matched, so one that breaks off
        // does not end up under that name.
        const QString part = tarball + QStringLiteral(".part");
        co_await download(release, part);
        if (!alive)
            throw ConnectionError(official_codex_source::kClosedText);
        std::function<std::optional<QString>()> hashPart = [part, maxBytes] {
            return officialPackageIntegrityOf(part, maxBytes);
        };
        const std::optional<QString> downloaded = co_await runOnWorkerThread<std::optional<QString>>(std::move(hashPart));
        if (!alive)
            throw ConnectionError(official_codex_source::kClosedText);
        if (downloaded != release.integrity) {
            QFile::remove(part);
            official_codex_source::failFormat("Official Codex package integrity mismatch");
        }
        // QFile::rename does not replace an existing file, so the tarball with the wrong hash has
        // to go first.
        if (QFileInfo::exists(tarball) && !QFile::remove(tarball))
            throw FileSystemError(QStringLiteral("Cannot delete ") + tarball, tarball);
        if (!QFile::rename(part, tarball))
            throw FileSystemError(QStringLiteral("Cannot rename ") + part, part);
    }

    const QString zip = QDir(downloadsFolder).filePath(zipName(m_settings.layout, release.version));
    // Copied while the object is known to exist, as the worker may still be running after it is
    // gone.
    const CodexRuntimeLayout layout = m_settings.layout;
    const OfficialCodexPackageLimits limits = m_settings.packageLimits;
    std::function<CodexRuntimeManifest()> repackage = [tarball, zip, release, layout, limits] {
        return repackageOfficialCodexPackage(tarball, zip, release, layout, limits);
    };
    co_return co_await runOnWorkerThread<CodexRuntimeManifest>(std::move(repackage));
}

// Deletes this platform's tarballs of other versions, ".part" files included. Keeping 1.2.3 on
// platform P removes "openai-codex-1.2.2-P.tgz" and leaves "openai-codex-1.2.3-P.tgz.part" alone.
// The first file that cannot be deleted ends the run, and prepare with it.
QCoro::Task<void> OfficialCodexRuntimeSource::discardObsoletePackages(QString folder, QString keepVersion)
{
    const QDir dir(folder);
    if (!dir.exists())
        co_return;
    static const QString suffixPattern = QStringLiteral("\\Aopenai-codex-(\\d+\\.\\d+\\.\\d+)-%1\\.tgz(?:\\.part)?\\z");
    // The platform text is escaped so that it matches literally. The anchors tie the pattern to
    // the whole file name, so a name with anything added in front or behind is left alone.
    const QRegularExpression pattern(suffixPattern.arg(QRegularExpression::escape(m_settings.layout.npmPlatform)));
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo &entry : entries) {
        const QRegularExpressionMatch match = pattern.match(entry.fileName());
        if (!match.hasMatch() || match.captured(1) == keepVersion)
            continue;
        if (!QFile::remove(entry.absoluteFilePath()))
            throw FileSystemError(QStringLiteral("Cannot delete ") + entry.absoluteFilePath(),
                                  entry.absoluteFilePath());
    }
}
