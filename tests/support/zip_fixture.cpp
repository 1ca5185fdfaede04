/*
 * Writes ZIP and tar archives in memory with libarchive, and patches finished ZIP bytes so that
 * their headers disagree with their content. Both writers choose their format first and then share
 * one routine that adds the entries. The patching functions find headers by signature and entry
 * name and overwrite fields of fixed width, so no offset in the archive moves. Errors from
 * libarchive become exceptions.
 */
#include "support/zip_fixture.h"

#include <archive.h>
#include <archive_entry.h>

#include <QtCore/QtEndian>

#include <memory>
#include <stdexcept>

namespace {

// Anything but ARCHIVE_OK throws, a mere warning included, so a fixture is not silently different
// from what was asked for.
void check(int status, struct archive *writer)
{
    if (status != ARCHIVE_OK)
        throw std::runtime_error(std::string("cannot write a test archive: ") + archive_error_string(writer));
}

// libarchive calls this with each finished block; the returned length tells it that the whole
// block was taken.
la_ssize_t appendBytes(struct archive *, void *data, const void *buffer, size_t length)
{
    static_cast<QByteArray *>(data)->append(static_cast<const char *>(buffer), qsizetype(length));
    return la_ssize_t(length);
}

constexpr char kLocalHeader[] = "PK\x03\x04";
constexpr char kCentralHeader[] = "PK\x01\x02";
constexpr char kDataDescriptor[] = "PK\x07\x08";

// Calls the visitor with the offset of every header of the given kind whose
// name field holds the name.
template<typename Visit>
void forEachHeader(QByteArray &zip, const char *signature, qsizetype nameLengthAt, qsizetype nameAt,
                   const QByteArray &name, Visit visit)
{
    // The search goes on after the four signature bytes. Bytes inside an entry's data that look
    // like a signature are passed over unless the name field matches too.
    for (qsizetype at = zip.indexOf(signature); at >= 0; at = zip.indexOf(signature, at + 4)) {
        // The length field lies before the name in both header kinds, so this check covers reading
        // it as well.
        if (at + nameAt > zip.size())
            break;
        const auto length = qFromLittleEndian<quint16>(zip.constData() + at + nameLengthAt);
        // The recorded length takes part in the comparison, so "a" does not match an entry "ab".
        if (zip.mid(at + nameAt, length) == name)
            visit(at);
    }
}

} // namespace

namespace {

using ArchiveWriter = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// Writes the entries through a writer whose format the caller has set.
QByteArray writeEntries(const ArchiveWriter &writer, const QList<ZipEntry> &entries)
{
    QByteArray bytes;
    // The writer keeps the address of `bytes` and appends to it until it is closed.
    check(archive_write_open(writer.get(), &bytes, nullptr, &appendBytes, nullptr), writer.get());
    for (const ZipEntry &spec : entries) {
        std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                   &archive_entry_free);
        const QByteArray name = spec.name.toUtf8();
        archive_entry_set_pathname_utf8(entry.get(), name.constData());
        archive_entry_set_perm(entry.get(), mode_t(spec.permissions));
        switch (spec.kind) {
        case ZipEntry::Kind::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // The size has to be known before the header is written; libarchive takes no more data
            // for the entry than this.
            archive_entry_set_size(entry.get(), spec.content.size());
            break;
        case ZipEntry::Kind::directory:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_size(entry.get(), 0);
            break;
        case ZipEntry::Kind::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink_utf8(entry.get(), spec.linkTarget.toUtf8().constData());
            archive_entry_set_size(entry.get(), 0);
            break;
        case ZipEntry::Kind::hardlink:
            // A hard link is a regular file entry that names its target and carries no data of its
            // own.
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink_utf8(entry.get(), spec.linkTarget.toUtf8().constData());
            archive_entry_set_size(entry.get(), 0);
            break;
        }
        check(archive_write_header(writer.get(), entry.get()), writer.get());
        if (!spec.content.isEmpty()
            && archive_write_data(writer.get(), spec.content.constData(), size_t(spec.content.size()))
                != la_ssize_t(spec.content.size()))
            throw std::runtime_error("cannot write a test archive entry");
    }
    // Closing writes what is still buffered and, for a ZIP, the central directory; before it
    // `bytes` is incomplete.
    check(archive_write_close(writer.get()), writer.get());
    return bytes;
}

} // namespace

QByteArray zipArchive(const QList<ZipEntry> &entries, bool stored)
{
    ArchiveWriter writer(archive_write_new(), &archive_write_free);
    check(archive_write_set_format_zip(writer.get()), writer.get());
    // Stored entries keep their content byte for byte, so it can be found in the archive.
    if (stored)
        check(archive_write_set_options(writer.get(), "zip:compression=store"), writer.get());
    return writeEntries(writer, entries);
}

QByteArray tarGzArchive(const QList<ZipEntry> &entries)
{
    ArchiveWriter writer(archive_write_new(), &archive_write_free);
    check(archive_write_set_format_pax_restricted(writer.get()), writer.get());
    check(archive_write_add_filter_gzip(writer.get()), writer.get());
    // A small archive stays small: no padding to the default 10 KiB blocks.
    check(archive_write_set_bytes_per_block(writer.get(), 512), writer.get());
    return writeEntries(writer, entries);
}

// A name that is not in the archive leaves the bytes unchanged.
QByteArray withRecordedSize(QByteArray zip, const QString &name, quint32 size)
{
    const QByteArray utf8 = name.toUtf8();
    // In a local header the name length is at 26, the name at 30 and the uncompressed size at 22.
    forEachHeader(zip, kLocalHeader, 26, 30, utf8, [&](qsizetype at) {
        qToLittleEndian<quint32>(size, zip.data() + at + 22);
        // The data descriptor after this entry's data, when there is one.
        const qsizetype descriptor = zip.indexOf(kDataDescriptor, at + 30);
        const qsizetype next = zip.indexOf(kLocalHeader, at + 30);
        const qsizetype central = zip.indexOf(kCentralHeader, at + 30);
        // The entry's data ends at the next local header or, for the last entry, at the central
        // directory. A descriptor beyond that point belongs to another entry.
        const qsizetype end = next >= 0 ? next : central;
        if (descriptor >= 0 && (end < 0 || descriptor < end))
            qToLittleEndian<quint32>(size, zip.data() + descriptor + 12);
    });
    // A central directory header has the name length at 28, the name at 46 and the uncompressed
    // size at 24.
    forEachHeader(zip, kCentralHeader, 28, 46, utf8,
                  [&](qsizetype at) { qToLittleEndian<quint32>(size, zip.data() + at + 24); });
    return zip;
}

QByteArray withUnixMode(QByteArray zip, const QString &name, quint16 mode)
{
    // The external attributes start at 38 and hold the Unix mode in their upper half, hence 40.
    // Mode 0020644 is 0x21A4 and is written as the bytes A4 21.
    forEachHeader(zip, kCentralHeader, 28, 46, name.toUtf8(),
                  [&](qsizetype at) { qToLittleEndian<quint16>(mode, zip.data() + at + 40); });
    return zip;
}
