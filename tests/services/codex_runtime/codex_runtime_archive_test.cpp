/*
 * Builds small archives in memory, extracts them into a temporary staging folder and compares the
 * outcome with a manifest of paths, sizes and hashes. The base entries and the base manifest agree
 * with each other, so a test changes one side and expects either the files on disk or a particular
 * error. Most tests go through extract, which turns exceptions into a value; those that need a tar
 * or a special way of reading hand their own libarchive reader to the entry function.
 */
#include "services/codex_runtime/codex_runtime_archive.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "support/temp_dir.h"
#include "support/text_fixture.h"
#include "support/zip_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// The sizes and hashes in the manifest are computed from these bytes, so either text can change
// without touching the base manifest.
const QByteArray kExecutable = "the codex program";
const QByteArray kSearch = "the search program";

CodexRuntimeManifestFile listed(const char *path, const QByteArray &content)
{
    return {q(path), content.size(), sha256Hex(content)};
}

// Tests change these by index: 0 is codex.exe, 1 is rg.exe.
QList<CodexRuntimeManifestFile> baseFiles()
{
    return {listed("bin/codex.exe", kExecutable), listed("codex-path/rg.exe", kSearch)};
}

// Tests rely on this order too: entry 1 is codex.exe and entry 2 is rg.exe. Only codex.exe is
// given the mode 0755. The folder codex-path has no entry of its own, so extraction has to create
// it from the file's path.
QList<ZipEntry> baseEntries()
{
    return {ZipEntry::directory(q("bin/")), ZipEntry::file(q("bin/codex.exe"), kExecutable, 0755),
            ZipEntry::file(q("codex-path/rg.exe"), kSearch)};
}

struct ExtractOutcome {
    QString message; // empty when the extraction succeeded
    bool formatError = false;
};

// The archive is written to a folder of its own, so that it never shows up among the files in
// staging. Handlers are tried in order, and the one for FormatError stands first so that the flag
// gets set. Other exceptions pass through and fail the test.
ExtractOutcome extract(const QByteArray &zip, const QString &staging, const QList<CodexRuntimeManifestFile> &files)
{
    TempDir archiveDir;
    const QString archive = archiveDir.write(q("runtime.zip"), zip);
    try {
        extractAndVerifyCodexRuntime(archive, staging, files);
    } catch (const FormatError &error) {
        return {error.message(), true};
    } catch (const AppError &error) {
        return {error.message(), false};
    }
    return {};
}

// Hidden and system files are included so that no leftover is missed. The iterator promises no
// order, hence the sort.
QStringList filesUnder(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(QDir(folder).relativeFilePath(it.next()));
    found.sort();
    return found;
}

} // namespace

// The manifest says bin/codex.exe and the archive Bin/Codex.exe. The two match without regard to
// case, and the file is written under the archive's spelling.
TEST(CodexRuntimeArchive, ExtractsVerifiedFilesInTheEntriesOwnCase)
{
    TempDir staging;
    QList<ZipEntry> entries = baseEntries();
    // Renamed before the insertion below, which moves codex.exe from index 1 to index 2.
    entries[1].name = q("Bin/Codex.exe");
    entries.insert(1, ZipEntry::directory(q("Bin/")));

    const ExtractOutcome outcome = extract(zipArchive(entries), staging.path(), baseFiles());
    EXPECT_EQ(outcome.message, QString());
    EXPECT_EQ(filesUnder(staging.path()), (QStringList{q("Bin/Codex.exe"), q("codex-path/rg.exe")}));
    EXPECT_EQ(staging.read(q("Bin/Codex.exe")), kExecutable);
    // The programs stay startable where the file mode matters.
    EXPECT_TRUE(QFileInfo(staging.filePath(q("Bin/Codex.exe"))).permission(QFile::ExeOwner));
    EXPECT_FALSE(QFileInfo(staging.filePath(q("codex-path/rg.exe"))).permission(QFile::ExeOwner));
}

// The name with a backslash must match the manifest's codex-path/rg.exe and end up as a file
// inside that folder, not as a file with a backslash in its name.
TEST(CodexRuntimeArchive, StoredEntriesAndBackslashNamesAreRead)
{
    TempDir staging;
    QList<ZipEntry> entries = baseEntries();
    entries[2].name = q("codex-path\\rg.exe");
    EXPECT_EQ(extract(zipArchive(entries, true), staging.path(), baseFiles()).message, QString());
    EXPECT_EQ(staging.read(q("codex-path/rg.exe")), kSearch);
}

// Each case makes one change to the base archive or the base manifest, so the error can be put
// down to that change. All must end in a FormatError.
TEST(CodexRuntimeArchive, RefusesArchivesThatDoNotVerify)
{
    struct Case {
        const char *name;
        std::function<QByteArray()> zip;
        std::function<void(QList<CodexRuntimeManifestFile> &)> manifest;
        const char *error;
    };
    // Gives a function that builds the base archive with one more entry at its end. The entry is
    // captured by copy, because the function runs long after this call has returned.
    const auto plus = [](ZipEntry extra) {
        return [extra] {
            QList<ZipEntry> entries = baseEntries();
            entries.append(extra);
            return zipArchive(entries);
        };
    };
    const auto base = [] { return zipArchive(baseEntries()); };
    // The two changed manifests reach different checks. Adding 1 to the size of rg.exe gives 19
    // against the actual 18 bytes. The hash case leaves the size at 18, so the entry passes the
    // size check and fails only on its hash.
    const Case cases[] = {
        {"parent_segment", plus(ZipEntry::file(q("bin/../../evil.exe"), "x")), {}, "Codex runtime archive path is unsafe"},
        {"parent_segment_with_backslashes", plus(ZipEntry::file(q("bin\\..\\..\\evil.exe"), "x")), {},
         "Codex runtime archive path is unsafe"},
        {"absolute", plus(ZipEntry::file(q("/etc/evil"), "x")), {}, "Codex runtime archive path is unsafe"},
        {"drive_letter", plus(ZipEntry::file(q("C:/evil.exe"), "x")), {}, "Codex runtime archive path is unsafe"},
        {"empty_segment", plus(ZipEntry::file(q("bin//evil.exe"), "x")), {}, "Codex runtime archive path is unsafe"},
        {"symlink", plus(ZipEntry::symlink(q("bin/rg.exe"), q("../codex-path/rg.exe"))), {},
         "Codex runtime archive path is unsafe"},
        {"character_device",
         [] { return withUnixMode(zipArchive(baseEntries()), q("codex-path/rg.exe"), 0020644); }, {},
         "Codex runtime archive path is unsafe"},
        {"unlisted_file", plus(ZipEntry::file(q("bin/extra.dll"), "x")), {},
         "Codex runtime archive does not match its manifest"},
        {"same_file_twice", plus(ZipEntry::file(q("bin/codex.exe"), kExecutable)), {},
         "Codex runtime archive does not match its manifest"},
        {"same_file_in_other_case", plus(ZipEntry::file(q("BIN/CODEX.EXE"), kExecutable)), {},
         "Codex runtime archive does not match its manifest"},
        {"size_differs", base, [](auto &files) { files[1].size += 1; },
         "Codex runtime archive does not match its manifest"},
        {"hash_differs", base, [](auto &files) { files[1].sha256 = sha256Hex("the search program!"); },
         "Codex runtime file hash mismatch"},
        {"unlisted_folder", plus(ZipEntry::directory(q("empty/"))), {},
         "Codex runtime archive does not match its manifest"},
        {"folder_named_like_a_listed_file", plus(ZipEntry::directory(q("bin/codex.exe/"))), {},
         "Codex runtime archive does not match its manifest"},
        {"folders_past_the_entry_limit",
         [] {
             // Every one of them is a folder the manifest implies.
             QList<ZipEntry> entries = baseEntries();
             // With the three base entries this makes 103, though the manifest lists only two
             // files. Repeated folders therefore have to count towards the limit.
             for (int i = 0; i < 100; ++i)
                 entries.prepend(ZipEntry::directory(q("bin/")));
             return zipArchive(entries);
         },
         {}, "Codex runtime archive does not match its manifest"},
        {"listed_file_missing", base,
         [](auto &files) { files.append(listed("codex-resources/codex-command-runner.exe", "runner")); },
         "Codex runtime archive is incomplete"},
        {"not_an_archive", [] { return QByteArray("this is not a zip file at all"); }, {}, nullptr},
    };
    for (const Case &c : cases) {
        TempDir staging;
        QList<CodexRuntimeManifestFile> files = baseFiles();
        // An empty std::function tests as false and would throw if called; here it means that the
        // manifest stays as it is.
        if (c.manifest)
            c.manifest(files);
        const ExtractOutcome outcome = extract(c.zip(), staging.path(), files);
        EXPECT_TRUE(outcome.formatError) << c.name << ": " << outcome.message.toStdString();
        // A null error asks only for a FormatError and leaves its message open.
        if (c.error) {
            EXPECT_EQ(outcome.message, q(c.error)) << c.name;
        }
        // From staging, bin/../../evil.exe leads to ../evil.exe, next to the staging folder, so
        // that is where an escaped file would turn up.
        EXPECT_FALSE(QFileInfo::exists(staging.filePath(q("../evil.exe"))) || QFileInfo::exists(q("/etc/evil")))
            << c.name;
    }
}

TEST(CodexRuntimeArchive, StopsAnEntryThatGrowsPastItsExpectedSize)
{
    // The headers say 1,000 bytes; the data expands to 3 MiB. The reader only
    // notices at the end of the entry, so the writer must stop on its own.
    const QByteArray real(3 * 1024 * 1024, 'r');
    const QByteArray zip = withRecordedSize(
        zipArchive({ZipEntry::file(q("bin/codex.exe"), real), ZipEntry::file(q("codex-path/rg.exe"), kSearch)}),
        q("bin/codex.exe"), 1000);
    // The manifest agrees with the false header, and its hash is that of the first 1,000 bytes. A
    // writer that silently cut the data off there would pass both checks, so the surplus itself
    // has to cause the error.
    QList<CodexRuntimeManifestFile> files = baseFiles();
    files[0] = {q("bin/codex.exe"), 1000, sha256Hex(real.left(1000))};

    TempDir staging;
    const ExtractOutcome outcome = extract(zip, staging.path(), files);
    EXPECT_TRUE(outcome.formatError);
    EXPECT_EQ(outcome.message, q("Codex runtime archive does not match its manifest"));
    // A partial file may stay in staging, but it must not have grown past the 1,000 bytes.
    for (const QString &file : filesUnder(staging.path()))
        EXPECT_LE(QFileInfo(staging.filePath(file)).size(), 1000) << file.toStdString();
}

TEST(CodexRuntimeArchive, RefusesHardLinks)
{
    // ZIP has no hard links, so the entry reader is fed a tar that has one.
    QByteArray tar;
    {
        // The inner block frees the writer before the reader is made. The callback appends to tar,
        // so its bytes are complete only after the close.
        std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
        archive_write_set_format_pax_restricted(writer.get());
        archive_write_open(
            writer.get(), &tar, nullptr,
            [](struct archive *, void *data, const void *buffer, size_t length) -> la_ssize_t {
                static_cast<QByteArray *>(data)->append(static_cast<const char *>(buffer), qsizetype(length));
                // Returning the full length tells libarchive that the whole block was taken.
                return la_ssize_t(length);
            },
            nullptr);
        std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                   &archive_entry_free);
        archive_entry_set_pathname(entry.get(), "bin/codex.exe");
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_size(entry.get(), 0);
        // The link target is a file the manifest lists, and so is the entry's own path, so only
        // the kind of entry can be the reason for the refusal.
        archive_entry_set_hardlink(entry.get(), "codex-path/rg.exe");
        ASSERT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK);
        archive_write_close(writer.get());
    }

    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_tar(reader.get());
    // The reader works directly on tar's memory, so tar must stay unchanged and outlive it.
    ASSERT_EQ(archive_read_open_memory(reader.get(), tar.constData(), size_t(tar.size())), ARCHIVE_OK);
    TempDir staging;
    try {
        extractAndVerifyCodexRuntimeEntries(reader.get(), staging.path(), baseFiles());
        ADD_FAILURE() << "a hard link was accepted";
    } catch (const FormatError &error) {
        EXPECT_EQ(error.message(), q("Codex runtime archive path is unsafe"));
    }
}

// An archive that cannot be opened is told apart from one with bad content: a FormatError would
// not be caught here and would fail the test.
TEST(CodexRuntimeArchive, AMissingArchiveIsAFileSystemError)
{
    TempDir staging;
    try {
        extractAndVerifyCodexRuntime(staging.filePath(q("missing.zip")), staging.path(), baseFiles());
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError &) {
    }
}

// The entry name bin/codex.exe is harmless as text. Only where the bin folder really leads shows
// that the write would land outside staging, so checking names is not enough.
TEST(CodexRuntimeArchive, RefusesToWriteThroughALinkOutOfStaging)
{
    TempDir staging;
    TempDir elsewhere;
    ASSERT_TRUE(QFile::link(elsewhere.path(), staging.filePath(q("bin"))));
    const ExtractOutcome outcome = extract(zipArchive(baseEntries()), staging.path(), baseFiles());
    EXPECT_EQ(outcome.message, q("Codex runtime archive escaped staging"));
    EXPECT_FALSE(elsewhere.exists(q("codex.exe")));
}

// The last argument of archive_read_open_memory2 is the block size. With 1, each header and each
// piece of data is spread over many blocks, and the result must be the same as from a whole file.
TEST(CodexRuntimeArchive, ReadsAnArchiveDeliveredOneByteAtATime)
{
    const QByteArray zip = zipArchive(baseEntries());
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(reader.get());
    ASSERT_EQ(archive_read_open_memory2(reader.get(), zip.constData(), size_t(zip.size()), 1), ARCHIVE_OK);
    TempDir staging;
    extractAndVerifyCodexRuntimeEntries(reader.get(), staging.path(), baseFiles());
    EXPECT_EQ(staging.read(q("bin/codex.exe")), kExecutable);
    EXPECT_EQ(staging.read(q("codex-path/rg.exe")), kSearch);
}
