/*
 * Keeps one fake runtime in memory as a list of paths and contents and derives the other forms
 * from it: manifest entries, zip entries, an installed version folder and a shipped folder. Sizes
 * and hashes are computed from that list at each call, so edits through with() and without() have
 * to come before a form is taken. A manifest taken earlier does not follow later edits.
 */
#include "codex_runtime_fixture.h"

#include "core/json.h"
#include "core/sha256.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace {

void writeFile(const QString &path, const QByteArray &content)
{
    // QFile::open does not create missing parent folders, so they have to exist first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        throw std::runtime_error("cannot write a runtime fixture file");
}

} // namespace

CodexRuntimeFixture::CodexRuntimeFixture(const CodexRuntimeLayout &layout_, const QString &version_)
    : layout(layout_)
    , version(version_)
{
    Json package = Json::object();
    package["version"] = version.toStdString();
    package["target"] = layout.vendorTarget.toStdString();
    package["entrypoint"] = layout.executablePath.toStdString();
    files.append({QStringLiteral("codex-package.json"), json::dump(package)});
    for (const QString &required : layout.requiredFiles) {
        // The package file already has its JSON entry; adding it again would list one path twice
        // in the manifest and the archive.
        if (required != QLatin1String("codex-package.json"))
            files.append({required, "program " + required.toUtf8() + " " + version.toUtf8()});
    }
}

CodexRuntimeFixture &CodexRuntimeFixture::without(const QString &path)
{
    files.removeIf([&](const auto &file) { return file.first == path; });
    return *this;
}

CodexRuntimeFixture &CodexRuntimeFixture::with(const QString &path, const QByteArray &content)
{
    // Removing first keeps paths unique. A replaced file moves to the end of the list.
    without(path);
    files.append({path, content});
    return *this;
}

QList<CodexRuntimeManifestFile> CodexRuntimeFixture::manifestFiles() const
{
    QList<CodexRuntimeManifestFile> list;
    for (const auto &[path, content] : files)
        list.append(CodexRuntimeManifestFile{path, content.size(), sha256Hex(content)});
    return list;
}

CodexRuntimeManifest CodexRuntimeFixture::manifest(char salt) const
{
    // 64 bytes is the length of a SHA-512 digest.
    const QString integrity = QStringLiteral("sha512-") + QString::fromLatin1(QByteArray(64, salt).toBase64());
    return CodexRuntimeManifest::fromVerifiedOfficialPackage(sha256Hex(QByteArray(1, salt)), 1000, manifestFiles(),
                                                             integrity, version, layout);
}

QList<ZipEntry> CodexRuntimeFixture::zipEntries() const
{
    QList<ZipEntry> entries;
    for (const auto &[path, content] : files)
        entries.append(ZipEntry::file(path, content, path.startsWith(QLatin1String("bin/")) ? 0755 : 0644));
    return entries;
}

void CodexRuntimeFixture::installInto(const QString &root, char salt) const
{
    const QString folder = root + QStringLiteral("/versions/") + version;
    for (const auto &[path, content] : files)
        writeFile(folder + QLatin1Char('/') + path, content);
    Json fileList = Json::array();
    for (const CodexRuntimeManifestFile &file : manifestFiles())
        fileList.push_back(file.toJson());
    Json receipt = Json::object();
    receipt["schema"] = 1;
    receipt["version"] = version.toStdString();
    // The same salt must be passed to manifest() for a store to recognise this installation.
    receipt["identity_key"] = manifest(salt).identityKey().toStdString();
    receipt["executable"] = layout.executablePath.toStdString();
    receipt["files"] = fileList;
    receipt["installed_at"] = "2024-05-06T07:08:09.000Z";
    writeFile(folder + QStringLiteral("/.installed.json"), json::dump(receipt));
}

void CodexRuntimeFixture::shipInto(const QString &applicationFolder) const
{
    const QString folder = applicationFolder + QLatin1Char('/') + layout.shippedRuntimeFolder();
    for (const auto &[path, content] : files)
        writeFile(folder + QLatin1Char('/') + path, content);
}
