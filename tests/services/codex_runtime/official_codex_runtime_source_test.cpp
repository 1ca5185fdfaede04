/*
 * Runs the official release source against a fake registry on the loopback address, over real
 * HTTPS. latest() is fed a document for the package and one for the platform and must return one
 * release or a named error. prepare() then downloads that release's tarball, checks its integrity
 * and repackages the vendor folder as a ZIP with a manifest. Most refusals are tables whose rows
 * start from valid input and change one thing, so the expected message points at that change. The
 * last test covers the clearing of old downloads.
 */
#include "services/codex_runtime/official_codex_runtime_source.h"

#include "codex_runtime_fixture.h"
#include "core/errors.h"
#include "core/sha256.h"
#include "models/codex_runtime_manifest.h"
#include "services/codex_runtime/codex_runtime_archive.h"
#include "support/event_loop.h"
#include "devcloud/fake_cloud.h"
#include "support/temp_dir.h"
#include "devcloud/loopback_tls.h"
#include "support/text_fixture.h"
#include "support/zip_fixture.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

const char kVersion[] = "0.47.0";

// The npm form of an integrity value: the raw digest of 64 bytes in Base64, not its hex text,
// after the name of the hash.
QString integrityOf(const QByteArray &bytes)
{
    return QStringLiteral("sha512-")
        + QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toBase64());
}

QString vendorPath(const QString &relative)
{
    return QStringLiteral("package/vendor/") + windows.vendorTarget + QLatin1Char('/') + relative;
}

// The npm tarball of a runtime: the package's own files first, then the
// vendor folder with the runtime's files.
QList<ZipEntry> packageEntries(const CodexRuntimeFixture &runtime)
{
    // The first two files and the folder entry are there to be left out: the manifest may list
    // only the runtime's own files.
    QList<ZipEntry> entries{ZipEntry::file(q("package/package.json"), R"({"name":"@openai/codex"})"),
                            ZipEntry::file(q("package/README.md"), "readme"),
                            ZipEntry::directory(vendorPath(q("bin")))};
    for (const auto &[path, content] : runtime.files)
        entries.append(ZipEntry::file(vendorPath(path), content, path.startsWith(QLatin1String("bin/")) ? 0755 : 0644));
    return entries;
}

// A registry on 127.0.0.1 over HTTPS with a test authority, and a source
// that trusts exactly it.
class OfficialSourceTest : public ::testing::Test {
protected:
    // Declared before registry, which is built from its certificate and key.
    const LoopbackTlsIdentity &tls = LoopbackTlsIdentity::loopback();
    FakeCloud registry{tls.serverCertificatePem, tls.serverPrivateKeyPem};
    TempDir dir;
    QString downloads = dir.filePath(q("downloads"));

    // Returns a new value on each call, so a test can tighten a limit in its own copy. The port is
    // the one the fake registry listens on, and the extra authority is what lets the client accept
    // its certificate.
    OfficialCodexSourceSettings settings() const
    {
        OfficialCodexSourceSettings settings;
        settings.registryHost = q("127.0.0.1");
        settings.registryPort = registry.port();
        settings.layout = windows;
        settings.extraCertificateAuthorities = tls.authorityCertificatePem;
        return settings;
    }

    // The npm version of the Windows build: 0.47.0 becomes 0.47.0-win32-x64.
    QString platformVersion(const QString &version = q(kVersion)) const { return version + q("-win32-x64"); }
    // The full address that goes into metadata and releases. Its path must stay equal to
    // tarballRoute, under which the registry answers.
    QString tarballUrl(const QString &version = q(kVersion)) const
    {
        return registry.url() + q("/@openai/codex/-/codex-") + platformVersion(version) + q(".tgz");
    }
    QString tarballRoute(const QString &version = q(kVersion)) const
    {
        return q("/@openai/codex/-/codex-") + platformVersion(version) + q(".tgz");
    }

    // The package's main document. Each platform's build is an optional dependency that points at
    // a suffixed version of the same package; the Linux entry is present so that the source has to
    // pick the right one.
    Json latestDocument() const
    {
        Json document = Json::object();
        document["name"] = "@openai/codex";
        document["version"] = kVersion;
        document["optionalDependencies"] = Json::object();
        document["optionalDependencies"]["@openai/codex-linux-x64"] = "npm:@openai/codex@0.47.0-linux-x64";
        document["optionalDependencies"]["@openai/codex-win32-x64"] = QString(q("npm:@openai/codex@") + platformVersion()).toStdString();
        return document;
    }
    // The document of the Windows build, which says where the tarball lies and what its integrity
    // is.
    Json platformDocument(const QString &integrity) const
    {
        Json document = Json::object();
        document["name"] = "@openai/codex";
        document["version"] = platformVersion().toStdString();
        document["dist"] = Json::object();
        document["dist"]["tarball"] = tarballUrl().toStdString();
        document["dist"]["integrity"] = integrity.toStdString();
        return document;
    }

    // The slash in the scoped package name is sent as %2F, so the routes are written that way too.
    // The documents are serialised here, and later changes to them have no effect. The table test
    // calls this once a row and relies on the newest answer replacing the earlier one.
    void serveMetadata(const Json &latest, const Json &platform)
    {
        registry.on("GET", q("/@openai%2Fcodex/latest"), FakeResponse::json(200, json::dump(latest)));
        registry.on("GET", q("/@openai%2Fcodex/") + platformVersion(), FakeResponse::json(200, json::dump(platform)));
    }
    // Serves the tarball bytes under the release's address and gives the
    // release whose integrity is that of `integrityBytes` (the served bytes
    // when none).
    OfficialCodexRelease serveTarball(const QByteArray &bytes, std::optional<QByteArray> integrityBytes = std::nullopt)
    {
        registry.on("GET", tarballRoute(), FakeResponse::text(200, bytes, "application/octet-stream"));
        return OfficialCodexRelease{q(kVersion), QUrl(tarballUrl()), integrityOf(integrityBytes.value_or(bytes))};
    }
};

TEST_F(OfficialSourceTest, LatestReadsBothDocumentsOverHttpsAndGivesTheRelease)
{
    // No tarball is served in this test, so the integrity can be that of any text: latest() only
    // passes it on.
    const QString integrity = integrityOf("tarball");
    serveMetadata(latestDocument(), platformDocument(integrity));
    OfficialCodexRuntimeSource source(settings());

    const OfficialCodexRelease release = waitForTask(source.latest());

    EXPECT_EQ(release, (OfficialCodexRelease{q(kVersion), QUrl(tarballUrl()), integrity}));
    // The order is part of the check: the main document first, because it names the platform
    // version that the second request asks for.
    ASSERT_EQ(registry.requestCount(), 2);
    EXPECT_EQ(registry.request(0).path, "/@openai%2Fcodex/latest");
    EXPECT_EQ(registry.request(0).header("Accept"), "application/json");
    EXPECT_EQ(registry.request(1).path, "/@openai%2Fcodex/0.47.0-win32-x64");
}

// One way to spoil valid metadata. change edits the documents and settings in place before they
// are used, and url is the tarball address that would have been accepted.
struct MetadataCase {
    const char *name;
    std::function<void(Json &latest, Json &platform, OfficialCodexSourceSettings &settings, const QString &url)> change;
    const char *error;
};

TEST_F(OfficialSourceTest, LatestRefusesMetadataThatDoesNotNameOneTrustedStableRelease)
{
    const QList<MetadataCase> cases{
        {"pre-release", [](Json &latest, Json &, auto &, auto &) { latest["version"] = "0.47.0-alpha.1"; },
         "Official Codex stable version is invalid"},
        {"other package", [](Json &latest, Json &, auto &, auto &) { latest["name"] = "@openai/codex-sdk"; },
         "Official Codex stable version is invalid"},
        {"dependency on another version",
         [](Json &latest, Json &, auto &, auto &) {
             // The document itself is for 0.47.0, so its platform build must be 0.47.0 as well.
             latest["optionalDependencies"]["@openai/codex-win32-x64"] = "npm:@openai/codex@0.46.0-win32-x64";
         },
         "Official Codex Windows package is missing"},
        {"no dependencies", [](Json &latest, Json &, auto &, auto &) { latest.erase("optionalDependencies"); },
         "Official Codex Windows package is missing"},
        {"platform document of another version",
         [](Json &, Json &platform, auto &, auto &) { platform["version"] = "0.46.0-win32-x64"; },
         "Official Codex package metadata is invalid"},
        {"dist not an object", [](Json &, Json &platform, auto &, auto &) { platform["dist"] = "x"; },
         "Official Codex package metadata is invalid"},
        {"tarball on another host",
         [](Json &, Json &platform, auto &, const QString &url) {
             platform["dist"]["tarball"] = QString(url).replace(q("127.0.0.1"), q("localhost")).toStdString();
         },
         "Official Codex download metadata is invalid"},
        {"tarball with a query",
         [](Json &, Json &platform, auto &, const QString &url) { platform["dist"]["tarball"] = QString(url + q("?a=1")).toStdString(); },
         "Official Codex download metadata is invalid"},
        {"tarball on another port",
         [](Json &, Json &platform, auto &, const QString &url) {
             // Any other port will do. 65535 has no successor, so it goes to 1024 instead.
             QUrl moved(url);
             moved.setPort(moved.port() == 65535 ? 1024 : moved.port() + 1);
             platform["dist"]["tarball"] = moved.toString().toStdString();
         },
         "Official Codex download metadata is invalid"},
        {"tarball of another name",
         [](Json &, Json &platform, auto &, const QString &url) {
             // Host, port and scheme stay right; only the version in the file name differs from
             // the release.
             platform["dist"]["tarball"] = QString(url).replace(q("codex-0.47.0"), q("codex-0.46.0")).toStdString();
         },
         "Official Codex download metadata is invalid"},
        {"tarball over http",
         [](Json &, Json &platform, auto &, const QString &url) {
             // Same host, port and path, so the scheme alone is what gets refused.
             platform["dist"]["tarball"] = QString(url).replace(q("https:"), q("http:")).toStdString();
         },
         "Official Codex download metadata is invalid"},
        {"integrity of 63 bytes",
         [](Json &, Json &platform, auto &, auto &) {
             // Valid Base64 with the right prefix, but it decodes to one byte less than a SHA-512
             // digest has.
             platform["dist"]["integrity"] = QByteArray("sha512-" + QByteArray(63, 'x').toBase64()).toStdString();
         },
         "Official Codex download metadata is invalid"},
        {"document over the size limit",
         [](Json &latest, Json &, OfficialCodexSourceSettings &settings, auto &) {
             // The padding alone is twice the limit, and the document is valid otherwise, so only
             // its size can be the reason.
             settings.maxMetadataBytes = 1024;
             latest["padding"] = std::string(2048, ' ');
         },
         "Official Codex metadata is too large"},
        {"document that is no object", [](Json &latest, Json &, auto &, auto &) { latest = Json::array(); },
         "Official Codex metadata is invalid"},
    };
    // Each row gets new documents and settings, so no change carries over. The change has to come
    // before serveMetadata and before the source is built, since both take the values as they are
    // then.
    for (const MetadataCase &row : cases) {
        SCOPED_TRACE(row.name);
        Json latest = latestDocument();
        Json platform = platformDocument(integrityOf("tarball"));
        OfficialCodexSourceSettings sourceSettings = settings();
        row.change(latest, platform, sourceSettings, tarballUrl());
        serveMetadata(latest, platform);
        OfficialCodexRuntimeSource source(sourceSettings);
        EXPECT_EQ(waitForError(source.latest()), q(row.error));
    }
}

TEST_F(OfficialSourceTest, LatestNamesTheStatusOfARefusedDocumentAndFollowsNoRedirect)
{
    // The target is on the registry itself, so a client that followed it would show up as a second
    // request.
    registry.on("GET", q("/@openai%2Fcodex/latest"), FakeResponse::redirect(301, registry.url().toUtf8() + "/elsewhere"));
    OfficialCodexRuntimeSource source(settings());
    try {
        waitForTask(source.latest());
        FAIL() << "a redirect was followed";
    } catch (const HttpError &error) {
        EXPECT_EQ(error.statusCode(), 301);
        EXPECT_EQ(error.message(), q("Official Codex metadata HTTP 301"));
    }
    EXPECT_EQ(registry.requestCount(), 1);
}

// The SHA-256 of every entry of the ZIP file, by name, in archive order.
QList<std::pair<QString, QString>> zipEntryHashes(const QString &path)
{
    QList<std::pair<QString, QString>> hashes;
    // The smart pointer frees the reader on the early return as well.
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(reader.get());
    // A file that cannot be opened gives an empty list, which then differs from the manifest's
    // list.
    if (archive_read_open_filename(reader.get(), QFile::encodeName(path).constData(), 65536) != ARCHIVE_OK)
        return hashes;
    struct archive_entry *entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        QByteArray content;
        char buffer[4096];
        la_ssize_t count = 0;
        // Zero means the end of the entry and a negative count an error. Both end the loop, and
        // content cut short shows as a different hash.
        while ((count = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0)
            content.append(buffer, count);
        hashes.append({QString::fromUtf8(archive_entry_pathname_utf8(entry)), sha256Hex(content)});
    }
    return hashes;
}

// Follows one good package from the registry to the ZIP, then prepares it again with the tarball
// already on disk.
TEST_F(OfficialSourceTest, PrepareRepackagesTheVendorFolderAndReusesTheVerifiedTarball)
{
    const CodexRuntimeFixture runtime(windows, q(kVersion));
    const OfficialCodexRelease release = serveTarball(tarGzArchive(packageEntries(runtime)));
    OfficialCodexRuntimeSource source(settings());

    const CodexRuntimeManifest manifest = waitForTask(source.prepare(release, downloads));

    const QString zip = downloads + q("/tovira-codex-windows-x64-0.47.0.zip");
    EXPECT_EQ(manifest.files, runtime.manifestFiles());
    // Hash and size are taken from the file on disk, so the manifest has to describe the ZIP as it
    // was finally written.
    EXPECT_EQ(manifest.archiveSha256, sha256OfFile(zip));
    EXPECT_EQ(manifest.archiveSize, QFileInfo(zip).size());
    EXPECT_EQ(manifest.upstreamIntegrity, release.integrity);
    EXPECT_EQ(manifest.source, q("openai_npm"));
    QList<std::pair<QString, QString>> listed;
    for (const CodexRuntimeManifestFile &file : manifest.files)
        listed.append({file.path, file.sha256});
    // Lists compare in order, so this checks the sequence of the entries as well as their names
    // and content.
    EXPECT_EQ(zipEntryHashes(zip), listed) << "the package's own files stay out, the runtime's go in listed order";
    EXPECT_TRUE(QFileInfo::exists(downloads + q("/openai-codex-0.47.0-win32-x64.tgz")));
    // The two are the verified tarball and the ZIP.
    EXPECT_EQ(QDir(downloads).entryList(QDir::Files).size(), 2) << "no .part or .tar is left";

    const int requests = registry.requestCount();
    // The manifest carries the archive's SHA-256, so an equal one asks for the same ZIP bytes from
    // the second run.
    const CodexRuntimeManifest again = waitForTask(source.prepare(release, downloads));
    EXPECT_EQ(again, manifest);
    EXPECT_EQ(registry.requestCount(), requests) << "a verified tarball is not downloaded again";
}

TEST_F(OfficialSourceTest, PrepareRefusesARedirectedDownloadAndAnUntrustedRelease)
{
    // The redirect stays on the same host and path and only adds a query; it is refused all the
    // same, and the count of one request shows that it was not followed.
    registry.on("GET", tarballRoute(), FakeResponse::redirect(302, tarballUrl().toUtf8() + "?mirror=1"));
    OfficialCodexRuntimeSource source(settings());
    // The integrity never comes into play, because no tarball arrives.
    const OfficialCodexRelease release{q(kVersion), QUrl(tarballUrl()), integrityOf("x")};
    EXPECT_EQ(waitForError(source.prepare(release, downloads)), q("Official Codex download HTTP 302"));
    EXPECT_EQ(registry.requestCount(), 1);

    OfficialCodexRelease elsewhere = release;
    // Only the host differs from the configured one. The request count stays at 1, so the release
    // is refused before anything is sent.
    elsewhere.tarball = QUrl(QString(tarballUrl()).replace(q("127.0.0.1"), q("localhost")));
    EXPECT_EQ(waitForError(source.prepare(elsewhere, downloads)), q("Official Codex release is invalid"));
    EXPECT_EQ(registry.requestCount(), 1);
}

TEST_F(OfficialSourceTest, AnIntegrityMismatchDeletesTheDownloadedFile)
{
    const CodexRuntimeFixture runtime(windows, q(kVersion));
    // The tarball is intact, but the release carries the integrity of other bytes, so the mismatch
    // is the only reason to refuse it.
    const OfficialCodexRelease release = serveTarball(tarGzArchive(packageEntries(runtime)), QByteArray("other bytes"));
    OfficialCodexRuntimeSource source(settings());

    EXPECT_EQ(waitForError(source.prepare(release, downloads)), q("Official Codex package integrity mismatch"));
    // The folder holds no file at all: no tarball, no part file and no ZIP.
    EXPECT_TRUE(QDir(downloads).entryList(QDir::Files).isEmpty());
}

// One way to alter a valid package: change receives its entries and returns the list to pack.
struct PackageCase {
    const char *name;
    std::function<QList<ZipEntry>(QList<ZipEntry>)> change;
    const char *error;
};

// The rows cover unsafe names and links, including ones outside the vendor folder whose content
// would not be used, then missing, colliding or empty runtime files, and last a description that
// does not match the release or layout.
TEST_F(OfficialSourceTest, PrepareRefusesPackagesWithUnsafeEntriesOrAnotherLayout)
{
    const CodexRuntimeFixture runtime(windows, q(kVersion));
    // The three helpers return functions that run later, in the loop below. They capture their
    // arguments by value, because the parameters are gone by then.
    const auto adding = [](ZipEntry entry) {
        return [entry](QList<ZipEntry> entries) {
            entries.append(entry);
            return entries;
        };
    };
    const auto without = [](const QString &relative) {
        return [relative](QList<ZipEntry> entries) {
            // Names are compared in full, vendor folder included. A path that matches nothing
            // leaves the package valid, and its row would then fail for want of an error.
            entries.removeIf([&](const ZipEntry &entry) { return entry.name == vendorPath(relative); });
            return entries;
        };
    };
    // Replaces the content of codex-package.json and keeps the entry in its place, so the package
    // stays complete and only the description can be refused.
    const auto describing = [](QByteArray description) {
        return [description](QList<ZipEntry> entries) {
            for (ZipEntry &entry : entries) {
                if (entry.name == vendorPath(q("codex-package.json")))
                    entry.content = description;
            }
            return entries;
        };
    };
    const QList<PackageCase> cases{
        {"dot-dot outside the vendor folder", adding(ZipEntry::file(q("package/../escape.txt"), "x")),
         "Official Codex archive path is unsafe"},
        {"symbolic link outside the vendor folder", adding(ZipEntry::symlink(q("package/link"), q("/etc/passwd"))),
         "Official Codex archive path is unsafe"},
        {"hard link inside the vendor folder",
         adding(ZipEntry::hardlink(vendorPath(q("bin/extra.exe")), vendorPath(q("bin/codex.exe")))),
         "Official Codex archive path is unsafe"},
        {"backslash in a name", adding(ZipEntry::file(q("package\\evil"), "x")), "Official Codex archive path is unsafe"},
        {"colon in a name", adding(ZipEntry::file(vendorPath(q("c:evil")), "x")), "Official Codex archive path is unsafe"},
        {"empty segment", adding(ZipEntry::file(q("package//evil"), "x")), "Official Codex archive path is unsafe"},
        {"missing rg.exe", without(q("codex-path/rg.exe")), "Official Codex runtime is incomplete"},
        {"names colliding without case", adding(ZipEntry::file(vendorPath(q("BIN/Codex.exe")), "x")),
         "Official Codex runtime file is invalid"},
        {"empty runtime file", adding(ZipEntry::file(vendorPath(q("empty.txt")), {})),
         "Official Codex runtime file is invalid"},
        {"package description of another version",
         describing(R"({"version":"0.46.0","target":"x86_64-pc-windows-msvc","entrypoint":"bin/codex.exe"})"),
         "Official Codex runtime layout is unsupported"},
        {"package description of another target",
         describing(R"({"version":"0.47.0","target":"aarch64-pc-windows-msvc","entrypoint":"bin/codex.exe"})"),
         "Official Codex runtime layout is unsupported"},
        {"package description of another entry point",
         describing(R"({"version":"0.47.0","target":"x86_64-pc-windows-msvc","entrypoint":"codex.exe"})"),
         "Official Codex runtime layout is unsupported"},
        {"package description that is no JSON", describing("version 0.47.0"),
         "Official Codex runtime layout is unsupported"},
    };
    for (const PackageCase &row : cases) {
        SCOPED_TRACE(row.name);
        // The rows share one version and therefore the same file names; a folder of its own keeps
        // what one row leaves behind out of the next.
        TempDir folder;
        // The integrity is computed from the altered tarball, so the download passes that check
        // and the refusal comes from the content.
        const OfficialCodexRelease release = serveTarball(tarGzArchive(row.change(packageEntries(runtime))));
        OfficialCodexRuntimeSource source(settings());
        EXPECT_EQ(waitForError(source.prepare(release, folder.path())), q(row.error));
        EXPECT_FALSE(QFileInfo::exists(folder.path() + q("/tovira-codex-windows-x64-0.47.0.zip")));
    }
}

TEST_F(OfficialSourceTest, SizeLimitsHoldForTheDownloadAndForTheExpandedTar)
{
    const CodexRuntimeFixture runtime(windows, q(kVersion));
    OfficialCodexSourceSettings limited = settings();
    // One limit serves both halves of the test: it bounds the bytes downloaded and the size of the
    // unpacked tar.
    limited.packageLimits.maxPackageBytes = 32768;

    // Zeros compress to almost nothing: a small download that expands past
    // the limit.
    QList<ZipEntry> bomb = packageEntries(runtime);
    // 65536 zeros are twice the limit of 32768 once unpacked, yet compress far below it, so the
    // download itself goes through.
    bomb.append(ZipEntry::file(q("package/zeros.bin"), QByteArray(65536, '\0')));
    {
        const OfficialCodexRelease release = serveTarball(tarGzArchive(bomb));
        OfficialCodexRuntimeSource source(limited);
        EXPECT_EQ(waitForError(source.prepare(release, downloads)), q("Official Codex expanded package is too large"));
    }

    // Hash output hardly compresses, and hashing a counter makes it the same on each run. Each
    // digest adds 64 bytes, so 625 of them reach 40000, which stays above 32768 even after gzip.
    QByteArray noise;
    for (int i = 0; noise.size() < 40000; ++i)
        noise += QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha512);
    QList<ZipEntry> large = packageEntries(runtime);
    large.append(ZipEntry::file(q("package/noise.bin"), noise));
    {
        // The folder and file name are those of the first half, but the release has another
        // integrity, so the tarball kept there does not stand in for this download.
        const OfficialCodexRelease release = serveTarball(tarGzArchive(large));
        OfficialCodexRuntimeSource source(limited);
        EXPECT_EQ(waitForError(source.prepare(release, downloads)), q("Official Codex package is too large"));
        EXPECT_TRUE(QFileInfo::exists(downloads + q("/openai-codex-0.47.0-win32-x64.tgz.part")))
            << "a failed transfer leaves its part file for the next one to overwrite";
    }
}

TEST_F(OfficialSourceTest, DiscardingKeepsOneVersionsPackagesAndEveryRuntimeArchive)
{
    // Two versions, each with a finished tarball and a part file, beside a runtime ZIP and a file
    // the source did not make.
    for (const char *name : {"openai-codex-0.1.0-win32-x64.tgz", "openai-codex-0.1.0-win32-x64.tgz.part",
                             "openai-codex-0.2.0-win32-x64.tgz", "openai-codex-0.2.0-win32-x64.tgz.part",
                             "tovira-codex-windows-x64-0.1.0.zip", "notes.txt"})
        dir.write(q("downloads/") + q(name), "x");
    OfficialCodexRuntimeSource source(settings());

    waitForTask(source.discardObsoletePackages(downloads, q("0.2.0")));
    // Only the two 0.1.0 packages go. The ZIP stays although it has the same old version, and
    // sorting by name makes the result independent of the order on disk.
    EXPECT_EQ(QDir(downloads).entryList(QDir::Files, QDir::Name),
              (QStringList{q("notes.txt"), q("openai-codex-0.2.0-win32-x64.tgz"),
                           q("openai-codex-0.2.0-win32-x64.tgz.part"), q("tovira-codex-windows-x64-0.1.0.zip")}));

    // With no version to keep, the 0.2.0 tarball and its part file go too; what is not an npm
    // package stays.
    waitForTask(source.discardObsoletePackages(downloads));
    EXPECT_EQ(QDir(downloads).entryList(QDir::Files, QDir::Name),
              (QStringList{q("notes.txt"), q("tovira-codex-windows-x64-0.1.0.zip")}));
}

} // namespace
