/*
 * Reads the system clipboard for the composer, one method per kind of content. Each fetches the
 * current data afresh and answers nullopt when that kind is absent.
 */
#include "screens/composer/qt_composer_clipboard.h"

#include <QtCore/QBuffer>
#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>

namespace {

// The clipboard owns the object and may replace it when its contents change, so the pointer is
// used within one read and not kept.
const QMimeData *composerClipboardData()
{
    return QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
}

} // namespace

// URLs with no local file among them give an empty list, not nullopt; a web link beside one file
// gives that one path.
std::optional<QStringList> QtComposerClipboard::readFilePaths()
{
    const QMimeData *data = composerClipboardData();
    if (!data || !data->hasUrls())
        return std::nullopt;
    QStringList paths;
    for (const QUrl &url : data->urls()) {
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    }
    return paths;
}

std::optional<QString> QtComposerClipboard::readText()
{
    const QMimeData *data = composerClipboardData();
    if (!data || !data->hasText())
        return std::nullopt;
    return data->text();
}

std::optional<QByteArray> QtComposerClipboard::readImage()
{
    const QMimeData *data = composerClipboardData();
    if (!data || !data->hasImage())
        return std::nullopt;
    const QImage image = qvariant_cast<QImage>(data->imageData());
    if (image.isNull())
        return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

std::optional<QString> QtComposerClipboard::readHtml()
{
    const QMimeData *data = composerClipboardData();
    if (!data || !data->hasHtml())
        return std::nullopt;
    return data->html();
}
