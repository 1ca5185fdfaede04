#pragma once

#include "providers/composer/composer_attachments.h"

// Bitmaps decoded and PNGs written by the toolkit's image library.
class QtComposerImageCodec final : public ComposerImageCodec {
public:
    std::optional<QByteArray> bmpToPng(const QByteArray &bmp) const override;
};
