#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/lifetime.h"
#include "providers/centre/image_preview_item.h"

#include <QtCore/QHash>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QLabel;
class QToolButton;
class ToviraLocalizationsContext;

struct ImagePreviewServices {
    // GET of a URL with the given request headers; throws an HttpError for
    // a status outside 200..299. The program's goes through the API client's
    // byte download, whose header rule for a URL is the items' own.
    std::function<QCoro::Task<QByteArray>(QString url, HttpHeaders headers)> fetchUrl;
    // Puts image bytes on the clipboard; throws when it cannot.
    std::function<void(const QByteArray &)> copyImage;
};

// The full-page gallery of the thread's images: one image at a time on
// black, zoomed with the wheel and panned by dragging, paged with the arrow
// buttons, the arrow keys or a horizontal drag, copied from its context
// menu. Its back button asks its owner to close it.
class ImagePreviewScreen final : public QWidget {
    Q_OBJECT

public:
    enum class PageState { loading, shown, broken };

    // The items (the URL and name stand for a gallery of one when there are
    // none) and the position to start at, clamped to the items.
    ImagePreviewScreen(QString url, QString name, QList<ImagePreviewItem> items, qint64 start,
                       ImagePreviewServices services, const ToviraLocalizationsContext &l10n, Clock &clock,
                       QWidget *parent = nullptr);
    ~ImagePreviewScreen() override;

    const QList<ImagePreviewItem> &items() const { return m_items; }
    int index() const { return m_index; }
    const ImagePreviewItem &currentItem() const { return m_items[m_index]; }
    // "3 / 5"; empty with a single item, which shows no counter.
    QString counterText() const;
    PageState pageState() const { return m_pageState; }
    qreal zoom() const { return m_zoom; }
    QPointF pan() const { return m_pan; }
    // The short message at the bottom ("已复制图片", or the copy's failure).
    QString message() const;

    QToolButton *previousArrow() const { return m_previous; }
    QToolButton *nextArrow() const { return m_next; }
    QToolButton *resetZoomButton() const { return m_reset; }

    // Moves to a page; a position outside the items does nothing.
    void goTo(qint64 position);
    void resetZoom();
    // Zooms by a factor about a point of the page (what the wheel does).
    void zoomAt(qreal factor, const QPointF &point);
    // "复制图片" of the menu: the shown item's bytes to the clipboard.
    QCoro::Task<void> copyShownImage();
    // The image menu at a point of the page, or in its middle.
    void showContextMenu(std::optional<QPoint> position = std::nullopt);

Q_SIGNALS:
    void closeRequested();
    void pageShown();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void showPage(int index);
    void refreshChrome();
    void prepareBytesFuture();
    QCoro::Task<QByteArray> loadBytes(ImagePreviewItem item);
    QCoro::Task<void> loadPicture(int index);
    void showMessage(const QString &text);

    QList<ImagePreviewItem> m_items;
    ImagePreviewServices m_services;
    const ToviraLocalizationsContext &m_l10n;
    Clock &m_clock;
    int m_index = 0;
    PageState m_pageState = PageState::loading;
    QImage m_picture;
    // The network image's own cache, by URL.
    QHash<QString, QImage> m_fetched;
    std::optional<Completer<QByteArray>> m_bytes;
    quint64 m_pageGeneration = 0;
    qreal m_zoom = 1;
    QPointF m_pan;
    std::optional<QPointF> m_dragFrom;
    QPointF m_dragStartPan;
    QPointF m_pressAt;

    QWidget *m_titleBar = nullptr;
    QToolButton *m_back = nullptr;
    QLabel *m_counter = nullptr;
    QToolButton *m_reset = nullptr;
    QToolButton *m_previous = nullptr;
    QToolButton *m_next = nullptr;
    QLabel *m_toast = nullptr;
    ClockTimer m_toastTimer;
    Lifetime m_lifetime;
};
