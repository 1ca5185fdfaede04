#pragma once

#include "core/sha256.h"
#include "models/codex_runtime_manifest.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <archive.h>

#include <memory>

struct archive;
struct archive_entry;

// An archive read through QFile, so that any path Qt can open works whatever
// the system's code page: the callback data of readArchiveFileBlock.
struct ArchiveFileSource {
    QFile file;
    QByteArray block{65536, Qt::Uninitialized};
};

// The entry's name, as UTF-8 when the archive says so, else in the system's
// code page.
QString archiveEntryName(struct archive_entry *entry);
// A symbolic or a hard link: a hard link names another entry and would be
// materialised as that entry's content, so both count.
bool isArchiveLink(struct archive_entry *entry);

// libarchive's read callback over an ArchiveFileSource.
la_ssize_t readArchiveFileBlock(struct archive *reader, void *data, const void **buffer);

using ZipArchiveReader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// A ZIP reader over the file, which it reads through the source (it must
// outlive the reader), seeking as ZIP's central directory needs.
// FileSystemError when the file cannot be opened, FormatError (the text and
// libarchive's reason) when it is no readable ZIP archive.
ZipArchiveReader openZipArchiveFile(ArchiveFileSource &source, const QString &archiveFile,
                                    const QString &unreadableText);

// Extracts a Codex runtime ZIP archive into an empty staging folder and
// verifies it against the manifest's files: every entry's name must be a safe
// relative path of a plain file or folder (links, devices and pipes are
// refused), every file must be listed once (names compared without regard to
// case, written in the entry's own case), have the listed size and hash to the
// listed SHA-256, and every listed file must be present. A folder entry must
// be a folder of a listed file, and the archive may hold no more entries than
// there are listed files and such folders.
//
// Blocking: entries are streamed to disk through a 1 MiB buffer and hashed as
// streams, so callers on the event loop run it on a worker thread. Raises
// FormatError with the runtime archive texts for an archive that does not
// verify or cannot be read, FileSystemError when the archive cannot be opened
// or the staging folder cannot be written. Leaves cleaning up to the caller.
void extractAndVerifyCodexRuntime(const QString &archiveFile, const QString &stagingDirectory,
                                  const QList<CodexRuntimeManifestFile> &files);

// The same over an archive reader that the caller has opened (in any format
// that the reader supports) and frees.
void extractAndVerifyCodexRuntimeEntries(struct archive *reader, const QString &stagingDirectory,
                                         const QList<CodexRuntimeManifestFile> &files);
