/*
 * Sends the files agents leave in a working folder's outbox and deletes each entry folder once its
 * send has completed. A flush lists the entry folders, reads each manifest through the size-capped
 * reader, settles file, id and caption from it, then awaits the caller's send before removing the
 * folder. An entry that cannot be used is reported to the skip callback and left as it is, while a
 * throwing send or a failed removal ends the flush. No progress is remembered between flushes: the
 * folders on disk are the only record of what is still to send.
 */
#include "services/workspace/opencode_file_outbox_service.h"

#include "core/errors.h"
#include "core/folders.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

namespace {

// A manifest is a few lines of JSON; anything much larger is not one.
constexpr qint64 kOutboxManifestLimit = qint64(1) << 20;

// An absent key and a blank value both come back as "", so callers test isEmpty() alone to reach
// their fallback.
QString outboxManifestText(const Json &manifest, std::string_view key)
{
    return json::member(manifest, key) ? json::textForm(manifest, key).trimmed() : QString();
}

// Splits on either separator and drops empty parts, so "a\b/" gives "b" and "//" gives "".
QString outboxLastSegment(const QString &path)
{
    const QStringList parts = QString(path).replace(u'\\', u'/').split(u'/', Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

// isFile() follows links, so the separate link test is what refuses a link that points at a
// regular file.
bool isPlainFileNoLink(const QString &path)
{
    const QFileInfo info(path);
    return !info.isSymLink() && info.isFile();
}

} // namespace

std::variant<Json, QString> readOutboxManifest(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return QStringLiteral("no manifest.json");
    if (info.size() > kOutboxManifestLimit)
        return QStringLiteral("manifest.json is too large");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("manifest.json cannot be read: ") + file.errorString();
    // Asks for one byte past the limit, so a file that grew after the size check is refused
    // instead of being cut short and parsed.
    const QByteArray bytes = file.read(kOutboxManifestLimit + 1);
    if (bytes.size() > kOutboxManifestLimit)
        return QStringLiteral("manifest.json is too large");
    QString error;
    const std::optional<Json> manifest = json::parse(bytes, &error);
    if (!manifest)
        return QStringLiteral("manifest.json is not valid JSON: ") + error;
    if (!manifest->is_object())
        return QStringLiteral("manifest.json is not an object");
    return *manifest;
}

// The last segment is taken before characters are replaced, so separators cut the name instead of
// turning into "_": "docs/a:b.txt" gives "a_b.txt".
QString OpenCodeFileOutboxService::safeFileName(const QString &name)
{
    QString safe = outboxLastSegment(name.trimmed());
    for (QChar &c : safe) {
        if (c.unicode() < 0x20 || QStringLiteral("<>:\"/\\|?*").contains(c))
            c = u'_';
    }
    if (safe == u"." || safe == u"..")
        return {};
    return safe;
}

std::optional<QString> OpenCodeFileOutboxService::resolveSourceFile(const QString &workingFolder,
                                                                    const QString &sourcePath)
{
    const QString relative = QString(sourcePath).replace(u'\\', u'/');
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:/"));
    // With separators already unified, "\\host\x" starts with "/" and "C:\x" matches the drive
    // pattern, so both count as absolute on every platform.
    if (relative.isEmpty() || relative.startsWith(u'/') || drive.match(relative).hasMatch())
        return std::nullopt;
    const QString root = QDir::cleanPath(QFileInfo(workingFolder).absoluteFilePath());
    // Confined before and after its links are resolved.
    const QString candidate = confinedPath(root + u'/' + relative, root);
    if (candidate.isEmpty() || !isPlainFileNoLink(candidate))
        return std::nullopt;
    const QString real = QFileInfo(candidate).canonicalFilePath();
    if (real.isEmpty())
        return std::nullopt;
    return real;
}

QCoro::Task<int> OpenCodeFileOutboxService::flush(QString workingFolder, SendFile send,
                                                  OpenCodeOutboxFlushOptions options) const
{
    // An empty set selects no entry, unlike an absent one, which selects them all.
    if (options.entryIds && options.entryIds->isEmpty())
        co_return 0;
    const QString outbox = QDir(workingFolder).filePath(QStringLiteral(".kelvra/outbox"));
    const QFileInfo outboxInfo(outbox);
    if (outboxInfo.isSymLink() || !outboxInfo.isDir())
        co_return 0;
    const auto skip = [&options](const QString &folder, QString reason) {
        if (options.skipped)
            options.skipped(OpenCodeOutboxSkip{folder, std::move(reason)});
    };
    // Listed once up front, so an entry added while a send is awaited waits for the next flush.
    const QFileInfoList entries =
        QDir(outbox).entryInfoList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                   QDir::NoSort);
    int sent = 0;
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink() || !entry.isDir())
            continue;
        const QString folderName = entry.fileName();
        // The folder name is tested before the manifest is read, so entries nobody asked for are
        // passed over without a skip report.
        if (options.entryIds && !options.entryIds->contains(folderName))
            continue;
        const QString folder = entry.absoluteFilePath();
        const std::variant<Json, QString> read = readOutboxManifest(folder + QStringLiteral("/manifest.json"));
        if (const QString *reason = std::get_if<QString>(&read)) {
            skip(folder, *reason);
            continue;
        }
        const Json &manifest = std::get<Json>(read);
        const QString sourcePath = outboxManifestText(manifest, "source_path");
        QString named = outboxManifestText(manifest, "file_name");
        // "file" is consulted only when "file_name" is absent; a blank "file_name" goes straight
        // on to the last segment of the source path.
        if (!json::member(manifest, "file_name"))
            named = outboxManifestText(manifest, "file");
        if (named.isEmpty())
            named = outboxLastSegment(sourcePath);
        const QString safeName = safeFileName(named);
        if (safeName.isEmpty()) {
            skip(folder, QStringLiteral("no usable file name"));
            continue;
        }
        // Without a usable source path, the file is expected inside the entry folder itself, under
        // the cleaned name.
        const QString file =
            resolveSourceFile(workingFolder, sourcePath).value_or(folder + u'/' + safeName);
        if (!isPlainFileNoLink(file)) {
            skip(folder, QStringLiteral("no file to send"));
            continue;
        }
        QString id = outboxManifestText(manifest, "id");
        if (id.isEmpty())
            id = folderName;
        // The second half of the filter has to wait until here, because the id comes from the
        // manifest or falls back to the folder name.
        if (options.entryIds && !options.entryIds->contains(id))
            continue;
        QString caption = outboxManifestText(manifest, "caption");
        if (caption.isEmpty())
            caption = safeName;

        QCoro::Task<void> sending = send(OpenCodeOutboxFile{file, caption});
        co_await std::move(sending);
        // Removal follows the completed send, so a send that throws leaves the folder for a later
        // flush to find.
        if (!QDir(folder).removeRecursively())
            throw FileSystemError(QStringLiteral("Cannot remove outbox entry ") + QDir::toNativeSeparators(folder),
                                  folder);
        ++sent;
    }
    co_return sent;
}
