#pragma once

#include "models/codex_runtime_layout.h"
#include "models/codex_runtime_manifest.h"
#include "services/codex_runtime/official_codex_release.h"

#include <QtCore/QString>

// The size limits of an official package. The defaults are the product's;
// tests lower them to reach them with small archives.
struct OfficialCodexPackageLimits {
    // The tarball, the tar it expands to, and the sum of the runtime's files.
    qint64 maxPackageBytes = 1073741824;
    int maxRuntimeFiles = 4096;
};

// "sha512-" and the Base64 SHA-512 of the file, or none when the file is
// missing, larger than the limit or unreadable. Blocking: it reads the whole
// file.
std::optional<QString> officialPackageIntegrityOf(const QString &path, qint64 maxBytes);

// Builds the runtime archive of an official npm tarball: the gzip and the tar
// inside it are read as one stream (nothing is extracted to disk), and the
// regular files below "package/vendor/<vendor target>/" go, in archive order,
// into the ZIP file `zipPath` under their path relative to that folder. A
// link or an unsafe name anywhere in the tar fails the whole run, also
// outside the vendor folder; the layout's required files must all be there
// and "codex-package.json" must name the release's version, the layout's
// vendor target and its executable. Gives the official manifest of the
// archive.
//
// Blocking (run it on a worker thread). Raises FormatError with the
// "Official Codex ..." texts or the manifest's validation texts, and
// FileSystemError when a file cannot be read or written; a failed run leaves
// no ZIP file behind.
CodexRuntimeManifest repackageOfficialCodexPackage(const QString &tarballPath, const QString &zipPath,
                                                   const OfficialCodexRelease &release,
                                                   const CodexRuntimeLayout &layout,
                                                   const OfficialCodexPackageLimits &limits);
