/*
 * Loads attachment thumbnails when they are first asked for and paints them into the thread.
 * Asking for a status creates a slot and defers its load; the bytes then come through the cache,
 * are decoded into the slot, and the changed signal leads to a repaint that finds the picture. A
 * retry puts a new slot under the same key, and a load still running for the old one drops its
 * result. The functions at the end connect all this to a thread view through guarded pointers, so
 * the view's callbacks do nothing once the images object is gone.
 */
#include "screens/centre/desktop_attachment_images.h"

#include "core/errors.h"
#include "core/json.h"
#include "l10n/tovira_localizations.h"
#include "providers/centre/attachment_image_fetch.h"
#include "providers/centre/desktop_attachment_image_cache.h"
#include "screens/centre/attachment_image_decoder.h"
#include "screens/thread/thread_view.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtCore/QDebug>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtWidgets/QMenu>

#include <exception>
#include <optional>

namespace {

// A slot held back by fast scrolling looks again at this interval, so its load begins at most
// about 120 ms after the thread has calmed down.
constexpr std::chrono::milliseconds kAttachmentScrollRecheck{120};
constexpr qreal kAttachmentCornerRadius = 6;
constexpr int kAttachmentPlaceholderIcon = 40;

} // namespace

DesktopAttachmentImages::DesktopAttachmentImages(DesktopAttachmentImageCache &cache, AttachmentImageServices services,
                                                 Clock &clock, const ToviraLocalizations &l10n, QObject *parent)
    : QObject(parent)
    , m_cache(cache)
    , m_services(std::move(services))
    , m_clock(clock)
    , m_l10n(l10n)
{
}

DesktopAttachmentImages::~DesktopAttachmentImages() = default;

// Messages with the same session and file share one slot and one picture, which is how a message
// just sent and its copy from the cloud come together.
QString DesktopAttachmentImages::keyOf(const PushMessage &message)
{
    return attachmentThumbnailCacheKey(message.sessionId, message.fileId);
}

// Asking has a side effect: the first question about an image schedules its load. Once a slot
// exists this only reads it, so a failed image is not fetched again by repainting, only by retry.
AttachmentImageStatus DesktopAttachmentImages::statusFor(const PushMessage &message)
{
    if (!message.isInlineImageAttachment())
        return AttachmentImageStatus::empty;
    const auto found = m_slots.constFind(keyOf(message));
    if (found == m_slots.cend()) {
        schedule(message);
        return AttachmentImageStatus::waiting;
    }
    return found.value()->status;
}

QImage DesktopAttachmentImages::pictureFor(const PushMessage &message) const
{
    const auto found = m_slots.constFind(keyOf(message));
    return found == m_slots.cend() ? QImage() : found.value()->picture;
}

QImage DesktopAttachmentImages::ownPicture(const PushMessage &message)
{
    const QString key = keyOf(message);
    // A null picture is stored too, so an original that is missing or does not decode is read from
    // disk once and not at every repaint. A message without a path stores nothing, which leaves
    // the key open for one that names it.
    if (const auto known = m_ownPictures.constFind(key); known != m_ownPictures.cend())
        return known.value();
    // Only the sending device's own message names it; the cloud's copy of
    // that message then finds it under the same file.
    const QString path = json::textForm(message.metadata.json(), "local_original_path").trimmed();
    if (path.isEmpty())
        return {};
    const QImage picture = decodeAttachmentImageFile(path);
    m_ownPictures.insert(key, picture);
    return picture;
}

QStringList DesktopAttachmentImages::shownTexts(const PushMessage &message)
{
    if (statusFor(message) != AttachmentImageStatus::failed)
        return {};
    // The order matters to paint: the first text is the button, the second the reason. Bytes that
    // arrived but did not decode leave no reason, so only the button shows.
    QStringList texts{m_l10n.text(QStringLiteral("重新加载图片"))};
    const auto found = m_slots.constFind(keyOf(message));
    if (found != m_slots.cend() && !found.value()->failure.isEmpty())
        texts << found.value()->failure;
    return texts;
}

void DesktopAttachmentImages::schedule(const PushMessage &message)
{
    // A reference into m_slots, created empty for a new key. Nothing may be added to or removed
    // from the hash while it is in use.
    std::shared_ptr<Slot> &slot = m_slots[keyOf(message)];
    if (!slot)
        slot = std::make_shared<Slot>();
    // The first flag covers the time until the timer lets the load begin, the second the load
    // itself; together they keep a slot to one load.
    if (slot->scheduled || slot->loading)
        return;
    slot->scheduled = true;
    // After the frame that asked: a line that merely passes by while the
    // thread is laid out starts nothing.
    slot->deferral = m_clock.singleShot(std::chrono::microseconds(0), [this, message] { startWhenCalm(message); });
}

void DesktopAttachmentImages::startWhenCalm(PushMessage message)
{
    // Looked up again because the slot may have been removed since the timer was set.
    const std::shared_ptr<Slot> slot = m_slots.value(keyOf(message));
    if (!slot)
        return;
    if (m_services.scrollingFast && m_services.scrollingFast()) {
        // The scheduled flag stays set through these rechecks, so repaints in the meantime do not
        // start a second timer.
        slot->deferral = m_clock.singleShot(kAttachmentScrollRecheck, [this, message] { startWhenCalm(message); });
        return;
    }
    slot->scheduled = false;
    // Set before the coroutine starts, which leaves no moment in which schedule could take the
    // slot for idle.
    slot->loading = true;
    (void)loadImage(std::move(message));
}

QCoro::Task<void> DesktopAttachmentImages::loadImage(PushMessage message)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString key = keyOf(message);
    // Kept for comparison after the wait: a different pointer under the key means a retry has
    // replaced this slot. The lifetime token has to be tested before that, since m_slots goes with
    // the object.
    const std::shared_ptr<Slot> slot = m_slots.value(key);
    const auto fetch = m_services.fetchThumbnail;
    // Holds its own copies of the fetch function and the message instead of this object. It
    // contains no co_await, so a missing fetch throws at the call itself and not from a task.
    DesktopAttachmentImageCache::Loader loader = [fetch, message]() -> QCoro::Task<QByteArray> {
        if (!fetch)
            throw StateError(QStringLiteral("no thumbnail fetch"));
        return fetch(message);
    };
    QByteArray bytes;
    std::optional<QString> failure;
    try {
        bytes = co_await m_cache.load(key, std::move(loader));
    } catch (const std::exception &error) {
        failure = errorTextForm(error);
        qWarning().noquote() << "[attachment-image] thumbnail failed:" << *failure;
    }
    // A retry or a teardown meanwhile owns the slot now.
    if (!alive || m_slots.value(key) != slot)
        co_return;
    slot->loading = false;
    slot->failure.clear();
    if (failure) {
        slot->status = AttachmentImageStatus::failed;
        slot->failure = *failure;
    } else {
        // Empty bytes also decode to a null picture, so the emptiness test has to come first. No
        // bytes give empty, bytes that are no picture give failed, and a decoded picture gives
        // shown.
        QImage picture = decodeAttachmentImage(bytes);
        // Bytes that will not decode (or would not fit in memory) are offered
        // a reload, as a failed fetch is.
        slot->status = bytes.isEmpty() ? AttachmentImageStatus::empty
                     : picture.isNull() ? AttachmentImageStatus::failed
                                        : AttachmentImageStatus::shown;
        if (!picture.isNull())
            slot->picture = std::move(picture);
        // Kept only for a shown picture, which is why copyThumbnail can take empty bytes to mean
        // there is nothing to copy.
        slot->bytes = slot->status == AttachmentImageStatus::shown ? bytes : QByteArray();
    }
    Q_EMIT changed();
}

void DesktopAttachmentImages::retry(const PushMessage &message)
{
    const QString key = keyOf(message);
    // The cache entry and the slot both go before scheduling. With the old slot in place its
    // failed status would stay on screen, and a load still running would make schedule return
    // early.
    m_cache.invalidate(key);
    m_slots.remove(key);
    schedule(message);
    Q_EMIT changed();
}

void DesktopAttachmentImages::paint(QPainter &painter, const PushMessage &message, const QRectF &box)
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    const AttachmentImageStatus status = statusFor(message);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The picture the user just sent stands in for the cloud's copy until
    // that has loaded.
    const QImage own = status == AttachmentImageStatus::waiting ? ownPicture(message) : QImage();
    if (status == AttachmentImageStatus::shown || !own.isNull()) {
        const QImage picture = own.isNull() ? pictureFor(message) : own;
        // This enlarges small pictures as well: 100 by 50 in a box of 300 by 300 becomes 300 by
        // 150 and starts 75 below the top.
        QSizeF fitted = QSizeF(picture.size()).scaled(box.size(), Qt::KeepAspectRatio);
        // Aligned like a bubble of its sender.
        const qreal left = message.isFromUser() ? box.right() - fitted.width() : box.left();
        const QRectF target(QPointF(left, box.top() + (box.height() - fitted.height()) / 2), fitted);
        QPainterPath clip;
        clip.addRoundedRect(target, kAttachmentCornerRadius, kAttachmentCornerRadius);
        painter.setClipPath(clip);
        painter.drawImage(target, picture);
        // Also lifts the clip, which would otherwise cut off whatever the caller paints next.
        painter.restore();
        return;
    }
    QPainterPath frame;
    frame.addRoundedRect(box, kAttachmentCornerRadius, kAttachmentCornerRadius);
    painter.fillPath(frame, theme.colors.surfaceContainerLow);
    if (status == AttachmentImageStatus::failed) {
        const QStringList texts = shownTexts(message);
        const QFont buttonFont = theme.font(theme.text.labelLarge);
        const QFont reasonFont = theme.font(theme.text.bodySmall);
        const qreal buttonHeight = QFontMetricsF(buttonFont).height();
        // A band one text line high across the middle of the box; the reason below is placed from
        // its bottom edge.
        const QRectF button(box.left(), box.center().y() - buttonHeight / 2, box.width(), buttonHeight);
        painter.setPen(theme.colors.primary);
        painter.setFont(buttonFont);
        painter.drawText(button, Qt::AlignCenter, texts.value(0));
        if (texts.size() > 1) {
            // Why it failed, under the button, so a retry is not a blind one.
            painter.setPen(theme.mutedText);
            painter.setFont(reasonFont);
            // Leaves 16 at each side and 6 above and below. In a box 200 high with a button from
            // 90 to 110, the reason runs from 116 to 194.
            const QRectF reason = QRectF(box.left() + 16, button.bottom() + 6, box.width() - 32,
                                         box.bottom() - button.bottom() - 12);
            painter.drawText(reason, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                             QFontMetricsF(reasonFont).elidedText(texts.value(1), Qt::ElideRight, reason.width() * 2));
        }
    } else {
        // Waiting and empty look the same. The icon is made for the device's pixel ratio to stay
        // sharp on scaled screens, or for 1.0 when the painter has no device.
        const QPixmap icon = toviraGlyphPixmap(QStringLiteral("image"), kAttachmentPlaceholderIcon, theme.mutedText,
                                               painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
        const QPointF corner = box.center() - QPointF(kAttachmentPlaceholderIcon, kAttachmentPlaceholderIcon) / 2;
        painter.drawPixmap(QRectF(corner, QSizeF(kAttachmentPlaceholderIcon, kAttachmentPlaceholderIcon)).toRect(), icon);
    }
    painter.restore();
}

// The message and the list are taken by value because they are used after a wait, when the
// caller's own may be gone.
QCoro::Task<void> DesktopAttachmentImages::activate(PushMessage message, QList<PushMessage> threadMessages)
{
    const LifetimeToken alive = m_lifetime.token();
    const AttachmentImageStatus status = statusFor(message);
    if (status == AttachmentImageStatus::failed) {
        // On a failed image a click means reload, matching the text painted there.
        retry(message);
        co_return;
    }
    if (status != AttachmentImageStatus::shown || !m_services.showGallery || !m_services.galleryItem)
        co_return;
    QString localPath;
    try {
        // Without this service the path stays empty and the gallery opens with the items as
        // galleryItem made them.
        if (m_services.ensureLocalImage)
            localPath = co_await m_services.ensureLocalImage(message);
    } catch (const std::exception &error) {
        if (alive && m_services.showFeedback)
            m_services.showFeedback(
                m_l10n.text(QStringLiteral("打开图片失败: {error}"), {{QStringLiteral("error"), errorTextForm(error)}}));
        co_return;
    }
    if (!alive)
        co_return;
    QList<PushMessage> gallery;
    for (const PushMessage &candidate : threadMessages) {
        if (candidate.isInlineImageAttachment())
            gallery << candidate;
    }
    if (gallery.isEmpty())
        gallery << message;
    QList<ImagePreviewItem> items;
    // With images A and B among the thread's texts, a click on B gives the items A and B and a
    // start of 1, and only B receives the local path. If the clicked message is not found, the
    // gallery opens at the first item.
    qint64 start = 0;
    for (int i = 0; i < gallery.size(); ++i) {
        ImagePreviewItem item = m_services.galleryItem(gallery[i]);
        if (gallery[i].id == message.id) {
            start = i;
            if (!localPath.isEmpty())
                item.localPath = localPath;
        }
        items << std::move(item);
    }
    m_services.showGallery(std::move(items), start);
}

void DesktopAttachmentImages::copyThumbnail(const PushMessage &message)
{
    const auto found = m_slots.constFind(keyOf(message));
    if (found == m_slots.cend() || found.value()->bytes.isEmpty() || !m_services.copyImage)
        return;
    try {
        m_services.copyImage(found.value()->bytes);
    } catch (const std::exception &error) {
        if (m_services.showFeedback)
            m_services.showFeedback(m_l10n.text(QStringLiteral("复制图片失败: {error}"), {{QStringLiteral("error"), errorTextForm(error)}}));
    }
}

std::function<QCoro::Task<QByteArray>(PushMessage)> apiThumbnailFetcher(ApiService &api, QString tempFolder)
{
    // Keeps a reference to the API service, which must therefore outlive the returned function.
    return [&api, tempFolder](PushMessage message) -> QCoro::Task<QByteArray> {
        return downloadAttachmentBytes(api, attachmentThumbnailUrl(api, message), tempFolder);
    };
}

void installAttachmentImages(ThreadViewServices &services, DesktopAttachmentImages &images)
{
    QPointer<DesktopAttachmentImages> guarded(&images);
    services.paintImage = [guarded](QPainter &painter, const PushMessage &message, const QRectF &box) {
        if (guarded)
            guarded->paint(painter, message, box);
    };
    services.openImage = [guarded](const PushMessage &message, const QList<PushMessage> &timeline) {
        if (guarded)
            (void)guarded->activate(message, timeline);
    };
    services.imageTexts = [guarded](const PushMessage &message) {
        return guarded ? guarded->shownTexts(message) : QStringList();
    };
    services.imageMenu = [guarded](const PushMessage &message, const QPoint &globalPos) {
        if (!guarded)
            return;
        // A popup, not a nested loop; the copy runs once the menu's own
        // event has returned.
        auto *menu = new QMenu;
        menu->setObjectName(QStringLiteral("attachment_image_menu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction *copy = menu->addAction(guarded->localizations().text(QStringLiteral("复制图片")));
        copy->setObjectName(QStringLiteral("attachment_image_copy"));
        // The images object is the context, so the connection ends with it; the pointer is tested
        // again when the queued copy finally runs.
        QObject::connect(copy, &QAction::triggered, guarded, [guarded, message] {
            QMetaObject::invokeMethod(
                guarded,
                [guarded, message] {
                    if (guarded)
                        guarded->copyThumbnail(message);
                },
                Qt::QueuedConnection);
        });
        // The menu has no parent, so it deletes itself on closing, or here if the images object
        // goes while it is still open.
        QObject::connect(guarded, &QObject::destroyed, menu, &QObject::deleteLater);
        menu->popup(globalPos);
    };
}

void repaintThreadOnImages(DesktopAttachmentImages &images, ThreadView &view)
{
    // The view is the context object, so the connection ends before the captured reference could
    // dangle. Only a repaint is requested, with no new layout.
    QObject::connect(&images, &DesktopAttachmentImages::changed, &view, [&view] { view.viewport()->update(); });
}
