#pragma once

#include "providers/composer/composer_paste.h"

// The toolkit's clipboard. It is read on the event loop and never reports
// the clipboard busy (the platform plug-in waits for it), so the composer's
// retries never run through it.
class QtComposerClipboard final : public ComposerClipboardReader {
public:
    std::optional<QStringList> readFilePaths() override;
    std::optional<QString> readText() override;
    // The image as PNG bytes.
    std::optional<QByteArray> readImage() override;
    std::optional<QString> readHtml() override;
};
