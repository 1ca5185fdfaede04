/*
 * Builds a runtime manifest by one of two routes. A signed envelope has its signature verified
 * over the decoded payload before that payload is parsed; an official package instead has its
 * manifest assembled from the caller's values, together with a JSON receipt in envelopeText from
 * which it can be rebuilt later. Both routes end in the same validation, which compares text
 * exactly, so the signed route trims its values and lower-cases some of them first. Refusals are
 * thrown as FormatError, and no partly filled manifest is returned.
 */
#include "models/codex_runtime_manifest.h"

#include "core/date_time.h"
#include "core/errors.h"
#include "models/codex_runtime_release_key.h"
#include "models/safe_relative_path.h"
#include "models/semantic_version.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <memory>

namespace {

// 1 GiB in bytes; a size of exactly this value still passes.
constexpr qint64 kMaxArchiveSize = 1073741824;
constexpr qsizetype kMaxFiles = 4096;

// This text is both the manifest's source and the "source" member of the stored receipt, so
// changing it makes existing receipts unreadable.
const QString kSourceOfficial = QStringLiteral("openai_npm");
const QString kSourceSigned = QStringLiteral("tovira");
const QString kOfficialPackage = QStringLiteral("@openai/codex");

[[noreturn]] void fail(const char *message)
{
    throw FormatError(QString::fromUtf8(message));
}

// Decodes JSON text through the toolkit's parse, which refuses nesting past
// its limit; text that is not JSON fails with the parse's own reason.
Json parseJsonOrThrow(const QByteArray &utf8)
{
    QString reason;
    std::optional<Json> value = json::parse(utf8, &reason);
    if (!value)
        throw FormatError(reason);
    return std::move(*value);
}

std::optional<QByteArray> decodeBase64Strict(const QString &text)
{
    // Without the abort flag Qt skips characters outside the alphabet and decodes the rest, so a
    // damaged text would still give bytes.
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64Encoding
                                                                      | QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 maps characters outside Latin-1 to "?", which the decoder refuses.
    if (result.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return std::nullopt;
    return std::move(result.decoded);
}

bool isLowerHexSha256(const QString &text)
{
    // Upper-case digits are refused, so a caller that accepts them has to lower-case the text
    // first, as the signed route does.
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool letter = c >= QLatin1Char('a') && c <= QLatin1Char('f');
        if (!digit && !letter)
            return false;
    }
    return true;
}

bool verifyEd25519(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    // The smart pointers free the OpenSSL objects on every return path. OpenSSL gives null for a
    // key of the wrong length, which counts as a failed verification.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                    size_t(publicKey.size())),
        &EVP_PKEY_free);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL refuses a separate digest
    // for such keys.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // OpenSSL answers 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors, so the result must be compared with 1 and not used as a truth value.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
                            size_t(message.size()))
        == 1;
}

QString archiveFileName(const QString &platform, const QString &version)
{
    // Platform "windows-x64" and version "0.47.0" give "tovira-codex-windows-x64-0.47.0.zip".
    // Validation recomputes this name, so a change here also changes which signed manifests are
    // accepted.
    return QStringLiteral("tovira-codex-") + platform + QLatin1Char('-') + version + QStringLiteral(".zip");
}

// The first failing test decides the message.
void validate(const CodexRuntimeManifest &manifest, const CodexRuntimeLayout &layout)
{
    // The file name and download path are recomputed from platform and version, so a manifest
    // whose name belongs to another version fails even if each field looks well formed. The
    // platform must be that of the layout passed in.
    const bool metadataValid = manifest.schemaVersion == 1 && manifest.component == QLatin1String("codex")
        && manifest.channel == QLatin1String("stable") && manifest.platform == layout.platform
        && matchesVersionPattern(manifest.version) && manifest.manifestRevision > 0
        && manifest.fileName == archiveFileName(manifest.platform, manifest.version)
        && manifest.downloadPath == QStringLiteral("/dl/") + manifest.fileName
        && isLowerHexSha256(manifest.archiveSha256) && manifest.archiveSize > 0
        && manifest.archiveSize <= kMaxArchiveSize && !manifest.upstreamIntegrity.isEmpty()
        && matchesVersionPattern(manifest.minimumApplicationVersion) && manifest.appServerProtocol == 1
        && manifest.rolloutPercent >= 1 && manifest.rolloutPercent <= 100 && !manifest.files.isEmpty()
        && manifest.files.size() <= kMaxFiles;
    if (!metadataValid)
        fail("Codex runtime manifest metadata is invalid");

    // Paths are compared in lower case because "Bin/rg.exe" and "bin/rg.exe" would be the same
    // file on a Windows file system; the second one fails the manifest.
    QSet<QString> seen;
    for (const CodexRuntimeManifestFile &file : manifest.files) {
        const QString folded = file.path.toLower();
        if (!safeRelativePath(file.path) || seen.contains(folded) || file.size < 1 || !isLowerHexSha256(file.sha256))
            fail("Codex runtime file manifest is invalid");
        seen.insert(folded);
    }

    if (manifest.executableRelativePath(layout).isEmpty())
        fail("Codex runtime executable is missing");
}

QString payloadText(const Json &payload, std::string_view key)
{
    return json::textForm(payload, key).trimmed();
}

qint64 payloadInt(const Json &payload, std::string_view key)
{
    // An absent member reads as 0, which the range checks in validate refuse for every field read
    // this way, so no separate test for presence is needed.
    const Json *value = json::member(payload, key);
    return value ? jsonInt(*value) : 0;
}

} // namespace

qint64 jsonInt(const Json &value)
{
    return json::asIntegerTruncating(value).value_or(0);
}

bool isOfficialPackageIntegrity(const QString &integrity)
{
    // The pattern limits only the alphabet and padding, not the length. The length follows from
    // decoding what comes after the seven characters of "sha512-": a SHA-512 digest has 64 bytes,
    // written as 88 characters including "==".
    static const QRegularExpression pattern(QStringLiteral("\\Asha512-[A-Za-z0-9+/]+={0,2}\\z"));
    if (!pattern.match(integrity).hasMatch())
        return false;
    const auto digest = decodeBase64Strict(integrity.mid(7));
    return digest && digest->size() == 64;
}

CodexRuntimeManifestFile CodexRuntimeManifestFile::fromJson(const Json &json)
{
    CodexRuntimeManifestFile file;
    // Separators are unified before validation, since the search for the executable looks for "/":
    // "bin\codex.exe" becomes "bin/codex.exe" and is found.
    file.path = json::textForm(json, "path").trimmed().replace(QLatin1Char('\\'), QLatin1Char('/'));
    const Json *size = json::member(json, "size");
    file.size = size ? jsonInt(*size) : 0;
    file.sha256 = json::textForm(json, "sha256").trimmed().toLower();
    return file;
}

Json CodexRuntimeManifestFile::toJson() const
{
    // The keys must stay those that fromJson reads, because the receipt of an official package
    // stores its files in this form.
    Json json = Json::object();
    json["path"] = path.toStdString();
    json["size"] = size;
    json["sha256"] = sha256.toStdString();
    return json;
}

QString CodexRuntimeManifest::releaseKeyId()
{
    return QStringLiteral("runtime-release-1");
}

CodexRuntimeManifest CodexRuntimeManifest::parseAndVerify(const QString &envelopeText, const CodexRuntimeLayout &layout)
{
    return parseAndVerify(envelopeText, builtInCodexRuntimeReleaseKey(), layout);
}

CodexRuntimeManifest CodexRuntimeManifest::parseAndVerify(const QString &envelopeText, const QString &releaseKeyBase64,
                                                          const CodexRuntimeLayout &layout)
{
    // The envelope's own members lie outside the signature, which covers only the decoded payload.
    // They serve to select the key and find the bytes to check; the manifest's fields come from
    // the payload.
    const Json envelope = parseJsonOrThrow(envelopeText.toUtf8());
    if (!envelope.is_object())
        fail("Codex runtime envelope is invalid");

    const Json *schema = json::member(envelope, "schema");
    if (!schema || jsonInt(*schema) != 1 || json::textForm(envelope, "key_id").trimmed() != releaseKeyId())
        fail("Codex runtime signing key is unsupported");

    const auto key = decodeBase64Strict(releaseKeyBase64);
    const auto payloadBytes = decodeBase64Strict(json::textForm(envelope, "payload").trimmed());
    const auto signature = decodeBase64Strict(json::textForm(envelope, "signature").trimmed());
    if (!key || !payloadBytes || !signature)
        fail("Codex runtime signature encoding is invalid");
    // An Ed25519 public key has 32 bytes and its signature 64.
    if (key->size() != 32 || signature->size() != 64)
        fail("Codex runtime signature size is invalid");
    // The check runs on the exact decoded bytes. Parsing and dumping the payload first could
    // change white space or number forms and so break a valid signature.
    if (!verifyEd25519(*key, *payloadBytes, *signature))
        fail("Codex runtime signature verification failed");

    const Json payload = parseJsonOrThrow(*payloadBytes);
    if (!payload.is_object())
        fail("Codex runtime payload is invalid");

    const Json *files = json::member(payload, "files");
    if (!files || !files->is_array())
        fail("Codex runtime file manifest is missing");
    CodexRuntimeManifest manifest;
    for (const Json &element : *files) {
        if (!element.is_object())
            fail("Codex runtime file manifest is invalid");
        manifest.files.push_back(CodexRuntimeManifestFile::fromJson(element));
    }

    // The publication time must be readable, but it is not kept in the manifest.
    if (!DateTime::parse(payloadText(payload, "published_at")))
        fail("Codex runtime publication time is invalid");

    // The envelope is kept as received, so the same text can be verified again later with the same
    // key.
    manifest.envelopeText = envelopeText;
    manifest.schemaVersion = payloadInt(payload, "schema_version");
    manifest.component = payloadText(payload, "component");
    manifest.channel = payloadText(payload, "channel").toLower();
    manifest.version = payloadText(payload, "version");
    manifest.manifestRevision = payloadInt(payload, "manifest_revision");
    manifest.platform = payloadText(payload, "platform").toLower();
    manifest.fileName = payloadText(payload, "file_name");
    manifest.downloadPath = payloadText(payload, "download_path");
    manifest.archiveSha256 = payloadText(payload, "sha256").toLower();
    manifest.archiveSize = payloadInt(payload, "size");
    manifest.upstreamIntegrity = payloadText(payload, "upstream_integrity");
    manifest.minimumApplicationVersion = payloadText(payload, "min_tovira_version");
    manifest.appServerProtocol = payloadInt(payload, "app_server_protocol");
    manifest.rolloutPercent = payloadInt(payload, "rollout_percent");
    // The source records which route was taken and is not read from the payload.
    manifest.source = kSourceSigned;
    validate(manifest, layout);
    return manifest;
}

CodexRuntimeManifest CodexRuntimeManifest::fromVerifiedOfficialPackage(const QString &archiveSha256, qint64 archiveSize,
                                                                       const QList<CodexRuntimeManifestFile> &files,
                                                                       const QString &integrity, const QString &version,
                                                                       const CodexRuntimeLayout &layout)
{
    // Only the form of the integrity text is tested here. The method never sees the archive's
    // bytes, so comparing them with the digest is a precondition for the caller.
    if (!isOfficialPackageIntegrity(integrity))
        fail("Official Codex package integrity is invalid");

    // This receipt takes the place of the signed envelope. restoreOfficialPackage reads these keys
    // back, so both methods must change together. The platform is not stored and has to come from
    // the layout again.
    Json record = Json::object();
    record["schema"] = 1;
    record["source"] = kSourceOfficial.toStdString();
    record["package"] = kOfficialPackage.toStdString();
    record["version"] = version.toStdString();
    record["integrity"] = integrity.toStdString();
    record["archive_sha256"] = archiveSha256.toStdString();
    record["archive_size"] = archiveSize;
    Json fileList = Json::array();
    for (const CodexRuntimeManifestFile &file : files)
        fileList.push_back(file.toJson());
    record["files"] = std::move(fileList);

    CodexRuntimeManifest manifest;
    manifest.envelopeText = json::dumpText(record);
    manifest.schemaVersion = 1;
    manifest.component = QStringLiteral("codex");
    manifest.channel = QStringLiteral("stable");
    manifest.version = version;
    // An official package has no revision, minimum application version or rollout of its own;
    // these fixed values satisfy validate, with the rollout covering everyone.
    manifest.manifestRevision = 1;
    manifest.platform = layout.platform;
    manifest.fileName = archiveFileName(layout.platform, version);
    manifest.downloadPath = QStringLiteral("/dl/") + manifest.fileName;
    manifest.archiveSha256 = archiveSha256;
    manifest.archiveSize = archiveSize;
    manifest.upstreamIntegrity = integrity;
    manifest.minimumApplicationVersion = QStringLiteral("0.0.0");
    manifest.appServerProtocol = 1;
    manifest.rolloutPercent = 100;
    manifest.files = files;
    manifest.source = kSourceOfficial;
    // Must come after the last field is set, since it checks them against each other. The digests
    // are not lower-cased on this route, so upper-case ones fail here.
    validate(manifest, layout);
    return manifest;
}

CodexRuntimeManifest CodexRuntimeManifest::restoreOfficialPackage(const QString &recordText,
                                                                  const CodexRuntimeLayout &layout)
{
    const Json record = parseJsonOrThrow(recordText.toUtf8());
    const Json *schema = json::member(record, "schema");
    const Json *files = json::member(record, "files");
    // The order matters: the pointers are tested before they are used. The schema has to be a JSON
    // number, so the text "1" is refused.
    const bool valid = record.is_object() && schema && schema->is_number() && json::asInteger(*schema) == 1
        && json::string(record, "source") == kSourceOfficial && json::string(record, "package") == kOfficialPackage
        && files && files->is_array();
    if (!valid)
        fail("Official Codex package receipt is invalid");

    QList<CodexRuntimeManifestFile> fileList;
    for (const Json &element : *files) {
        if (!element.is_object())
            fail("Official Codex file receipt is invalid");
        fileList.push_back(CodexRuntimeManifestFile::fromJson(element));
    }
    const Json *archiveSize = json::member(record, "archive_size");
    // Rebuilding through the same method repeats every check and derives the remaining fields
    // anew. A receipt restored with the other platform's layout fails: "bin/codex.exe" does not
    // end in "/codex", so no executable is found.
    return fromVerifiedOfficialPackage(json::textForm(record, "archive_sha256"), archiveSize ? jsonInt(*archiveSize) : 0,
                                       fileList, json::textForm(record, "integrity"),
                                       json::textForm(record, "version"), layout);
}

QString CodexRuntimeManifest::identityKey() const
{
    // Gives for instance "0.47.0:3:" followed by the archive's digest. A new revision or a
    // different archive under the same version therefore counts as another runtime.
    return version + QLatin1Char(':') + QString::number(manifestRevision) + QLatin1Char(':') + archiveSha256;
}

QString CodexRuntimeManifest::executableRelativePath(const CodexRuntimeLayout &layout) const
{
    // The first match in list order wins, so the order of files matters if two of them carry the
    // executable's name. The empty result means none was found, and validate relies on it; a
    // validated manifest gives a path for the layout it was validated with.
    for (const CodexRuntimeManifestFile &file : files) {
        if (layout.isExecutablePath(file.path))
            return file.path;
    }
    return {};
}

bool CodexRuntimeManifest::supportsClientVersion(const QString &applicationVersion) const
{
    // An application version equal to the minimum is supported.
    return compareSemanticVersions(applicationVersion, minimumApplicationVersion) >= 0;
}
