#pragma once

#include "models/codex_runtime_layout.h"
#include "models/codex_runtime_manifest.h"
#include "support/zip_fixture.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

// The Windows file names, which the runtime tests use on every system.
inline const CodexRuntimeLayout &windows = CodexRuntimeLayout::windowsX64();

// A small Codex runtime of one version: its files, its manifest, and ways to
// put it on disk as an installed version, a shipped runtime or an archive.
struct CodexRuntimeFixture {
    CodexRuntimeLayout layout;
    QString version;
    // Relative path and content, "codex-package.json" first.
    QList<QPair<QString, QByteArray>> files;

    // The layout's required files, each with a little content of its own.
    CodexRuntimeFixture(const CodexRuntimeLayout &layout, const QString &version);

    CodexRuntimeFixture &without(const QString &path);
    CodexRuntimeFixture &with(const QString &path, const QByteArray &content);

    QList<CodexRuntimeManifestFile> manifestFiles() const;
    // An official manifest of these files; `salt` changes the archive hash
    // and so the identity key.
    CodexRuntimeManifest manifest(char salt = 'a') const;
    QList<ZipEntry> zipEntries() const;

    // Writes the files and the install receipt into root/versions/<version>,
    // as an installation leaves them.
    void installInto(const QString &root, char salt = 'a') const;
    // Writes the files into <applicationFolder>/runtime/codex/<platform>.
    void shipInto(const QString &applicationFolder) const;
};
