#include "screens/centre/attachment_image_decoder.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtGui/QImageReader>

#include <algorithm>
#include <cmath>

namespace {

QImage decodeFrom(QIODevice &device, int width)
{
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        return {};
    // Most decoders build the whole picture before scaling it, so the full
    // size is what must fit. Four bytes a pixel, as the toolkit counts.
    // A limit switched off still leaves the toolkit's default as the bound.
    const int limitMiB = QImageReader::allocationLimit() > 0 ? QImageReader::allocationLimit() : 256;
    if (qint64(size.width()) * size.height() * 4 > (qint64(limitMiB) << 20))
        return {};
    if (size.width() > width) {
        const int height = std::max(1, int(std::lround(double(size.height()) * width / size.width())));
        reader.setScaledSize(QSize(width, height));
    }
    return reader.read();
}

} // namespace

QImage decodeAttachmentImage(const QByteArray &bytes, int width)
{
    if (bytes.isEmpty() || width <= 0)
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return decodeFrom(buffer, width);
}

QImage decodeAttachmentImageFile(const QString &path, int width)
{
    QFile file(path);
    if (path.isEmpty() || width <= 0 || !file.open(QIODevice::ReadOnly))
        return {};
    return decodeFrom(file, width);
}
