/*
 * Runs a thread view over a fixed two-message timeline and follows one image attachment from first
 * paint to gallery. The images object gets its thumbnail bytes, gallery items and gallery opening
 * from three lambdas, and it is installed into the view's services before the view is built. The
 * first paint starts the fetch, the test waits for the shown status, then checks the layout and
 * sends a mouse press and release on the picture. The outcome lands in a local list that the
 * gallery lambda fills.
 */
#include "screens/centre/desktop_attachment_images.h"

#include "core/broadcast.h"
#include "core/virtual_clock.h"
#include "l10n/tovira_localizations.h"
#include "markdown/math_typesetter.h"
#include "providers/centre/desktop_attachment_image_cache.h"
#include "screens/thread/thread_view.h"
#include "support/event_loop.h"
#include "support/png_fixture.h"
#include "support/widget_test_environment.h"
#include "theme/tovira_desktop_theme.h"

#include <QtCore/QBuffer>
#include <QtGui/QMouseEvent>
#include <QtGui/QTextDocument>
#include <QtWidgets/QApplication>

#include <gtest/gtest.h>

#include <variant>

namespace {

// A timeline with no older pages, no typing and no error, so what the view shows depends on the
// messages list alone. The test fills that list before it builds the view, so no change has to be
// announced.
class ImageThreadSource final : public ThreadTimelineSource {
public:
    QString sessionId() const override { return QStringLiteral("s1"); }
    QList<PushMessage> timelineMessages() const override { return messages; }
    bool pcTyping() const override { return false; }
    bool hasMore() const override { return false; }
    bool loadingOlder() const override { return false; }
    std::optional<QString> error() const override { return std::nullopt; }
    QString pendingSendReason(const PushMessage &) const override { return {}; }
    QCoro::Task<bool> loadOlderHistory() override { co_return false; }
    // Listeners take no argument while the broadcast carries a value, so the listener is wrapped
    // to drop it.
    BroadcastSubscription addListener(std::function<void()> listener) override
    {
        return changes.listen([listener](const std::monostate &) { listener(); });
    }
    QList<PushMessage> messages;
    Broadcast<std::monostate> changes;
};

// The thread draws an image attachment through the images' hooks and hands a
// click on it to the gallery with the thread's messages.
TEST(ThreadAttachmentImagesTest, TheThreadDrawsThumbnailsAndOpensTheGalleryOnAClick)
{
    VirtualClock clock;
    ToviraLocalizations l10n;
    MathTypesetter typesetter;
    DesktopAttachmentImageCache cache;
    const QByteArray png = plainPngBytes(400, 300, QColor(220, 90, 40));

    QList<std::pair<QList<ImagePreviewItem>, qint64>> galleries;
    AttachmentImageServices imageServices;
    imageServices.fetchThumbnail = [png](PushMessage) -> QCoro::Task<QByteArray> {
        const QByteArray copy = png;  // the coroutine's return moves from what it is given
        co_return copy;
    };
    // The name carries the message id, so the last check can tell which message reached the
    // gallery.
    imageServices.galleryItem = [](const PushMessage &message) {
        return ImagePreviewItem{QStringLiteral("u"), QStringLiteral("desktop_img_") + message.id, std::nullopt, {}, {}};
    };
    imageServices.showGallery = [&](QList<ImagePreviewItem> items, qint64 start) { galleries << std::make_pair(items, start); };
    DesktopAttachmentImages images(cache, imageServices, clock, l10n);

    ImageThreadSource source;
    PushMessage text;
    text.id = QStringLiteral("m1");
    text.sessionId = QStringLiteral("s1");
    text.sender = QStringLiteral("mobile");
    text.renderTarget = QStringLiteral("chat");
    text.content = QStringLiteral("看看这张图");
    // Copied from the text message so that both share session, sender and target.
    PushMessage image = text;
    image.id = QStringLiteral("m2");
    image.content.clear();
    image.msgType = QStringLiteral("file");
    image.fileId = QStringLiteral("f1");
    image.fileName = QStringLiteral("photo.png");
    image.caption = QStringLiteral("  第三季度的图表  ");
    // The checks below depend on this message counting as an inline image, so stop here if it does
    // not.
    ASSERT_TRUE(image.isInlineImageAttachment());
    source.messages = {text, image};

    ThreadViewServices services(
        QUrl(QStringLiteral("https://api.tovira.test")), [](const QUrl &) {},
        [](ThreadFileAction, ThreadFileReference) -> QCoro::Task<void> { co_return; }, [](const PushMessage &) {},
        [](const PushMessage &) {}, [](const QString &) {});
    installAttachmentImages(services, images);
    // Declared after the source, images and clock it is given, so it is destroyed before them.
    ThreadView view(source, services, typesetter, ToviraDesktopTheme::light(), l10n, clock);
    repaintThreadOnImages(images, view);
    view.resize(720, 480);
    view.show();
    QApplication::processEvents();
    view.grab();  // the first paint asks for the thumbnail
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(waitUntil([&] { return images.statusFor(image) == AttachmentImageStatus::shown; }));
    saveScreenshot(&view, QStringLiteral("thread_with_thumbnail"));

    // The image is the last message, so the last built key is its row.
    const auto key = view.builtKeys().last();
    const std::optional<QRectF> rect = view.itemRect(key);
    ASSERT_TRUE(rect.has_value());
    // The thumbnail's 420 x 260 box, and the trimmed caption 8 px below it
    // as selectable text.
    ASSERT_TRUE(view.boxOnScreen(key).has_value());
    EXPECT_EQ(view.boxOnScreen(key)->size(), QSizeF(420, 260));
    ASSERT_NE(view.documentFor(key), nullptr);
    EXPECT_EQ(view.documentFor(key)->toPlainText(), QStringLiteral("第三季度的图表"));
    // Picture, gap and caption add up: the row must exceed 260 + 8 + 13 = 281 px.
    EXPECT_GT(rect->height(), 260 + 8 + 13);
    // Short content sits at the bottom of the viewport.
    const qreal inset = std::max<qreal>(0, view.viewport()->height() - view.contentHeight());
    // Turns the row's place in the content into a point in the viewport: with a viewport 480 high,
    // content 340 high and no scrolling, the inset is 140 and the click lands 180 px below the
    // row's own top value. Horizontally it stays 40 px inside the edge on the sender's side.
    const QPointF inside(rect->left() + (image.isFromUser() ? rect->width() - 40 : 40),
                         rect->top() + 40 + inset - view.scrollGeometry().value);
    QMouseEvent press(QEvent::MouseButtonPress, inside, view.viewport()->mapToGlobal(inside), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, inside, view.viewport()->mapToGlobal(inside), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &press);
    QApplication::sendEvent(view.viewport(), &release);
    ASSERT_TRUE(waitUntil([&] { return !galleries.isEmpty(); }));
    // The text message is in the same thread but must not become a gallery item.
    EXPECT_EQ(galleries[0].first.size(), 1);
    EXPECT_EQ(galleries[0].first[0].name, QStringLiteral("desktop_img_m2"));
}

} // namespace
