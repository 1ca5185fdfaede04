/*
 * Unpacks a ZIP archive of a Codex runtime into a staging folder and refuses it unless it matches
 * the manifest's list of files. libarchive pulls its bytes through the read, seek and skip
 * callbacks, which share the QFile position and the block held in ArchiveFileSource. The
 * extraction loop takes one entry header at a time, checks name, type and size before anything is
 * written for it, streams the content to disk and hashes the written file. Failures leave as
 * exceptions, and files already extracted stay in the staging folder.
 */
#include "services/codex_runtime/codex_runtime_archive.h"

#include "core/folders.h"
#include "core/errors.h"
#include "core/sha256.h"
#include "models/safe_relative_path.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QSaveFile>
#include <QtCore/QSet>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace {

constexpr qsizetype kOutputBufferSize = 1048576;

[[noreturn]] void fail(const char *message)
{
    throw FormatError(QString::fromUtf8(message));
}

// The reason text belongs to the reader and may be null, so it is copied into the exception before
// unwinding can free the reader.
[[noreturn]] void failUnreadable(struct archive *reader)
{
    const char *reason = archive_error_string(reader);
    throw FormatError(QStringLiteral("Codex runtime archive is unreadable")
                      + (reason ? QStringLiteral(": ") + QString::fromUtf8(reason) : QString()));
}


// libarchive's seek callback: returns the new absolute position, or ARCHIVE_FATAL when the target
// is negative or the file refuses it. In a file of 1000 bytes, offset -22 with SEEK_END gives 978.
la_int64_t seekTo(struct archive *, void *data, la_int64_t offset, int whence)
{
    auto *source = static_cast<ArchiveFileSource *>(data);
    qint64 target = offset;
    if (whence == SEEK_CUR)
        target += source->file.pos();
    else if (whence == SEEK_END)
        target += source->file.size();
    if (target < 0 || !source->file.seek(target))
        return ARCHIVE_FATAL;
    return target;
}

// libarchive's skip callback: returns how many bytes were really skipped, where 0 makes libarchive
// read them instead. The step is capped at the end of the file because QFile can seek past it: at
// position 900 of 1000, a request for 500 skips 100.
la_int64_t skipAhead(struct archive *, void *data, la_int64_t request)
{
    auto *source = static_cast<ArchiveFileSource *>(data);
    const qint64 step = std::min<qint64>(request, std::max<qint64>(0, source->file.size() - source->file.pos()));
    if (step <= 0 || !source->file.seek(source->file.pos() + step))
        return 0;
    return step;
}

bool isLinkOrSpecial(struct archive_entry *entry)
{
    // Links are tested first because a hard link entry can carry the type of a regular file and
    // would pass the test below.
    if (isArchiveLink(entry))
        return true;
    const auto type = archive_entry_filetype(entry);
    return type != AE_IFREG && type != AE_IFDIR;
}

// Both paths must be clean and use forward slashes. The added slash keeps siblings apart:
// "/a/staging2" does not lie inside "/a/staging".
bool liesInside(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// Owner read and write always; execute and the group and other bits as the
// entry records them, so that the runtime's programs can be started where
// that matters. Never set-user-id or similar.
QFile::Permissions permissionsOf(struct archive_entry *entry)
{
    // The write bits of group and others are not carried over, so mode 0777 comes out as 0755 and
    // mode 0000 as 0600.
    const auto mode = archive_entry_perm(entry);
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser;
    if (mode & 0100)
        permissions |= QFile::ExeOwner | QFile::ExeUser;
    if (mode & 0040)
        permissions |= QFile::ReadGroup;
    if (mode & 0010)
        permissions |= QFile::ExeGroup;
    if (mode & 0004)
        permissions |= QFile::ReadOther;
    if (mode & 0001)
        permissions |= QFile::ExeOther;
    return permissions;
}

// Streams the entry's content into the target. An entry that delivers more
// than its expected size is cut off at once: its header may understate what
// the compressed data expands to.
void writeEntry(struct archive *reader, const QString &target, qint64 expectedSize, QByteArray &buffer)
{
    // QSaveFile writes to a temporary file and puts it in the target's place only on commit(), so
    // a cancelled entry leaves no partial file under the target's name.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly))
        throw FileSystemError(QStringLiteral("Cannot write ") + target + QStringLiteral(": ") + out.errorString(), target);
    qint64 written = 0;
    for (;;) {
        const la_ssize_t count = archive_read_data(reader, buffer.data(), size_t(buffer.size()));
        if (count == 0)
            break;
        // Warnings are negative codes too, so they end the extraction just as fatal errors do.
        if (count < 0) {
            out.cancelWriting();
            failUnreadable(reader);
        }
        // Checked before the write, so no more than the expected size reaches the disk, whatever
        // the data expands to.
        if (written + count > expectedSize) {
            out.cancelWriting();
            fail("Codex runtime archive does not match its manifest");
        }
        if (out.write(buffer.constData(), count) != count) {
            const QString reason = out.errorString();
            out.cancelWriting();
            throw FileSystemError(QStringLiteral("Cannot write ") + target + QStringLiteral(": ") + reason, target);
        }
        written += count;
    }
    // The loop has already refused content that is too long; this catches an entry that ended
    // early.
    if (written != expectedSize) {
        out.cancelWriting();
        fail("Codex runtime archive does not match its manifest");
    }
    if (!out.commit())
        throw FileSystemError(QStringLiteral("Cannot write ") + target + QStringLiteral(": ") + out.errorString(), target);
}

} // namespace

// Gives an empty string when libarchive can deliver the name in neither form.
QString archiveEntryName(struct archive_entry *entry)
{
    if (const char *utf8 = archive_entry_pathname_utf8(entry))
        return QString::fromUtf8(utf8);
    if (const char *raw = archive_entry_pathname(entry))
        return QString::fromLocal8Bit(raw);
    return {};
}

bool isArchiveLink(struct archive_entry *entry)
{
    const char *symlink = archive_entry_symlink(entry);
    const char *hardlink = archive_entry_hardlink(entry);
    // The type is tested as well, so that a symbolic link entry without a target text still counts
    // as a link.
    return (symlink && *symlink) || (hardlink && *hardlink) || archive_entry_filetype(entry) == AE_IFLNK;
}

// Hands libarchive a pointer into the source's block, which stays valid until the next call
// overwrites it. A return of 0 means the end of the file.
la_ssize_t readArchiveFileBlock(struct archive *reader, void *data, const void **buffer)
{
    auto *source = static_cast<ArchiveFileSource *>(data);
    const qint64 count = source->file.read(source->block.data(), source->block.size());
    if (count < 0) {
        archive_set_error(reader, EIO, "%s", source->file.errorString().toUtf8().constData());
        return ARCHIVE_FATAL;
    }
    *buffer = source->block.constData();
    return la_ssize_t(count);
}

void extractAndVerifyCodexRuntimeEntries(struct archive *reader, const QString &stagingDirectory,
                                         const QList<CodexRuntimeManifestFile> &files)
{
    // Keyed by the lower-cased path, so that names differing only in case count as the same file
    // and cannot overwrite each other where the file system ignores case.
    QHash<QString, CodexRuntimeManifestFile> expected;
    // The folders that hold listed files, lower-cased: the only folder
    // entries an archive may carry.
    QSet<QString> impliedFolders;
    for (const CodexRuntimeManifestFile &file : files) {
        CodexRuntimeManifestFile normalised = file;
        normalised.sha256 = file.sha256.toLower();
        const QString folded = file.path.toLower();
        expected.insert(folded, normalised);
        // Collects each parent folder of the path: "bin/tools/rg" adds "bin" and "bin/tools". The
        // loop ends when no further slash is found.
        for (qsizetype slash = folded.indexOf(QLatin1Char('/')); slash > 0;
             slash = folded.indexOf(QLatin1Char('/'), slash + 1))
            impliedFolders.insert(folded.left(slash));
    }
    // One entry per listed file and per implied folder; every entry counts,
    // so that an archive cannot make the loop below run without end.
    const qsizetype entryLimit = expected.size() + impliedFolders.size();
    qsizetype entryCount = 0;

    const QString staging = QDir::cleanPath(QDir::fromNativeSeparators(QFileInfo(stagingDirectory).absoluteFilePath()));
    // Resolves links in the staging path, for comparison with the equally resolved parent folders
    // below. It is empty when the folder does not exist.
    const QString canonicalStaging = QFileInfo(staging).canonicalFilePath();
    if (canonicalStaging.isEmpty())
        throw FileSystemError(QStringLiteral("Staging folder is missing: ") + staging, staging);

    QSet<QString> seen;
    QByteArray buffer(kOutputBufferSize, Qt::Uninitialized);
    struct archive_entry *entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            failUnreadable(reader);
        if (++entryCount > entryLimit)
            fail("Codex runtime archive does not match its manifest");

        // Separators are unified and the trailing slash of a folder entry is dropped before the
        // safety check, so that the check sees the same name that is later joined to the staging
        // folder.
        QString name = archiveEntryName(entry).replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        if (!safeRelativePath(name) || isLinkOrSpecial(entry))
            fail("Codex runtime archive path is unsafe");

        // Folder entries have no content to verify. A repeated one still uses up the entry limit.
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            if (!impliedFolders.contains(name.toLower()))
                fail("Codex runtime archive does not match its manifest");
            makeFolder(staging + QLatin1Char('/') + name);
            continue;
        }

        const QString folded = name.toLower();
        const auto listed = expected.constFind(folded);
        // Refuses unlisted files, a second entry for the same file, and entries whose header gives
        // no size or another size than the manifest.
        if (listed == expected.cend() || seen.contains(folded) || !archive_entry_size_is_set(entry)
            || archive_entry_size(entry) != listed->size)
            fail("Codex runtime archive does not match its manifest");
        seen.insert(folded);

        // Tests the path as text first; the canonical test below also covers links on disk, which
        // the text cannot show.
        const QString target = QDir::cleanPath(staging + QLatin1Char('/') + name);
        if (!liesInside(target, staging) || target == staging)
            fail("Codex runtime archive escaped staging");
        const QFileInfo targetInfo(target);
        makeFolder(targetInfo.absolutePath());
        // The folders on the way may already exist from earlier entries; their
        // real location must still be inside the staging folder.
        const QString canonicalParent = QFileInfo(targetInfo.absolutePath()).canonicalFilePath();
        if (canonicalParent.isEmpty() || !liesInside(canonicalParent, canonicalStaging))
            fail("Codex runtime archive escaped staging");

        // The content has to be read here, because the next header call moves the reader past this
        // entry.
        writeEntry(reader, target, listed->size, buffer);
        if (!QFile::setPermissions(target, permissionsOf(entry)))
            throw FileSystemError(QStringLiteral("Cannot set permissions of ") + target, target);
        // Hashes the file as it lies on disk rather than the bytes in passing, so a faulty write
        // is noticed too. The listed hash was lower-cased above for this comparison.
        if (sha256OfFile(target) != listed->sha256)
            fail("Codex runtime file hash mismatch");
    }

    // Only listed names enter the set, and each at most once, so equal counts mean that no listed
    // file is missing.
    if (seen.size() != expected.size())
        fail("Codex runtime archive is incomplete");
}

ZipArchiveReader openZipArchiveFile(ArchiveFileSource &source, const QString &archiveFile, const QString &unreadableText)
{
    source.file.setFileName(archiveFile);
    if (!source.file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot open ") + archiveFile + QStringLiteral(": ")
                                  + source.file.errorString(),
                              archiveFile);
    // Freeing the reader also closes it, on success and on failure alike.
    ZipArchiveReader reader(archive_read_new(), &archive_read_free);
    if (!reader)
        throw std::bad_alloc();
    // ZIP is the one format enabled, so an archive of another kind fails on opening. The callbacks
    // and their data must be set before archive_read_open1, which already reads through them.
    archive_read_support_format_zip(reader.get());
    archive_read_set_read_callback(reader.get(), &readArchiveFileBlock);
    archive_read_set_seek_callback(reader.get(), &seekTo);
    archive_read_set_skip_callback(reader.get(), &skipAhead);
    archive_read_set_callback_data(reader.get(), &source);
    if (archive_read_open1(reader.get()) != ARCHIVE_OK) {
        const char *reason = archive_error_string(reader.get());
        throw FormatError(unreadableText
                          + (reason ? QStringLiteral(": ") + QString::fromUtf8(reason) : QString()));
    }
    return reader;
}

void extractAndVerifyCodexRuntime(const QString &archiveFile, const QString &stagingDirectory,
                                  const QList<CodexRuntimeManifestFile> &files)
{
    // Declared before the reader and therefore destroyed after it, since the reader uses the
    // source until it is freed.
    auto source = std::make_unique<ArchiveFileSource>();
    const ZipArchiveReader reader =
        openZipArchiveFile(*source, archiveFile, QStringLiteral("Codex runtime archive is unreadable"));
    extractAndVerifyCodexRuntimeEntries(reader.get(), stagingDirectory, files);
}
