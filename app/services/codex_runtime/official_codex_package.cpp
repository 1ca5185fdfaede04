/*
 * Turns a gzip-compressed tar into a ZIP in one pass and builds a manifest that lists each copied
 * file with its size and SHA-256. Two libarchive readers are chained: the first undoes the gzip
 * layer, and the second pulls the tar bytes out of it through a counting callback. selectEntries
 * walks the tar and checks each header, and copyEntry hashes and writes the content in one go. The
 * package description can be checked only after the whole tar is read, so a guard object removes
 * the ZIP when a run fails late.
 */
#include "services/codex_runtime/official_codex_package.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/text.h"
#include "services/codex_runtime/codex_runtime_archive.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <archive.h>
#include <archive_entry.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <memory>

// Named apart from the other archive readers' helpers, which share a unity
// batch with these.
namespace official_codex_package {
namespace {

constexpr qsizetype kBlockSize = 65536;
// "codex-package.json" is read whole; a bigger one is no package description.
constexpr qint64 kMaxPackageDescriptionBytes = 1048576;

[[noreturn]] void fail(const char *message)
{
    throw FormatError(QString::fromUtf8(message));
}

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// libarchive gives null when the reader holds no error of its own, as when copyEntry finds a wrong
// size itself, so the reason is optional. The text is copied before unwinding frees the reader.
[[noreturn]] void failUnreadable(struct archive *reader)
{
    const char *reason = archive_error_string(reader);
    throw FormatError(QStringLiteral("Official Codex package is unreadable")
                      + (reason ? QStringLiteral(": ") + QString::fromUtf8(reason) : QString()));
}

// The tar as the gzip reader expands it, counted byte by byte: the first
// byte past the limit stops the stream, so an expansion bomb never runs on.
struct ExpandedStream {
    struct archive *gzip = nullptr;
    qint64 limit = 0;
    // Tar bytes handed on so far, with headers, padding and skipped entries included, not just the
    // selected files.
    qint64 total = 0;
    // Tells the size stop from a corrupt stream, since the tar reader reports both only as a
    // failed read.
    bool tooLarge = false;
    QByteArray block{kBlockSize, Qt::Uninitialized};
};

// Read callback of the tar reader. Each call refills the same block, so the bytes handed out stay
// valid only until the next call; a count of 0 tells libarchive that the stream has ended.
la_ssize_t readExpanded(struct archive *reader, void *data, const void **buffer)
{
    auto *stream = static_cast<ExpandedStream *>(data);
    const la_ssize_t count = archive_read_data(stream->gzip, stream->block.data(), size_t(stream->block.size()));
    if (count < 0) {
        const char *reason = archive_error_string(stream->gzip);
        archive_set_error(reader, EIO, "%s", reason ? reason : "gzip stream is corrupt");
        return ARCHIVE_FATAL;
    }
    // Subtracting keeps the sum from overflowing. With a limit of 100 and 90 counted, a block of
    // 10 passes and one of 11 stops the read before any of it is handed on.
    if (count > stream->limit - stream->total) {
        stream->tooLarge = true;
        archive_set_error(reader, EFBIG, "expanded package is too large");
        return ARCHIVE_FATAL;
    }
    stream->total += count;
    *buffer = stream->block.constData();
    return count;
}

// The ZIP output, written through QFile.
la_ssize_t writeZip(struct archive *writer, void *data, const void *buffer, size_t length)
{
    auto *file = static_cast<QFile *>(data);
    const qint64 written = file->write(static_cast<const char *>(buffer), qint64(length));
    if (written != qint64(length)) {
        archive_set_error(writer, EIO, "%s", file->errorString().toUtf8().constData());
        return ARCHIVE_FATAL;
    }
    return la_ssize_t(written);
}

// Expects "/" as the separator and no trailing one. The test for empty segments covers the empty
// name, "/a" and "a//b"; the colon test covers drive prefixes such as "C:".
bool isUnsafeName(const QString &name)
{
    if (name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char(':')) || name.contains(QChar(u'\0')))
        return true;
    for (const QString &segment : name.split(QLatin1Char('/'))) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return true;
    }
    return false;
}

void checkPackageDescription(const QByteArray &content, const OfficialCodexRelease &release,
                             const CodexRuntimeLayout &layout)
{
    const auto text = decodeUtf8Strict(content);
    const auto description = text ? json::parse(*text) : std::nullopt;
    const bool supported = description && description->is_object()
        && json::string(*description, "version") == release.version
        && json::string(*description, "target") == layout.vendorTarget
        && json::string(*description, "entrypoint") == layout.executablePath;
    if (!supported)
        fail("Official Codex runtime layout is unsupported");
}

// Copies the current tar entry's content into the current ZIP entry and
// gives its SHA-256. `keep` receives the content too when given.
QString copyEntry(struct archive *tar, struct archive *zip, qint64 size, QByteArray *keep)
{
    Sha256 hash;
    QByteArray buffer(kBlockSize, Qt::Uninitialized);
    qint64 copied = 0;
    for (;;) {
        const la_ssize_t count = archive_read_data(tar, buffer.data(), size_t(buffer.size()));
        if (count == 0)
            break;
        // An empty hash means that the read failed. The caller holds the ExpandedStream and can
        // tell an oversized package from a corrupt one.
        if (count < 0)
            return {};
        copied += count;
        // Tested before the bytes are used: the ZIP header already carries `size`, and `keep` may
        // not grow beyond it.
        if (copied > size)
            failUnreadable(tar);
        hash.addData(QByteArrayView(buffer.constData(), count));
        if (keep)
            keep->append(buffer.constData(), count);
        if (archive_write_data(zip, buffer.constData(), size_t(count)) != count)
            throw FileSystemError(QStringLiteral("Cannot write the Codex runtime archive: ")
                                      + QString::fromUtf8(archive_error_string(zip)),
                                  {});
    }
    // Content that ends early would not match the size already given to the ZIP header.
    if (copied != size)
        failUnreadable(tar);
    return hash.hexResult();
}

struct Selection {
    QList<CodexRuntimeManifestFile> files;
    QByteArray packageDescription;
    // Stays false when the description is missing or over its size limit; repackage treats both
    // alike.
    bool hasPackageDescription = false;
};

void selectEntries(struct archive *tar, const ExpandedStream &expanded, struct archive *zip,
                   const CodexRuntimeLayout &layout, const OfficialCodexPackageLimits &limits, Selection &selection)
{
    const QString prefix = QStringLiteral("package/vendor/") + layout.vendorTarget + QLatin1Char('/');
    const auto readFailure = [&] {
        if (expanded.tooLarge)
            fail("Official Codex expanded package is too large");
        failUnreadable(tar);
    };
    QSet<QString> seen;
    qint64 totalSize = 0;
    struct archive_entry *entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(tar, &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            readFailure();

        QString name = archiveEntryName(entry);
        // Directory names can end in a slash, which isUnsafeName would take for an empty last
        // segment.
        if (name.endsWith(QLatin1Char('/')))
            name.chop(1);
        // Has to stay ahead of the skip below, or entries outside the vendor folder would go
        // unchecked.
        if (isArchiveLink(entry) || isUnsafeName(name))
            fail("Official Codex archive path is unsafe");
        if (archive_entry_filetype(entry) != AE_IFREG || !name.startsWith(prefix))
            continue; // the reader passes over the content on the next header

        // With the vendor target T, "package/vendor/T/bin/x" becomes "bin/x". The lower-case form
        // serves as the key, so a later "Bin/X" counts as a duplicate; both would be the same file
        // on a case-insensitive disk.
        const QString relative = name.mid(prefix.size());
        const QString folded = relative.toLower();
        const qint64 size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
        // With a limit of 2 files the third is refused, because two are already in the set. A size
        // that is not set reads as 0 and is refused like an empty file.
        if (seen.contains(folded) || size < 1 || seen.size() >= limits.maxRuntimeFiles)
            fail("Official Codex runtime file is invalid");
        seen.insert(folded);
        totalSize += size;
        if (totalSize > limits.maxPackageBytes)
            fail("Official Codex runtime is too large");

        std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> out(archive_entry_new(),
                                                                                 &archive_entry_free);
        const QByteArray relativeUtf8 = relative.toUtf8();
        archive_entry_set_pathname_utf8(out.get(), relativeUtf8.constData());
        archive_entry_set_filetype(out.get(), AE_IFREG);
        // The programs' execute bits travel with them; nothing beyond 0755.
        archive_entry_set_perm(out.get(), (archive_entry_perm(entry) & 0111) ? 0755 : 0644);
        archive_entry_set_size(out.get(), size);
        if (archive_write_header(zip, out.get()) != ARCHIVE_OK)
            throw FileSystemError(QStringLiteral("Cannot write the Codex runtime archive: ")
                                      + QString::fromUtf8(archive_error_string(zip)),
                                  {});

        // An oversized description is still copied into the ZIP but not kept in memory. A second
        // one cannot be appended to the buffer, as the duplicate check above refuses it.
        const bool isDescription = folded == QLatin1String("codex-package.json") && size <= kMaxPackageDescriptionBytes;
        const QString sha256 = copyEntry(tar, zip, size, isDescription ? &selection.packageDescription : nullptr);
        if (sha256.isEmpty())
            readFailure();
        if (isDescription)
            selection.hasPackageDescription = true;
        selection.files.push_back(CodexRuntimeManifestFile{relative, size, sha256});
    }

    for (const QString &required : layout.requiredFiles) {
        if (!seen.contains(required.toLower()))
            fail("Official Codex runtime is incomplete");
    }
}

std::optional<QString> integrityOf(const QString &path, qint64 maxBytes)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > maxBytes)
        return std::nullopt;
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha512);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return std::nullopt;
    return QStringLiteral("sha512-") + QString::fromLatin1(hash.result().toBase64());
}

CodexRuntimeManifest repackage(const QString &tarballPath, const QString &zipPath, const OfficialCodexRelease &release,
                               const CodexRuntimeLayout &layout, const OfficialCodexPackageLimits &limits)
{
    // Declared ahead of the reader that keeps a pointer to it, and so destroyed after it. The same
    // holds for `expanded` and `tar` below.
    ArchiveFileSource source;
    source.file.setFileName(tarballPath);
    if (!source.file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("Cannot open ") + tarballPath + QStringLiteral(": ")
                                  + source.file.errorString(),
                              tarballPath);

    // The gzip layer: the whole decompressed stream as one raw entry.
    Reader gzip(archive_read_new(), &archive_read_free);
    if (!gzip)
        throw std::bad_alloc();
    archive_read_support_filter_gzip(gzip.get());
    archive_read_support_format_raw(gzip.get());
    archive_read_set_read_callback(gzip.get(), &readArchiveFileBlock);
    archive_read_set_callback_data(gzip.get(), &source);
    struct archive_entry *rawEntry = nullptr;
    if (archive_read_open1(gzip.get()) != ARCHIVE_OK || archive_read_next_header(gzip.get(), &rawEntry) != ARCHIVE_OK)
        failUnreadable(gzip.get());
    // The raw format accepts uncompressed input as well, and then no gzip filter is in place, so
    // this needs a test of its own.
    if (archive_filter_code(gzip.get(), 0) != ARCHIVE_FILTER_GZIP)
        fail("Official Codex package is unreadable: not a gzip stream");

    // The tar layer reads what the gzip layer expands, through the counter.
    ExpandedStream expanded;
    expanded.gzip = gzip.get();
    expanded.limit = limits.maxPackageBytes;
    Reader tar(archive_read_new(), &archive_read_free);
    if (!tar)
        throw std::bad_alloc();
    archive_read_support_format_tar(tar.get());
    archive_read_set_read_callback(tar.get(), &readExpanded);
    archive_read_set_callback_data(tar.get(), &expanded);
    if (archive_read_open1(tar.get()) != ARCHIVE_OK) {
        if (expanded.tooLarge)
            fail("Official Codex expanded package is too large");
        failUnreadable(tar.get());
    }

    // Opened only once the tar reader has started, so a tarball refused up to here leaves an
    // existing ZIP untouched.
    QFile zipFile(zipPath);
    if (!zipFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileSystemError(QStringLiteral("Cannot write ") + zipPath + QStringLiteral(": ") + zipFile.errorString(),
                              zipPath);
    // From here on a failure deletes the half-written archive.
    struct RemoveUnlessKept {
        QFile &file;
        bool keep = false;
        ~RemoveUnlessKept()
        {
            // Runs before zipFile's own destructor, since the guard was declared later.
            // QFile::remove closes the file first.
            if (!keep)
                file.remove();
        }
    } cleanup{zipFile};

    Selection selection;
    {
        // Has its own scope so that the writer is gone before the file is flushed and hashed. When
        // an exception passes through, the writer is likewise freed while zipFile still exists.
        Writer zip(archive_write_new(), &archive_write_free);
        if (!zip)
            throw std::bad_alloc();
        archive_write_set_format_zip(zip.get());
        if (archive_write_open(zip.get(), &zipFile, nullptr, &writeZip, nullptr) != ARCHIVE_OK)
            throw FileSystemError(QStringLiteral("Cannot write ") + zipPath, zipPath);
        selectEntries(tar.get(), expanded, zip.get(), layout, limits, selection);
        // Writes the ZIP's central directory. Freeing the writer would close it too, but the
        // result would be lost.
        if (archive_write_close(zip.get()) != ARCHIVE_OK)
            throw FileSystemError(QStringLiteral("Cannot write ") + zipPath + QStringLiteral(": ")
                                      + QString::fromUtf8(archive_error_string(zip.get())),
                                  zipPath);
    }
    if (!selection.hasPackageDescription)
        fail("Official Codex runtime layout is unsupported");
    checkPackageDescription(selection.packageDescription, release, layout);
    // QFile buffers its writes, so an error may show up only here. The hash and the size below
    // need every byte in the file.
    if (!zipFile.flush())
        throw FileSystemError(QStringLiteral("Cannot write ") + zipPath + QStringLiteral(": ") + zipFile.errorString(),
                              zipPath);
    zipFile.close();

    CodexRuntimeManifest manifest = CodexRuntimeManifest::fromVerifiedOfficialPackage(
        sha256OfFile(zipPath), QFileInfo(zipPath).size(), selection.files, release.integrity, release.version, layout);
    // Set last, so an exception while hashing or building the manifest still deletes the ZIP.
    cleanup.keep = true;
    return manifest;
}

} // namespace
} // namespace official_codex_package

std::optional<QString> officialPackageIntegrityOf(const QString &path, qint64 maxBytes)
{
    return official_codex_package::integrityOf(path, maxBytes);
}

CodexRuntimeManifest repackageOfficialCodexPackage(const QString &tarballPath, const QString &zipPath,
                                                   const OfficialCodexRelease &release,
                                                   const CodexRuntimeLayout &layout,
                                                   const OfficialCodexPackageLimits &limits)
{
    return official_codex_package::repackage(tarballPath, zipPath, release, layout, limits);
}
