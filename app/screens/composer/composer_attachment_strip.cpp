/*
 * Shows the composer's attachments as a row of fixed square tiles. setAttachments takes the whole
 * list, grows or shrinks the row to its length and refills tile i from draft i, so a tile belongs
 * to a position and not to an attachment. Pixmaps are kept by path between calls, which spares
 * decoding them again on each update. The tiles report remove and retry with the id they show; the
 * strip passes these signals on and leaves its list alone until setAttachments is called again.
 */
#include "screens/composer/composer_attachment_strip.h"

#include "l10n/tovira_localizations_context.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include <algorithm>

namespace {

constexpr int kTileRadius = 8;
constexpr int kRemoveSize = 18;
constexpr int kRetrySize = 28;
constexpr int kProgressHeight = 3;
constexpr int kFileGlyph = 26;
constexpr int kNamePixels = 10;

// Starts hidden until setAttachment decides, and lets the mouse through to the tile beneath.
QLabel *makeTileLabel(QWidget *parent, const QString &objectName, int pixels)
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setAlignment(Qt::AlignCenter);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = theme.font(theme.text.bodySmall);
    font.setPixelSize(pixels);
    label->setFont(font);
    label->hide();
    return label;
}

QToolButton *makeTileButton(QWidget *parent, const QString &glyph, int size, const QString &objectName)
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setFixedSize(size, size);
    button->setIcon(toviraGlyph(glyph, theme.colors.onPrimary));
    // Three pixels stay free on each side: a button of 18 gets an icon of 12, one of 28 an icon of
    // 22.
    button->setIconSize(QSize(size - 6, size - 6));
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    QColor backdrop = theme.colors.onSurface;
    // Written out below with HexArgb, as the plain colour name would drop this alpha. Half the
    // size as radius makes the button round.
    backdrop.setAlphaF(0.62);
    // The application's sheet gives tool buttons a minimum size; a tile's
    // buttons are exactly their own.
    button->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: %2px; padding: 0px;"
                                         " min-width: %3px; max-width: %3px; min-height: %3px; max-height: %3px; }"
                                         "QToolButton:disabled { background: %4; }")
                              .arg(backdrop.name(QColor::HexArgb))
                              .arg(size / 2)
                              .arg(size)
                              .arg(theme.colors.outline.name()));
    return button;
}

} // namespace

// Returns a null pixmap when the file cannot be read as an image; the tile then falls back to a
// glyph or text.
QPixmap composerTileImage(const QString &path, int size)
{
    QImageReader reader(path);
    // Applies the orientation stored in the file before width and height are compared below; the
    // reader leaves it out by default.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    // The shorter side fills the square; the longer one is cut evenly.
    const QImage filled = image.width() > image.height() ? image.scaledToHeight(size, Qt::SmoothTransformation)
                                                         : image.scaledToWidth(size, Qt::SmoothTransformation);
    // A 400 x 200 image at size 64 scales to 128 x 64, and the crop starts at x = (128 - 64) / 2 =
    // 32, y = 0.
    const QRect crop((filled.width() - size) / 2, (filled.height() - size) / 2, size, size);
    return QPixmap::fromImage(filled.copy(crop));
}

ComposerAttachmentStrip::ComposerAttachmentStrip(QWidget *parent, const ToviraLocalizationsContext &l10n)
    : QWidget(parent)
    , m_l10n(l10n)
{
    setObjectName(QStringLiteral("desktop-composer-attachments"));
    setFixedHeight(composer_strip::kTileSize);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(composer_strip::kTileGap);
    layout->addStretch(1);
}

void ComposerAttachmentStrip::setAttachments(const QList<ComposerAttachmentDraft> &attachments)
{
    auto *layout = static_cast<QHBoxLayout *>(this->layout());
    // Tiles are dropped from the end whichever attachment went: removing a from [a, b, c] deletes
    // the third tile, and the last loop puts b and c into the first two.
    while (m_tiles.size() > attachments.size()) {
        // Later: the tile whose button asked for this is still in its click.
        ComposerAttachmentTile *gone = m_tiles.takeLast();
        gone->hide();
        gone->deleteLater();
    }
    while (m_tiles.size() < attachments.size()) {
        auto *tile = new ComposerAttachmentTile(this, m_l10n);
        connect(tile, &ComposerAttachmentTile::removeRequested, this, &ComposerAttachmentStrip::removeRequested);
        connect(tile, &ComposerAttachmentTile::retryRequested, this, &ComposerAttachmentStrip::retryRequested);
        // The index equals the number of live tiles, which puts the new one ahead of the stretch.
        layout->insertWidget(int(m_tiles.size()), tile);
        // A layout shows a child of a visible parent only on the next loop.
        tile->show();
        m_tiles.append(tile);
    }
    // Rebuilt from the current list, so images of dropped paths are let go. A null pixmap is kept
    // as well, so an unreadable file is not tried again on each update; a file rewritten under the
    // same path keeps its old image while it stays listed.
    QHash<QString, QPixmap> kept;
    for (qsizetype i = 0; i < attachments.size(); ++i) {
        const QString &path = attachments.at(i).path;
        if (!kept.contains(path))
            kept.insert(path, m_images.contains(path) ? m_images.value(path)
                                                      : composerTileImage(path, composer_strip::kTileSize));
        m_tiles.at(i)->setAttachment(attachments.at(i), kept.value(path));
    }
    m_images = kept;
}

ComposerAttachmentTile *ComposerAttachmentStrip::tile(const QString &localId) const
{
    for (ComposerAttachmentTile *tile : m_tiles) {
        if (tile->attachment().id == localId)
            return tile;
    }
    return nullptr;
}

ComposerAttachmentTile::ComposerAttachmentTile(QWidget *parent, const ToviraLocalizationsContext &l10n)
    : QWidget(parent)
    , m_l10n(l10n)
{
    setFixedSize(composer_strip::kTileSize, composer_strip::kTileSize);
    m_remove = makeTileButton(this, QStringLiteral("x"), kRemoveSize, QStringLiteral("composer-attachment-remove"));
    m_remove->move(composer_strip::kTileSize - kRemoveSize - 3, 3);
    m_retry = makeTileButton(this, QStringLiteral("refresh-cw"), kRetrySize, QStringLiteral("composer-attachment-retry"));
    m_retry->move((composer_strip::kTileSize - kRetrySize) / 2, (composer_strip::kTileSize - kRetrySize) / 2);
    m_name = makeTileLabel(this, QStringLiteral("attachment-tile-name"), kNamePixels);
    m_name->setGeometry(4, composer_strip::kTileSize - 20, composer_strip::kTileSize - 8, 14);
    m_reason = makeTileLabel(this, QStringLiteral("attachment-tile-reason"), kNamePixels);
    m_reason->setWordWrap(true);
    m_reason->setGeometry(4, 22, composer_strip::kTileSize - 8, 26);
    m_reason->setStyleSheet(QStringLiteral("color: %1;").arg(ToviraDesktopTheme::light().colors.error.name()));
    // The id is read at the click because tiles are reused for other attachments.
    connect(m_remove, &QToolButton::clicked, this, [this] { Q_EMIT removeRequested(m_attachment.id); });
    connect(m_retry, &QToolButton::clicked, this, [this] { Q_EMIT retryRequested(m_attachment.id); });
}

void ComposerAttachmentTile::setAttachment(const ComposerAttachmentDraft &attachment, const QPixmap &image)
{
    m_attachment = attachment;
    m_image = image;
    setObjectName(QStringLiteral("composer-attachment-") + attachment.id);
    const bool failed = attachment.status == ComposerAttachmentStatus::failed;
    const bool picture = composerAttachmentIsImage(attachment);
    setAccessibleName(attachment.fileName + QStringLiteral("，")
                      + m_l10n.tr(composerAttachmentStatusLabel(attachment.status)));
    setToolTip(failed && !attachment.error.isEmpty() ? m_l10n.tr(attachment.error) : attachment.fileName);
    // A failed attachment shows either this button or m_reason, by whether it can be retried.
    m_retry->setVisible(failed && attachment.retryable);
    m_retry->setToolTip(m_l10n.tr(QStringLiteral("重试上传")));
    m_remove->setToolTip(m_l10n.tr(picture ? QStringLiteral("移除图片") : QStringLiteral("移除文件")));
    // A file that is no picture shows its name under its icon.
    const bool named = image.isNull() && !picture;
    m_name->setVisible(named);
    // Cut in the middle, so the start of the name and its extension stay readable. The width is
    // known from the constructor's setGeometry.
    if (named)
        m_name->setText(m_name->fontMetrics().elidedText(attachment.fileName, Qt::ElideMiddle, m_name->width()));
    m_name->setToolTip(attachment.fileName);
    // Its box spans y 22 to 48 and the file glyph y 12 to 38, so paintEvent leaves the glyph out
    // while this shows.
    m_reason->setVisible(failed && !attachment.retryable);
    m_reason->setText(m_l10n.tr(QStringLiteral("超过 100 MB")));
    m_remove->setEnabled(attachment.status != ComposerAttachmentStatus::sending);
    // Picture, progress bar and border are painted by hand, so they need an explicit repaint.
    update();
}

// Painted from back to front: fill, picture or glyph, progress bar, then the border so that
// nothing covers its line.
void ComposerAttachmentTile::paintEvent(QPaintEvent *)
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, so a pen 1 wide runs from 0 to 1 and is not cut at the widget's edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath clip;
    clip.addRoundedRect(box, kTileRadius, kTileRadius);
    painter.fillPath(clip, theme.colors.surfaceContainerHigh);
    if (!m_image.isNull()) {
        painter.save();
        painter.setClipPath(clip);
        painter.drawPixmap(rect(), m_image);
        painter.restore();
    } else if (composerAttachmentIsImage(m_attachment)) {
        const int glyph = 28;
        painter.drawPixmap((width() - glyph) / 2, (height() - glyph) / 2,
                           toviraGlyphPixmap(QStringLiteral("image-off"), glyph, theme.mutedText,
                                             devicePixelRatioF()));
    } else if (m_reason->isHidden()) {
        // Any other file: its icon above its name.
        painter.drawPixmap((width() - kFileGlyph) / 2, 12,
                           toviraGlyphPixmap(QStringLiteral("file"), kFileGlyph, theme.mutedText, devicePixelRatioF()));
    }
    if (m_attachment.status == ComposerAttachmentStatus::uploading) {
        QColor track = theme.colors.onSurface;
        track.setAlphaF(0.2);
        const QRectF bar(0, height() - kProgressHeight, width(), kProgressHeight);
        painter.save();
        // Without the clip the bar's square ends would stick out of the rounded corners.
        painter.setClipPath(clip);
        painter.fillRect(bar, track);
        // On a tile 60 wide, progress 0.4 fills 24; values outside 0 to 1 are held to an empty or
        // a full bar.
        painter.fillRect(QRectF(bar.left(), bar.top(), bar.width() * std::clamp(m_attachment.progress, 0.0, 1.0),
                                bar.height()),
                         theme.colors.primary);
        painter.restore();
    }
    const bool failed = m_attachment.status == ComposerAttachmentStatus::failed;
    painter.setPen(QPen(failed ? theme.colors.error : theme.colors.outlineVariant, failed ? 2.0 : 1.0));
    painter.setBrush(Qt::NoBrush);
    // The failed pen is 2 wide, so its box moves in another half pixel to keep the outer edge at
    // 0.
    painter.drawRoundedRect(failed ? box.adjusted(0.5, 0.5, -0.5, -0.5) : box, kTileRadius, kTileRadius);
}
