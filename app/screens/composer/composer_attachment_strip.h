#pragma once

#include "providers/composer/composer_attachment_draft.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

class ComposerAttachmentTile;
class ToviraLocalizationsContext;

namespace composer_strip {
inline constexpr int kTileSize = 68;
inline constexpr int kTileGap = 8;
} // namespace composer_strip

// The file at the path as a tile's image, scaled and cropped to fill the
// square; a null pixmap when it is no image the toolkit can decode.
QPixmap composerTileImage(const QString &path, int size);

// The attachments of the selected session: a row of 68 px tiles showing the
// image (a file's icon and name for other files), the upload's progress, a
// failure with its retry (or why none can help), and a remove button
// (disabled while a send carries the attachment).
class ComposerAttachmentStrip final : public QWidget {
    Q_OBJECT

public:
    ComposerAttachmentStrip(QWidget *parent, const ToviraLocalizationsContext &l10n);

    void setAttachments(const QList<ComposerAttachmentDraft> &attachments);
    ComposerAttachmentTile *tile(const QString &localId) const;

Q_SIGNALS:
    void removeRequested(const QString &localId);
    void retryRequested(const QString &localId);

private:
    const ToviraLocalizationsContext &m_l10n;
    QList<ComposerAttachmentTile *> m_tiles;
    // Decoded once per file, not on every progress step.
    QHash<QString, QPixmap> m_images;
};

class QLabel;
class QToolButton;

class ComposerAttachmentTile final : public QWidget {
    Q_OBJECT

public:
    ComposerAttachmentTile(QWidget *parent, const ToviraLocalizationsContext &l10n);

    void setAttachment(const ComposerAttachmentDraft &attachment, const QPixmap &image);
    const ComposerAttachmentDraft &attachment() const { return m_attachment; }
    QToolButton *removeButton() const { return m_remove; }
    QToolButton *retryButton() const { return m_retry; }
    bool showsMissingImage() const { return m_image.isNull() && composerAttachmentIsImage(m_attachment); }

Q_SIGNALS:
    void removeRequested(const QString &localId);
    void retryRequested(const QString &localId);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const ToviraLocalizationsContext &m_l10n;
    ComposerAttachmentDraft m_attachment;
    QPixmap m_image;
    QToolButton *m_remove = nullptr;
    QToolButton *m_retry = nullptr;
    // A file's name under its icon, and why a failure cannot be retried.
    QLabel *m_name = nullptr;
    QLabel *m_reason = nullptr;
};
