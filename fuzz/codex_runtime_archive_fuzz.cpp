// A Codex runtime archive from the download, extracted and verified into a
// staging folder. The input is the ZIP file. Its manifest is taken from the
// archive itself, as far as a validated manifest could list it (safe paths,
// one entry per name ignoring case, sizes of at least one byte), so that
// entries get past the listing checks and are written and hashed.
//
// Besides the sanitizers: a failure is FormatError or FileSystemError only,
// nothing lands outside the staging folder, and the staging folder holds
// nothing but plain files and folders.

#include "fuzz_support.h"

#include "core/errors.h"
#include "models/safe_relative_path.h"
#include "services/codex_runtime/codex_runtime_archive.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace {

// Enough to list every entry a small input can hold, and to keep the first
// pass over a highly compressed entry short.
constexpr int kMaxListedFiles = 64;
constexpr qint64 kMaxListedSize = 1 << 20;

// The manifest a release of exactly this archive would carry. Entries whose
// content cannot be read are listed with the size their header gives and the
// hash of what could be read, which the extraction must then refuse.
QList<CodexRuntimeManifestFile> manifestOf(const QByteArray &zip)
{
    QList<CodexRuntimeManifestFile> files;
    std::unique_ptr<struct archive, decltype(&archive_read_free)> reader(archive_read_new(), &archive_read_free);
    archive_read_support_format_zip(reader.get());
    if (archive_read_open_memory(reader.get(), zip.constData(), size_t(zip.size())) != ARCHIVE_OK)
        return files;
    QSet<QString> folded;
    QByteArray buffer(65536, Qt::Uninitialized);
    struct archive_entry *entry = nullptr;
    while (files.size() < kMaxListedFiles && archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        const char *utf8 = archive_entry_pathname_utf8(entry);
        const QString path = QString::fromUtf8(utf8 ? utf8 : "");
        const qint64 size = archive_entry_size(entry);
        if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry) || size < 1
            || size > kMaxListedSize || !safeRelativePath(path) || folded.contains(path.toLower()))
            continue;
        QCryptographicHash hash(QCryptographicHash::Sha256);
        for (qint64 total = 0; total <= size;) {
            const la_ssize_t count = archive_read_data(reader.get(), buffer.data(), size_t(buffer.size()));
            if (count <= 0)
                break;
            hash.addData(QByteArrayView(buffer.constData(), count));
            total += count;
        }
        folded.insert(path.toLower());
        files.append(CodexRuntimeManifestFile{path, size, QString::fromLatin1(hash.result().toHex())});
    }
    return files;
}

void checkStaging(const QString &root, const QString &staging)
{
    const QStringList rootEntries = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    fuzzCheck(rootEntries == QStringList{QStringLiteral("runtime.zip"), QStringLiteral("staging")},
              "nothing is written beside the staging folder");
    QDirIterator it(staging, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        fuzzCheck(!info.isSymLink() && (info.isFile() || info.isDir()), "staging holds plain files and folders only");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray zip = fuzzBytes(data, size);
    const QList<CodexRuntimeManifestFile> files = manifestOf(zip);

    QTemporaryDir root;
    fuzzCheck(root.isValid(), "a temporary folder can be made");
    const QString archiveFile = root.filePath(QStringLiteral("runtime.zip"));
    const QString staging = root.filePath(QStringLiteral("staging"));
    QFile out(archiveFile);
    fuzzCheck(out.open(QIODevice::WriteOnly) && out.write(zip) == zip.size(), "the archive can be written");
    out.close();
    fuzzCheck(QDir().mkpath(staging), "the staging folder can be made");

    try {
        extractAndVerifyCodexRuntime(archiveFile, staging, files);
        for (const CodexRuntimeManifestFile &file : files)
            fuzzCheck(QFileInfo(QDir(staging).filePath(file.path)).size() == file.size,
                      "a verified archive holds every listed file at its size");
    } catch (const FormatError &) {
    } catch (const FileSystemError &) {
        // Two entries may claim one name for a file and a folder.
    }
    checkStaging(root.path(), staging);
    return 0;
}
