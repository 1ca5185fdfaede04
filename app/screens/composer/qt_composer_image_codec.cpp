/*
 * Turns BMP bytes into PNG bytes in memory, with nullopt when the input does not decode or the PNG
 * cannot be written.
 */
#include "screens/composer/qt_composer_image_codec.h"

#include <QtCore/QBuffer>
#include <QtGui/QImage>

std::optional<QByteArray> QtComposerImageCodec::bmpToPng(const QByteArray &bmp) const
{
    QImage image;
    if (!image.loadFromData(bmp, "BMP") || image.isNull())
        return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return std::nullopt;
    return png;
}
