#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtGui/QImage>

// Thumbnails are decoded at this width whatever their size.
inline constexpr int kAttachmentDecodeWidth = 960;

// Decodes image bytes for display at most `width` pixels wide, keeping the
// aspect ratio. Null when the bytes are no image, or when the picture's
// declared size would need more memory than the toolkit's allocation limit
// allows: such a picture (a small file that unpacks to a huge bitmap) is
// refused before any pixel is decoded.
QImage decodeAttachmentImage(const QByteArray &bytes, int width = kAttachmentDecodeWidth);
// The same for a picture on this disk, read from its file.
QImage decodeAttachmentImageFile(const QString &path, int width = kAttachmentDecodeWidth);
