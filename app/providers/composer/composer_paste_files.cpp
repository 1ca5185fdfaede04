/*
 * Stores pasted image bytes as new files in a private temp folder, and maps between image file
 * names, MIME types and extensions. Writing tries successive numbered names until one is free and
 * throws FileSystemError when it cannot finish. The mapping functions look at names and type
 * strings only, never at file contents.
 */
#include "providers/composer/composer_paste_files.h"

#include "core/errors.h"
#include "core/write_fully.h"
#include "platform/private_temp_folder.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

namespace {

// Bounds the search for a free name, so a crowded folder ends in an error and not an endless loop.
constexpr int kPasteNameTries = 1000;

} // namespace

ComposerPasteFiles::ComposerPasteFiles(QString tempRoot)
    : m_tempRoot(tempRoot.isEmpty() ? QDir::tempPath() : std::move(tempRoot))
{
}

QString ComposerPasteFiles::write(const QByteArray &bytes, const QString &extension, qint64 stamp) const
{
    const PrivateTempFolder folder =
        preparePrivateTempFolder(std::filesystem::path(m_tempRoot.toStdU16String()), "tovira-paste");
    const QString folderPath = QString::fromStdU16String(folder.path.u16string());
    if (folder.error)
        throw FileSystemError(QString::fromStdString(folder.error.message()), folderPath);
    // With stamp 1700 and extension "png" the names run from kelvra_paste_1700.png to
    // kelvra_paste_2699.png.
    for (int attempt = 0; attempt < kPasteNameTries; ++attempt) {
        const QString path = folderPath + QStringLiteral("/kelvra_paste_") + QString::number(stamp + attempt) + u'.'
            + extension;
        QFile file(path);
        // Created by this call or not at all: an existing file is never
        // written into.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // A taken name moves on to the next number; other open failures would probably repeat
            // for each name, so they end the search at once.
            if (file.exists())
                continue;
            throw FileSystemError(file.errorString(), path);
        }
        if (!writeFully(file, bytes) || !file.flush()) {
            // The reason is saved first because closing and removing the file can reset its error
            // text. The partial file is removed so that no truncated image stays behind.
            const QString reason = file.errorString();
            file.close();
            file.remove();
            throw FileSystemError(reason, path);
        }
        file.close();
        return QDir::toNativeSeparators(path);
    }
    throw FileSystemError(QStringLiteral("no free name for the pasted image"), folderPath);
}

QString composerPasteExtension(const QString &mimeType)
{
    const QString mime = mimeType.toLower();
    if (mime == QLatin1String("image/jpeg"))
        return QStringLiteral("jpg");
    if (mime == QLatin1String("image/gif"))
        return QStringLiteral("gif");
    if (mime == QLatin1String("image/webp"))
        return QStringLiteral("webp");
    // PNG is the fallback for types not matched above, including an empty one.
    return QStringLiteral("png");
}

QString composerImageMimeType(const QString &fileName)
{
    const QString name = fileName.toLower();
    if (name.endsWith(QLatin1String(".jpg")) || name.endsWith(QLatin1String(".jpeg")))
        return QStringLiteral("image/jpeg");
    if (name.endsWith(QLatin1String(".gif")))
        return QStringLiteral("image/gif");
    if (name.endsWith(QLatin1String(".webp")))
        return QStringLiteral("image/webp");
    if (name.endsWith(QLatin1String(".bmp")))
        return QStringLiteral("image/bmp");
    // Covers ".png" as well as unknown or missing extensions. An extension added to isImagePath
    // needs a case here too, or its files are labelled as PNG.
    return QStringLiteral("image/png");
}

// Judges the ending alone, ignoring case, so the file need not exist.
bool isImagePath(const QString &path)
{
    const QString lowered = path.toLower();
    for (const char *extension : {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}) {
        if (lowered.endsWith(QLatin1String(extension)))
            return true;
    }
    return false;
}
