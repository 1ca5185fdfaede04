/*
 * Checks how a Codex runtime manifest is accepted, refused and restored. One route takes a signed
 * envelope: the payload is dumped to bytes, signed with a key made for the test, encoded and then
 * verified, parsed and validated. The other builds a manifest from an official package and
 * restores it from the record kept in its envelope text. Both routes end in the same validation of
 * metadata and files, and a refusal is a format error whose exact message the tests compare.
 */
#include "models/codex_runtime_manifest.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "support/json_fixture.h"
#include "support/text_fixture.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace {

// At namespace scope, so lambdas without captures can use the layout too.
const CodexRuntimeLayout &windows = CodexRuntimeLayout::windowsX64();

// The message of the FormatError that the call raises; fails the test when it
// raises nothing or another kind of error.
QString formatErrorOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const FormatError &error) {
        return error.message();
    } catch (const std::exception &error) {
        // ADD_FAILURE marks the test as failed without leaving it, so the empty text returned next
        // still reaches the caller's comparison.
        ADD_FAILURE() << "not a format error: " << error.what();
        return {};
    }
    ADD_FAILURE() << "no error";
    return {};
}

// Gives a well-formed SHA-256 text of 64 digits for one letter, so each hash in a fixture can be
// told apart by its letter.
QString hexOf(char c)
{
    return sha256Hex(QByteArray(1, c));
}

// A release signer with a fresh Ed25519 key.
class Signer {
public:
    Signer()
        : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free)
    {
    }

    QString publicKey() const
    {
        // A raw Ed25519 public key is 32 bytes long. The length goes in as the size of the buffer
        // and comes back as the number of bytes written.
        unsigned char raw[32];
        size_t length = sizeof raw;
        EVP_PKEY_get_raw_public_key(m_key.get(), raw, &length);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(raw), qsizetype(length)).toBase64());
    }

    QByteArray sign(const QByteArray &message) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        // The digest argument is null because Ed25519 does its own hashing. For the same reason
        // the message is signed in a single call, not fed in piece by piece.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get());
        unsigned char signature[64];
        size_t length = sizeof signature;
        EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size()));
        return QByteArray(reinterpret_cast<const char *>(signature), qsizetype(length));
    }

private:
    // The deleter's type is a function pointer, so the constructor has to supply the function
    // together with the key.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

// Builds a payload that passes every check, so a test can spoil one member and know which rule
// refuses it. The capitals in the channel, the platform and the archive hash are there to show
// that reading lowers them.
Json validPayload()
{
    Json payload = jsonFixture(R"({
        "schema_version": 1, "component": "codex", "channel": "Stable", "version": "0.47.0",
        "manifest_revision": 2, "platform": "Windows-X64",
        "file_name": "tovira-codex-windows-x64-0.47.0.zip",
        "download_path": "/dl/tovira-codex-windows-x64-0.47.0.zip",
        "size": 1234, "upstream_integrity": "sha512-x", "min_tovira_version": "1.2.0",
        "app_server_protocol": 1, "rollout_percent": 50, "published_at": "2024-05-06T07:08:09Z",
        "files": [
            {"path": "codex-package.json", "size": 10, "sha256": ""},
            {"path": "bin/codex.exe", "size": 20, "sha256": ""}
        ]
    })");
    payload["sha256"] = hexOf('a').toUpper().toStdString();
    payload["files"][0]["sha256"] = hexOf('b').toStdString();
    payload["files"][1]["sha256"] = hexOf('c').toStdString();
    return payload;
}

// Keeps the exact bytes that were signed beside the envelope, so a change can start from them
// without decoding the payload.
struct Envelope {
    Json envelope;
    QByteArray payloadBytes;
};

// Signs the payload's bytes as they are before the base64 step, and puts the same bytes in the
// envelope.
QString envelopeText(const Signer &signer, const Json &payload,
                     const std::function<void(Envelope &)> &change = {})
{
    Envelope parts{Json::object(), json::dump(payload)};
    parts.envelope["schema"] = 1;
    parts.envelope["key_id"] = "runtime-release-1";
    parts.envelope["payload"] = parts.payloadBytes.toBase64().toStdString();
    parts.envelope["signature"] = signer.sign(parts.payloadBytes).toBase64().toStdString();
    // Runs after signing, so whatever it alters is not covered by the signature unless it signs
    // again itself.
    if (change)
        change(parts);
    return json::dumpText(parts.envelope);
}

// The executable takes the first place and counts towards the total, so a count of 4096 gives
// 4,095 libraries. The list is never empty, even for a count of 0.
QList<CodexRuntimeManifestFile> filesWithExecutable(qsizetype count)
{
    QList<CodexRuntimeManifestFile> files{{q("bin/codex.exe"), 5, hexOf('e')}};
    for (qsizetype i = 1; i < count; ++i)
        files.append({QStringLiteral("lib/file-%1.dll").arg(i), 1, hexOf('f')});
    return files;
}

// Base64 of 64 bytes, the length of a SHA-512 digest, behind the prefix that names the algorithm.
QString officialIntegrity(char fill = 'i')
{
    return QStringLiteral("sha512-") + QString::fromLatin1(QByteArray(64, fill).toBase64());
}

// Fixes the archive hash, integrity and version, so that a test varies only the files and the
// archive size.
CodexRuntimeManifest official(const QList<CodexRuntimeManifestFile> &files, qint64 archiveSize = 1000)
{
    return CodexRuntimeManifest::fromVerifiedOfficialPackage(hexOf('z'), archiveSize, files, officialIntegrity(),
                                                             q("0.47.0"), windows);
}

} // namespace

TEST(JsonInt, ReadsNumbersAndDecimalTextElseZero)
{
    // A number loses its fraction towards zero, so -5.9 gives -5. Text must hold a whole number,
    // with spaces around it allowed: "1.5" gives 0 although the number 5.9 gives 5.
    const std::pair<const char *, qint64> cases[] = {
        {"5", 5},     {"5.9", 5},  {"-5.9", -5}, {"\"12\"", 12}, {"\" 12 \"", 12},
        {"\"1.5\"", 0}, {"null", 0}, {"true", 0},  {"\"abc\"", 0}, {"[1]", 0},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(jsonInt(jsonFixture(text)), expected) << text;
}

TEST(CodexRuntimeManifestFile, ReadsLenientlyAndWritesInKeyOrder)
{
    const auto file = CodexRuntimeManifestFile::fromJson(
        jsonFixture(R"({"sha256": " ABCdef ", "size": "12", "path": " bin\\codex.exe "})"));
    EXPECT_EQ(file, (CodexRuntimeManifestFile{q("bin/codex.exe"), 12, q("abcdef")}));
    EXPECT_EQ(json::dumpText(file.toJson()), q(R"({"path":"bin/codex.exe","size":12,"sha256":"abcdef"})"));

    // Reading does not validate: a missing path or hash is simply empty, and the refusal comes
    // later, when the whole manifest is checked.
    EXPECT_EQ(CodexRuntimeManifestFile::fromJson(jsonFixture(R"({"size": 3.7})")),
              (CodexRuntimeManifestFile{QString(), 3, QString()}));
}

TEST(CodexRuntimeManifestParseAndVerify, ReadsAVerifiedEnvelope)
{
    const Signer signer;
    const QString text = envelopeText(signer, validPayload());
    const auto manifest = CodexRuntimeManifest::parseAndVerify(text, signer.publicKey(), windows);

    // The text is kept exactly as received, not written anew from the parsed values.
    EXPECT_EQ(manifest.envelopeText, text);
    EXPECT_EQ(manifest.source, q("tovira"));
    EXPECT_EQ(manifest.channel, q("stable"));
    EXPECT_EQ(manifest.platform, q("windows-x64"));
    EXPECT_EQ(manifest.archiveSha256, hexOf('a'));
    EXPECT_EQ(manifest.archiveSize, 1234);
    EXPECT_EQ(manifest.manifestRevision, 2);
    EXPECT_EQ(manifest.rolloutPercent, 50);
    EXPECT_EQ(manifest.minimumApplicationVersion, q("1.2.0"));
    ASSERT_EQ(manifest.files.size(), 2);
    // Version, revision and archive hash joined by colons, so a new revision of the same version
    // has another identity.
    EXPECT_EQ(manifest.identityKey(), q("0.47.0:2:") + hexOf('a'));
    EXPECT_EQ(manifest.executableRelativePath(windows), q("bin/codex.exe"));
    EXPECT_FALSE(manifest.supportsClientVersion(q("1.1.9")));
    // A missing part counts as zero, so 1.2 meets the minimum of 1.2.0.
    EXPECT_TRUE(manifest.supportsClientVersion(q("1.2")));
    // The parts compare as numbers: 10 is above 2, where a comparison as text would put 1.10.0
    // below 1.2.0.
    EXPECT_TRUE(manifest.supportsClientVersion(q("1.10.0")));
}

TEST(CodexRuntimeManifestParseAndVerify, RefusesEnvelopesThatDoNotVerifyOrValidate)
{
    const Signer signer;
    // The payload change is made before signing, so the signature holds and validation has to
    // catch it. The envelope change is made after signing and tests the steps before validation.
    struct Case {
        const char *name;
        std::function<void(Json &)> payload;
        std::function<void(Envelope &)> envelope;
        const char *error; // null: accepted
    };
    // Replaces the payload and its signature together, so a malformed payload gets past the
    // signature check and fails in parsing.
    const auto resign = [&signer](Envelope &e, const QByteArray &bytes) {
        e.envelope["payload"] = bytes.toBase64().toStdString();
        e.envelope["signature"] = signer.sign(bytes).toBase64().toStdString();
    };
    // The accepted rows mark how lenient reading is: a schema or rollout given as text, spaces
    // around the key id, a backslash in a path. The rollout bounds are tested just outside 1 to
    // 100. An executable must match by its whole file name, so bin/notcodex.exe is refused while
    // CODEX.EXE at the top level passes.
    const Case cases[] = {
        {"schema_as_text", {}, [](Envelope &e) { e.envelope["schema"] = "1"; }, nullptr},
        {"schema_2", {}, [](Envelope &e) { e.envelope["schema"] = 2; }, "Codex runtime signing key is unsupported"},
        {"other_key_id", {}, [](Envelope &e) { e.envelope["key_id"] = "runtime-release-2"; },
         "Codex runtime signing key is unsupported"},
        {"key_id_trimmed", {}, [](Envelope &e) { e.envelope["key_id"] = " runtime-release-1 "; }, nullptr},
        {"payload_changed_after_signing", {},
         [](Envelope &e) {
             QByteArray changed = e.payloadBytes;
             // Turns the first 0.47.0 into 1.47.0. The payload is still well-formed JSON of the
             // same length, so only the signature gives the change away.
             changed[changed.indexOf("0.47.0")] = '1';
             e.envelope["payload"] = changed.toBase64().toStdString();
         },
         "Codex runtime signature verification failed"},
        {"signature_not_base64", {}, [](Envelope &e) { e.envelope["signature"] = "not*base64"; },
         "Codex runtime signature encoding is invalid"},
        {"signature_short", {},
         [](Envelope &e) { e.envelope["signature"] = QByteArray(63, 's').toBase64().toStdString(); },
         "Codex runtime signature size is invalid"},
        {"payload_not_object", {}, [&](Envelope &e) { resign(e, "[1,2]"); }, "Codex runtime payload is invalid"},
        {"payload_nested_too_deep", {},
         [&](Envelope &e) {
             // Signed again, because an unsigned change would be refused before the payload is
             // parsed and the depth limit would not be reached.
             resign(e, R"({"files":)" + QByteArray("[").repeated(100'000) + QByteArray("]").repeated(100'000) + "}");
         },
         "nesting deeper than 512 levels"},
        {"files_missing", [](Json &p) { p.erase("files"); }, {}, "Codex runtime file manifest is missing"},
        {"file_not_object", [](Json &p) { p["files"].push_back("bin/x.dll"); }, {},
         "Codex runtime file manifest is invalid"},
        {"published_at_invalid", [](Json &p) { p["published_at"] = "yesterday"; }, {},
         "Codex runtime publication time is invalid"},
        {"rollout_absent", [](Json &p) { p.erase("rollout_percent"); }, {},
         "Codex runtime manifest metadata is invalid"},
        {"rollout_0", [](Json &p) { p["rollout_percent"] = 0; }, {}, "Codex runtime manifest metadata is invalid"},
        {"rollout_101", [](Json &p) { p["rollout_percent"] = 101; }, {}, "Codex runtime manifest metadata is invalid"},
        {"rollout_as_text", [](Json &p) { p["rollout_percent"] = "100"; }, {}, nullptr},
        {"other_platform", [](Json &p) { p["platform"] = "linux-x64"; }, {},
         "Codex runtime manifest metadata is invalid"},
        {"file_name_of_other_version", [](Json &p) { p["file_name"] = "tovira-codex-windows-x64-0.46.0.zip"; }, {},
         "Codex runtime manifest metadata is invalid"},
        {"paths_collide_without_case",
         [](Json &p) {
             // The two paths differ only in letter case. On Windows they would normally name one
             // file, so the second entry counts as a duplicate.
             p["files"][1]["path"] = "bin/Codex.exe";
             Json other = p["files"][1];
             other["path"] = "BIN/codex.exe";
             p["files"].push_back(other);
         },
         {}, "Codex runtime file manifest is invalid"},
        {"backslash_path_read_as_slash", [](Json &p) { p["files"][1]["path"] = "bin\\codex.exe"; }, {}, nullptr},
        {"file_size_0", [](Json &p) { p["files"][0]["size"] = 0; }, {}, "Codex runtime file manifest is invalid"},
        {"file_hash_short", [](Json &p) { p["files"][0]["sha256"] = "abc"; }, {},
         "Codex runtime file manifest is invalid"},
        {"no_executable", [](Json &p) { p["files"][1]["path"] = "bin/codex-code-mode-host.exe"; }, {},
         "Codex runtime executable is missing"},
        {"executable_lookalike", [](Json &p) { p["files"][1]["path"] = "bin/notcodex.exe"; }, {},
         "Codex runtime executable is missing"},
        {"executable_at_top", [](Json &p) { p["files"][1]["path"] = "CODEX.EXE"; }, {}, nullptr},
    };
    for (const Case &c : cases) {
        // Each case starts from a new payload, so one case's damage does not carry over to the
        // next.
        Json payload = validPayload();
        if (c.payload)
            c.payload(payload);
        const QString text = envelopeText(signer, payload, c.envelope);
        if (!c.error) {
            EXPECT_NO_THROW(CodexRuntimeManifest::parseAndVerify(text, signer.publicKey(), windows)) << c.name;
            continue;
        }
        EXPECT_EQ(formatErrorOf([&] { CodexRuntimeManifest::parseAndVerify(text, signer.publicKey(), windows); }),
                  q(c.error))
            << c.name;
    }

    const QString text = envelopeText(signer, validPayload());
    // The envelope is intact here, but the key belongs to another signer, made on the spot.
    EXPECT_EQ(formatErrorOf([&] { CodexRuntimeManifest::parseAndVerify(text, Signer().publicKey(), windows); }),
              q("Codex runtime signature verification failed"));
    // One byte short of an Ed25519 key. A wrong key length is reported with the same message as a
    // wrong signature length.
    const QString shortKey = QString::fromLatin1(QByteArray(31, 'k').toBase64());
    EXPECT_EQ(formatErrorOf([&] { CodexRuntimeManifest::parseAndVerify(text, shortKey, windows); }),
              q("Codex runtime signature size is invalid"));
    EXPECT_EQ(formatErrorOf([&] { CodexRuntimeManifest::parseAndVerify(q("[]"), signer.publicKey(), windows); }),
              q("Codex runtime envelope is invalid"));
    // Text that is cut off must still end in a format error, but its wording is left open.
    EXPECT_FALSE(formatErrorOf([&] { CodexRuntimeManifest::parseAndVerify(q("{"), signer.publicKey(), windows); })
                     .isEmpty());
    // The envelope has to be parsed before its signature can be read, so the depth limit must hold
    // for unverified text as well.
    const QString deepEnvelope = q(R"({"schema":1,"payload":)") + q("[").repeated(100'000) + q("]").repeated(100'000)
        + q("}");
    EXPECT_EQ(formatErrorOf([&] { CodexRuntimeManifest::parseAndVerify(deepEnvelope, signer.publicKey(), windows); }),
              q("nesting deeper than 512 levels"));
}

TEST(CodexRuntimeManifestParseAndVerify, ReadsABackslashPathAsSlash)
{
    const Signer signer;
    Json payload = validPayload();
    payload["files"][1]["path"] = "bin\\codex.exe";
    const auto manifest = CodexRuntimeManifest::parseAndVerify(envelopeText(signer, payload), signer.publicKey(), windows);
    EXPECT_EQ(manifest.files.at(1).path, q("bin/codex.exe"));
}

TEST(CodexRuntimeManifestValidation, LimitsTheFileCountAndTheArchiveSize)
{
    // 4,096 files is the highest count allowed, the executable included.
    EXPECT_NO_THROW(official(filesWithExecutable(4096)));
    EXPECT_EQ(formatErrorOf([] { official(filesWithExecutable(4097)); }), q("Codex runtime manifest metadata is invalid"));
    // 1,073,741,824 bytes is 1,024 cubed, or 1 GiB. That size is still accepted and one byte more
    // is refused.
    EXPECT_NO_THROW(official(filesWithExecutable(1), 1073741824));
    EXPECT_EQ(formatErrorOf([] { official(filesWithExecutable(1), 1073741825); }),
              q("Codex runtime manifest metadata is invalid"));
    EXPECT_EQ(formatErrorOf([] { official(filesWithExecutable(1), 0); }), q("Codex runtime manifest metadata is invalid"));
    // An empty list is refused for its count, before the search for an executable could report one
    // missing.
    EXPECT_EQ(formatErrorOf([] { official({}); }), q("Codex runtime manifest metadata is invalid"));
}

TEST(CodexRuntimeManifestValidation, RefusesUnsafeFilePaths)
{
    for (const char *path : {"./bin/codex.exe", "bin//codex.exe", "C:/codex.exe", "/bin/codex.exe", "bin/../codex.exe"}) {
        auto files = filesWithExecutable(1);
        // The valid executable stays in the list, so the added path is the only reason for a
        // refusal. The paths cover a dot segment, an empty segment, a drive letter, a leading
        // slash and a parent segment.
        files.append({q(path), 1, hexOf('x')});
        EXPECT_EQ(formatErrorOf([&] { official(files); }), q("Codex runtime file manifest is invalid")) << path;
    }
}

TEST(CodexRuntimeManifestOfficial, BuildsAndRestoresTheOfficialRecord)
{
    const auto files = filesWithExecutable(2);
    const auto manifest = official(files, 4321);
    // An official package brings no revision of its own, and the key shows it as 1.
    EXPECT_EQ(manifest.identityKey(), q("0.47.0:1:") + hexOf('z'));
    EXPECT_EQ(manifest.fileName, q("tovira-codex-windows-x64-0.47.0.zip"));
    EXPECT_EQ(manifest.downloadPath, q("/dl/tovira-codex-windows-x64-0.47.0.zip"));
    EXPECT_EQ(manifest.source, q("openai_npm"));
    EXPECT_EQ(manifest.minimumApplicationVersion, q("0.0.0"));
    EXPECT_EQ(manifest.rolloutPercent, 100);
    // The envelope text holds a record of the package here, not a signed envelope. The comparison
    // by prefix also fixes the order of its first keys.
    EXPECT_TRUE(manifest.envelopeText.startsWith(
        q(R"({"schema":1,"source":"openai_npm","package":"@openai/codex","version":"0.47.0","integrity":"sha512-)")));
    EXPECT_TRUE(manifest.envelopeText.contains(q(R"(,"archive_sha256":")") + hexOf('z') + q(R"(","archive_size":4321,"files":[{"path":"bin/codex.exe","size":5,)")));

    // The record and the layout are enough to rebuild an equal manifest, so nothing else has to be
    // stored beside the text.
    const auto restored = CodexRuntimeManifest::restoreOfficialPackage(manifest.envelopeText, windows);
    EXPECT_EQ(restored, manifest);
    EXPECT_EQ(restored.identityKey(), manifest.identityKey());
}

TEST(CodexRuntimeManifestOfficial, RefusesBadIntegrityAndBadRecords)
{
    const auto files = filesWithExecutable(1);
    // A digest one byte short, another algorithm's name, a line break after a valid value, and a
    // prefix with no digest.
    const QStringList badIntegrities{q("sha512-") + QString::fromLatin1(QByteArray(63, 'i').toBase64()),
                                     q("sha256-") + QString::fromLatin1(QByteArray(64, 'i').toBase64()),
                                     officialIntegrity() + q("\n"), q("sha512-")};
    for (const QString &integrity : badIntegrities) {
        EXPECT_EQ(formatErrorOf([&] {
                      CodexRuntimeManifest::fromVerifiedOfficialPackage(hexOf('z'), 10, files, integrity, q("0.47.0"),
                                                                        windows);
                  }),
                  q("Official Codex package integrity is invalid"))
            << integrity.toStdString();
    }

    const Json record = *json::parse(official(files).envelopeText);
    // The schema must be a number here: "1" as text is refused, unlike in a signed envelope, while
    // 1.0 passes. The version is not trimmed, so a leading space fails validation. An archive size
    // given as text is still read.
    const std::pair<std::function<void(Json &)>, const char *> cases[] = {
        {[](Json &r) { r["schema"] = "1"; }, "Official Codex package receipt is invalid"},
        {[](Json &r) { r["source"] = "tovira"; }, "Official Codex package receipt is invalid"},
        {[](Json &r) { r["package"] = "@openai/codex-win32-x64"; }, "Official Codex package receipt is invalid"},
        {[](Json &r) { r["files"] = Json::object(); }, "Official Codex package receipt is invalid"},
        {[](Json &r) { r["files"].push_back(7); }, "Official Codex file receipt is invalid"},
        {[](Json &r) { r["integrity"] = "sha512-short"; }, "Official Codex package integrity is invalid"},
        {[](Json &r) { r["version"] = " 0.47.0"; }, "Codex runtime manifest metadata is invalid"},
        {[](Json &r) { r["schema"] = 1.0; }, nullptr},
        {[](Json &r) { r["archive_size"] = "10"; }, nullptr},
    };
    // Deep nesting inside a list entry, in objects this time, meets the same limit as the arrays
    // in the envelope tests.
    const QString deepRecord = q(R"({"schema":1,"files":[)") + q("{\"a\":").repeated(100'000) + q("1")
        + q("}").repeated(100'000) + q("]}");
    EXPECT_EQ(formatErrorOf([&] { CodexRuntimeManifest::restoreOfficialPackage(deepRecord, windows); }),
              q("nesting deeper than 512 levels"));
    for (const auto &[change, error] : cases) {
        // Works on a copy, so the valid record stays unchanged for the next case.
        Json changed = record;
        change(changed);
        const QString text = json::dumpText(changed);
        if (!error) {
            EXPECT_NO_THROW(CodexRuntimeManifest::restoreOfficialPackage(text, windows)) << text.toStdString();
        } else {
            EXPECT_EQ(formatErrorOf([&] { CodexRuntimeManifest::restoreOfficialPackage(text, windows); }), q(error))
                << text.toStdString();
        }
    }
}

TEST(CodexRuntimeManifest, TakesTheFirstExecutableOfItsLayout)
{
    CodexRuntimeManifest manifest;
    // The list mixes near misses with real matches: a longer extension, a longer name, and
    // executables for both platforms.
    manifest.files = {{q("x/codex.exe.txt"), 1, {}}, {q("bin/codex-code-mode-host"), 1, {}},
                      {q("tools/CODEX.EXE"), 1, {}}, {q("bin/codex"), 1, {}}, {q("bin/codex.exe"), 1, {}}};
    // The order of the list decides, not the folder: tools/CODEX.EXE comes before bin/codex.exe,
    // and the Windows layout ignores letter case.
    EXPECT_EQ(manifest.executableRelativePath(CodexRuntimeLayout::windowsX64()), q("tools/CODEX.EXE"));
    EXPECT_EQ(manifest.executableRelativePath(CodexRuntimeLayout::linuxX64()), q("bin/codex"));
    manifest.files.clear();
    // With no files the result is empty text and not an error; the refusal of a missing executable
    // belongs to validation.
    EXPECT_EQ(manifest.executableRelativePath(CodexRuntimeLayout::windowsX64()), QString());
}
