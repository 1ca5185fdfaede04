#pragma once

#include "core/json.h"
#include "models/codex_runtime_layout.h"

#include <QtCore/QList>
#include <QtCore/QString>

// The lenient integer of this subsystem's JSON: a number gives its integer
// part, any other non-null value its text read as a decimal integer; null and
// text that is no integer give 0.
qint64 jsonInt(const Json &value);

// "sha512-" and Base64 text that decodes to exactly 64 bytes: the integrity
// of an official npm package.
bool isOfficialPackageIntegrity(const QString &integrity);

// One file of a Codex runtime.
struct CodexRuntimeManifestFile {
    // Relative to the runtime folder, "/" as separator.
    QString path;
    qint64 size = 0;
    // Lower-case hex SHA-256 of the file.
    QString sha256;

    // "path" as text, trimmed, "\" turned into "/"; "size" by jsonInt;
    // "sha256" trimmed and lower-cased. Never throws.
    static CodexRuntimeManifestFile fromJson(const Json &json);
    // {"path", "size", "sha256"} in this order.
    Json toJson() const;

    friend bool operator==(const CodexRuntimeManifestFile &, const CodexRuntimeManifestFile &) = default;
};

// The verified description of one Codex runtime release: the archive and every
// file in it. Made only by the three factories below, each of which validates
// the result; every failure is a FormatError with the texts of this file.
struct CodexRuntimeManifest {
    // The text it was made from: the signed envelope as received, or the
    // official-package record.
    QString envelopeText;
    qint64 schemaVersion = 0;
    QString component;
    QString channel;
    QString version;
    qint64 manifestRevision = 0;
    QString platform;
    QString fileName;
    QString downloadPath;
    QString archiveSha256;
    qint64 archiveSize = 0;
    QString upstreamIntegrity;
    QString minimumApplicationVersion;
    qint64 appServerProtocol = 0;
    qint64 rolloutPercent = 0;
    QList<CodexRuntimeManifestFile> files;
    // "openai_npm" or "tovira".
    QString source;

    // The only key id that signed envelopes may name.
    static QString releaseKeyId();

    // Verifies and reads a signed release envelope with the built-in key, or
    // with the given one.
    static CodexRuntimeManifest parseAndVerify(const QString &envelopeText,
                                               const CodexRuntimeLayout &layout = CodexRuntimeLayout::host());
    static CodexRuntimeManifest parseAndVerify(const QString &envelopeText, const QString &releaseKeyBase64,
                                               const CodexRuntimeLayout &layout = CodexRuntimeLayout::host());
    // The manifest of an archive repackaged from the official npm package.
    static CodexRuntimeManifest fromVerifiedOfficialPackage(const QString &archiveSha256, qint64 archiveSize,
                                                            const QList<CodexRuntimeManifestFile> &files,
                                                            const QString &integrity, const QString &version,
                                                            const CodexRuntimeLayout &layout = CodexRuntimeLayout::host());
    // Rebuilds an official manifest from its official-package record.
    static CodexRuntimeManifest restoreOfficialPackage(const QString &recordText,
                                                       const CodexRuntimeLayout &layout = CodexRuntimeLayout::host());

    // version ":" revision ":" archive SHA-256: equal keys, equal archives.
    QString identityKey() const;
    // The first listed file that is the layout's executable; empty when none
    // is (a validated manifest always has one).
    QString executableRelativePath(const CodexRuntimeLayout &layout = CodexRuntimeLayout::host()) const;
    bool supportsClientVersion(const QString &applicationVersion) const;

    friend bool operator==(const CodexRuntimeManifest &, const CodexRuntimeManifest &) = default;
};
