#pragma once

#include "core/clock.h"
#include "core/lifetime.h"
#include "models/push_message.h"
#include "providers/centre/image_preview_item.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtGui/QImage>

#include <qcoro/qcorotask.h>

#include <functional>

class ApiService;
class DesktopAttachmentImageCache;
class QPainter;
class ToviraLocalizations;

// What a thumbnail of the thread shows.
enum class AttachmentImageStatus {
    waiting,  // nothing yet, scheduled or loading: the grey picture icon
    shown,    // the decoded picture
    empty,    // the cloud gave no bytes, or they were no image we decode
    failed,   // the fetch failed: "重新加载图片"
};

struct AttachmentImageServices {
    // The cloud's thumbnail of a file message (see apiThumbnailFetcher).
    std::function<QCoro::Task<QByteArray>(PushMessage)> fetchThumbnail;
    // Makes sure the full-size file is on this disk and gives its path;
    // throws when it cannot.
    std::function<QCoro::Task<QString>(PushMessage)> ensureLocalImage;
    // The gallery item of one message (URL, headers, byte loader).
    std::function<ImagePreviewItem(const PushMessage &)> galleryItem;
    // Opens the gallery at a position.
    std::function<void(QList<ImagePreviewItem>, qint64 start)> showGallery;
    // Puts image bytes on the clipboard; throws when it cannot.
    std::function<void(const QByteArray &)> copyImage;
    // Whether the thread moves too fast to start loads (checked again every
    // 120 ms); none: never.
    std::function<bool()> scrollingFast;
    std::function<void(const QString &)> showFeedback;
};

// The thumbnails of one thread's image attachments, kept in the process's
// image cache: scheduled after the frame that first asks, deferred while the
// thread scrolls fast, decoded at the thumbnail width, and drawn into the
// box the thread gives. Emits changed() when a picture arrives or fails so
// the thread repaints.
class DesktopAttachmentImages final : public QObject {
    Q_OBJECT

public:
    DesktopAttachmentImages(DesktopAttachmentImageCache &cache, AttachmentImageServices services, Clock &clock,
                            const ToviraLocalizations &l10n, QObject *parent = nullptr);
    ~DesktopAttachmentImages() override;

    // The message's thumbnail; the first ask of an image attachment schedules
    // its load.
    AttachmentImageStatus statusFor(const PushMessage &message);
    QImage pictureFor(const PushMessage &message) const;
    // The texts drawn in the message's thumbnail area: the reload button and
    // why the load failed; none while a picture shows or loads.
    QStringList shownTexts(const PushMessage &message);
    // Forgets a failed or stale thumbnail and loads it again.
    void retry(const PushMessage &message);

    // Draws the thumbnail area (420 x 260 at most, the picture fitted whole
    // with rounded corners) into the box.
    void paint(QPainter &painter, const PushMessage &message, const QRectF &box);
    // A click on the thumbnail: opens the gallery of the thread's images at
    // this one, or retries a failed one.
    QCoro::Task<void> activate(PushMessage message, QList<PushMessage> threadMessages);
    // "复制图片": the thumbnail's bytes to the clipboard.
    void copyThumbnail(const PushMessage &message);
    const ToviraLocalizations &localizations() const { return m_l10n; }

Q_SIGNALS:
    void changed();

private:
    struct Slot {
        AttachmentImageStatus status = AttachmentImageStatus::waiting;
        QImage picture;
        QByteArray bytes;
        // Why the last load failed.
        QString failure;
        bool scheduled = false;
        bool loading = false;
        ClockTimer deferral;
    };

    static QString keyOf(const PushMessage &message);
    void schedule(const PushMessage &message);
    void startWhenCalm(PushMessage message);
    QCoro::Task<void> loadImage(PushMessage message);
    // The program's own copy of a picture it sent (the file the user
    // attached), shown until the cloud's copy has loaded; null when there is
    // none. Read once per picture.
    QImage ownPicture(const PushMessage &message);

    DesktopAttachmentImageCache &m_cache;
    AttachmentImageServices m_services;
    Clock &m_clock;
    const ToviraLocalizations &m_l10n;
    QHash<QString, std::shared_ptr<Slot>> m_slots;
    QHash<QString, QImage> m_ownPictures;
    Lifetime m_lifetime;
};

// Fetches a message's thumbnail through the API client's byte download (see
// downloadAttachmentBytes), via files in the given private folder.
std::function<QCoro::Task<QByteArray>(PushMessage)> apiThumbnailFetcher(ApiService &api, QString tempFolder);

struct ThreadViewServices;
class ThreadView;

// Hands the thread its image hooks: thumbnails drawn from these images, a
// click opening the gallery, a right click offering "复制图片". The images
// must outlive the thread; once the thread exists, repaintThreadOnImages
// makes it redraw when a thumbnail arrives.
void installAttachmentImages(ThreadViewServices &services, DesktopAttachmentImages &images);
void repaintThreadOnImages(DesktopAttachmentImages &images, ThreadView &view);
