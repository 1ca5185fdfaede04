/*
 * A full-page image viewer that paints the current picture itself and lays a title bar, two arrows
 * and a short-lived message over it as child widgets. Page changes go through showPage, which
 * resets the view and starts two separate loads: the raw bytes kept for copying and the decoded
 * picture kept for painting. Both loads are coroutines that can finish after the user has moved
 * on, so a page generation guards the picture, and a new completer per page keeps the copy bytes
 * apart. Painting depends on the page state, the picture, the zoom and the pan, and input handlers
 * change these and ask for a repaint.
 */
#include "screens/centre/image_preview_screen.h"

#include "core/errors.h"
#include "l10n/tovira_localizations_context.h"
#include "screens/centre/attachment_image_decoder.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

constexpr int kGalleryArrowSize = 48;
constexpr int kGalleryArrowIcon = 32;
constexpr int kGalleryArrowInset = 16;
constexpr int kGalleryTitleHeight = 48;
constexpr int kGalleryBrokenIcon = 64;
constexpr int kGalleryRingSize = 36;
// The least horizontal travel, in widget pixels, that turns the page when the mouse is released.
constexpr int kGallerySwipe = 80;
// Full-size pictures are decoded at most this wide; the allocation limit
// still refuses a pixel bomb.
constexpr int kGalleryDecodeWidth = 4096;
constexpr std::chrono::seconds kGalleryToastTime{2};
const QColor kGalleryWhite(255, 255, 255);
const QColor kGalleryTranslucent(255, 255, 255, 46);
const QColor kGalleryIconGrey(255, 255, 255, 140);

QToolButton *makeGalleryButton(QWidget *parent, const char *name, const QString &glyph, int iconSize)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setIcon(toviraGlyph(glyph, kGalleryWhite));
    button->setIconSize(QSize(iconSize, iconSize));
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoRaise(true);
    return button;
}

// A missing path and one of blanks both come out as an empty string, so callers have one case to
// test.
QString trimmedLocalPath(const ImagePreviewItem &item)
{
    return item.localPath ? item.localPath->trimmed() : QString();
}

// Decides between disk and network for both the shown picture and the copied bytes. A folder at
// that path does not count as a file.
bool galleryLocalFileExists(const ImagePreviewItem &item)
{
    const QString path = trimmedLocalPath(item);
    return !path.isEmpty() && QFileInfo(path).isFile();
}

} // namespace

ImagePreviewScreen::ImagePreviewScreen(QString url, QString name, QList<ImagePreviewItem> items, qint64 start,
                                       ImagePreviewServices services, const ToviraLocalizationsContext &l10n,
                                       Clock &clock, QWidget *parent)
    : QWidget(parent)
    , m_items(std::move(items))
    , m_services(std::move(services))
    , m_l10n(l10n)
    , m_clock(clock)
{
    setObjectName(QStringLiteral("image_preview_screen"));
    // The arrow keys and Escape reach keyPressEvent only while this widget has focus, which it can
    // take by click or by Tab.
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(false);
    // Keeps at least one item in the list, which the clamp below and the unchecked
    // m_items[m_index] reads rely on.
    if (m_items.isEmpty())
        m_items << ImagePreviewItem{std::move(url), std::move(name), std::nullopt, {}, {}};
    // With 5 items a start of 9 opens index 4, and a negative start opens index 0.
    m_index = int(std::clamp<qint64>(start, 0, m_items.size() - 1));

    // The title bar is transparent: the picture runs behind it.
    m_titleBar = new QWidget(this);
    m_titleBar->setObjectName(QStringLiteral("image_preview_title_bar"));
    auto *title = new QHBoxLayout(m_titleBar);
    title->setContentsMargins(8, 0, 8, 0);
    m_back = makeGalleryButton(m_titleBar, "image_preview_back", QStringLiteral("chevron-left"), 22);
    m_counter = new QLabel(m_titleBar);
    m_counter->setObjectName(QStringLiteral("image_preview_counter"));
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    m_counter->setFont(theme.font(theme.text.titleMedium));
    m_counter->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    m_reset = makeGalleryButton(m_titleBar, "image_preview_reset_zoom", QStringLiteral("focus"), 22);
    title->addWidget(m_back);
    title->addWidget(m_counter);
    title->addStretch(1);
    title->addWidget(m_reset);
    m_titleBar->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; }"));

    // A radius of half the button size, 24 of 48, turns the square button into a circle.
    const QString arrowStyle = QStringLiteral("QToolButton { background: rgba(255,255,255,46); border: none;"
                                              " border-radius: %1px; }")
                                   .arg(kGalleryArrowSize / 2);
    m_previous = makeGalleryButton(this, "GalleryArrow_previous", QStringLiteral("chevron-left"), kGalleryArrowIcon);
    m_next = makeGalleryButton(this, "GalleryArrow_next", QStringLiteral("chevron-right"), kGalleryArrowIcon);
    for (QToolButton *arrow : {m_previous, m_next}) {
        arrow->setFixedSize(kGalleryArrowSize, kGalleryArrowSize);
        arrow->setStyleSheet(arrowStyle);
    }
    m_toast = new QLabel(this);
    m_toast->setObjectName(QStringLiteral("image_preview_message"));
    m_toast->setStyleSheet(QStringLiteral("color: white; background: rgba(40,40,40,220); border-radius: 6px;"
                                          " padding: 8px 14px;"));
    m_toast->hide();

    connect(m_back, &QToolButton::clicked, this, &ImagePreviewScreen::closeRequested);
    connect(m_reset, &QToolButton::clicked, this, &ImagePreviewScreen::resetZoom);
    connect(m_previous, &QToolButton::clicked, this, [this] { goTo(m_index - 1); });
    connect(m_next, &QToolButton::clicked, this, [this] { goTo(m_index + 1); });
    connect(&l10n, &ToviraLocalizationsContext::localeChanged, this, &ImagePreviewScreen::refreshChrome);
    // Must come last, since showing a page sets texts and visibility on the labels and buttons
    // created above.
    showPage(m_index);
}

ImagePreviewScreen::~ImagePreviewScreen() = default;

QString ImagePreviewScreen::counterText() const
{
    if (m_items.size() < 2)
        return {};
    return QStringLiteral("%1 / %2").arg(m_index + 1).arg(m_items.size());
}

// The label keeps its old text after it hides, so visibility decides whether there is a message.
// Qt also reports a child as not visible while its window is hidden.
QString ImagePreviewScreen::message() const
{
    return m_toast->isVisible() ? m_toast->text() : QString();
}

// Callers pass m_index - 1 or m_index + 1 without checking the ends. Asking for the current page
// is ignored too, so it neither reloads nor loses the zoom.
void ImagePreviewScreen::goTo(qint64 position)
{
    if (position < 0 || position >= m_items.size() || position == m_index)
        return;
    showPage(int(position));
}

void ImagePreviewScreen::showPage(int index)
{
    // Set first, because the byte load and the chrome refresh below both read m_index.
    m_index = index;
    prepareBytesFuture();
    resetZoom();
    refreshChrome();
    (void)loadPicture(index);
}

// Runs on page changes and on a locale change, so the tooltips are translated here and not in the
// constructor.
void ImagePreviewScreen::refreshChrome()
{
    const QString counter = counterText();
    m_counter->setText(counter);
    m_counter->setVisible(!counter.isEmpty());
    m_reset->setToolTip(m_l10n.tr(QStringLiteral("重置缩放")));
    m_previous->setToolTip(m_l10n.tr(QStringLiteral("上一张")));
    m_next->setToolTip(m_l10n.tr(QStringLiteral("下一张")));
    m_previous->setVisible(m_index > 0);
    m_next->setVisible(m_index < m_items.size() - 1);
    update();
}

void ImagePreviewScreen::resetZoom()
{
    m_zoom = 1;
    m_pan = {};
    update();
}

void ImagePreviewScreen::zoomAt(qreal factor, const QPointF &point)
{
    const qreal zoom = std::clamp(m_zoom * factor, 1.0, 8.0);
    // Keep the point under the pointer where it is.
    const QPointF centre = rect().center();
    // With d the pointer's offset from the centre, the new pan is d - (d - pan) * ratio. From zoom
    // 1 and no pan, doubling at d = 100 gives 100 - 200 = -100: the picture moves left by 100
    // while that spot moves out to 200, so it stays at 100. The ratio uses the clamped zoom, so at
    // the limit of 8 a further zoom in leaves the pan alone.
    m_pan = point - centre - (point - centre - m_pan) * (zoom / m_zoom);
    m_zoom = zoom;
    // The clamp returns exactly 1 at its lower end, so this comparison is reliable there. A fitted
    // picture goes back to the centre.
    if (m_zoom == 1)
        m_pan = {};
    update();
}

// Starts loading the current item's bytes at once, so a later copy may find them ready. The
// coroutine takes the completer and item as parameters, not captures: they live in its frame after
// the temporary lambda is gone, and a slow load completes its own page's completer, not that of a
// newer page.
void ImagePreviewScreen::prepareBytesFuture()
{
    const Completer<QByteArray> bytes;
    m_bytes = bytes;
    const ImagePreviewItem item = m_items[m_index];
    // Nobody may ever copy: the failure waits in the completer until asked.
    (void)[](ImagePreviewScreen *self, Completer<QByteArray> done, ImagePreviewItem item) -> QCoro::Task<void> {
        try {
            done.complete(co_await self->loadBytes(std::move(item)));
        } catch (...) {
            done.completeError(std::current_exception());
        }
    }(this, bytes, item);
}

// Tries the item's own loader first, then the local file, then the URL. An HTTP status error
// becomes a translated message with the code, while other errors reach the caller unchanged.
QCoro::Task<QByteArray> ImagePreviewScreen::loadBytes(ImagePreviewItem item)
{
    if (item.loadBytes)
        co_return co_await item.loadBytes();
    if (galleryLocalFileExists(item)) {
        QFile file(trimmedLocalPath(item));
        if (!file.open(QIODevice::ReadOnly))
            throw FileSystemError(QStringLiteral("Cannot read file"), file.fileName());
        co_return file.readAll();
    }
    if (!m_services.fetchUrl)
        throw StateError(QStringLiteral("no image fetch"));
    // The services outlive the screen's page; copy before the wait.
    const auto fetch = m_services.fetchUrl;
    // Translated before the wait, so the error path needs no member of the screen afterwards.
    const QString prefix = m_l10n.tr(QStringLiteral("图片下载失败：HTTP "));
    try {
        co_return co_await fetch(item.url, item.headers);
    } catch (const HttpError &error) {
        throw AppError(prefix + QString::number(error.statusCode()));
    }
}

QCoro::Task<void> ImagePreviewScreen::loadPicture(int index)
{
    const LifetimeToken alive = m_lifetime.token();
    // Raised before any branch, so a page served from disk or from m_fetched also outdates a
    // download still under way.
    const quint64 generation = ++m_pageGeneration;
    const ImagePreviewItem item = m_items[index];
    QImage picture;
    if (galleryLocalFileExists(item)) {
        QFile file(trimmedLocalPath(item));
        // A file that cannot be opened leaves the picture null, which ends as the broken state
        // below.
        if (file.open(QIODevice::ReadOnly))
            picture = decodeAttachmentImage(file.readAll(), kGalleryDecodeWidth);
    } else if (m_fetched.contains(item.url)) {
        picture = m_fetched.value(item.url);
    } else {
        m_pageState = PageState::loading;
        m_picture = {};
        update();
        const auto fetch = m_services.fetchUrl;
        try {
            if (fetch) {
                const QByteArray bytes = co_await fetch(item.url, item.headers);
                picture = decodeAttachmentImage(bytes, kGalleryDecodeWidth);
            }
        } catch (const std::exception &error) {
            qWarning().noquote() << "[image-preview] image failed:" << errorTextForm(error);
        }
        // Checked before any member is touched, since the screen may have been destroyed during
        // the download.
        if (!alive)
            co_return;
        // Stored even if the user has left the page, so coming back needs no download. Failures
        // are not stored, so a revisit tries again.
        if (!picture.isNull())
            m_fetched.insert(item.url, picture);
    }
    // If page A started as generation 4 and page B as 5, A's late result stops here and does not
    // replace B's picture.
    if (generation != m_pageGeneration)
        co_return;
    m_picture = picture;
    m_pageState = picture.isNull() ? PageState::broken : PageState::shown;
    update();
    Q_EMIT pageShown();
}

QCoro::Task<void> ImagePreviewScreen::copyShownImage()
{
    const LifetimeToken alive = m_lifetime.token();
    if (!m_bytes)
        prepareBytesFuture();
    // A copy of the completer ties this wait to the page shown when the copy was asked for; a page
    // turn meanwhile replaces m_bytes but not this one.
    const Completer<QByteArray> bytes = *m_bytes;
    const auto copy = m_services.copyImage;
    try {
        const QByteArray image = co_await bytes;
        if (!copy)
            throw StateError(QStringLiteral("no clipboard"));
        copy(image);
    } catch (const std::exception &error) {
        // Only the messages need the screen. The clipboard function was copied before the wait, so
        // the copy itself goes ahead without it.
        if (alive)
            showMessage(m_l10n.tr(QStringLiteral("复制图片失败: {error}"), {{QStringLiteral("error"), errorTextForm(error)}}));
        co_return;
    }
    if (alive)
        showMessage(m_l10n.tr(QStringLiteral("已复制图片")));
}

void ImagePreviewScreen::showContextMenu(std::optional<QPoint> position)
{
    // A popup, not a nested loop: the copy starts once the menu's own event
    // has returned.
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("image_preview_menu"));
    // The menu is a child of the screen, so without this each opened menu would stay in memory
    // until the screen goes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copy = menu->addAction(m_l10n.tr(QStringLiteral("复制图片")));
    copy->setObjectName(QStringLiteral("image_preview_copy"));
    QPointer<ImagePreviewScreen> self(this);
    connect(copy, &QAction::triggered, this, [self] {
        QMetaObject::invokeMethod(
            self,
            [self] {
                if (self)
                    (void)self->copyShownImage();
            },
            Qt::QueuedConnection);
    });
    menu->popup(mapToGlobal(position.value_or(rect().center())));
}

void ImagePreviewScreen::showMessage(const QString &text)
{
    m_toast->setText(text);
    // The size must be settled before the move, which centres by the label's width: 200 wide in
    // 800 gives x = 300.
    m_toast->adjustSize();
    m_toast->move((width() - m_toast->width()) / 2, height() - m_toast->height() - 32);
    m_toast->show();
    m_toast->raise();
    m_toastTimer = m_clock.singleShot(kGalleryToastTime, [this] { m_toast->hide(); });
}

void ImagePreviewScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_titleBar->setGeometry(0, 0, width(), kGalleryTitleHeight);
    // In an 800 x 600 page the arrows sit at y = 276, the left one at x = 16 and the right one at
    // x = 736.
    const int middle = (height() - kGalleryArrowSize) / 2;
    m_previous->move(kGalleryArrowInset, middle);
    m_next->move(width() - kGalleryArrowInset - kGalleryArrowSize, middle);
    m_titleBar->raise();
    m_previous->raise();
    m_next->raise();
}

void ImagePreviewScreen::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPointF centre = QRectF(rect()).center();
    switch (m_pageState) {
    case PageState::shown: {
        // Fits the whole picture into the page first, then applies the zoom: 4000 x 3000 in 800 x
        // 800 becomes 800 x 600, and 1600 x 1200 at zoom 2. Small pictures are enlarged to fit as
        // well.
        const QSizeF fitted = QSizeF(m_picture.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio) * m_zoom;
        const QRectF target(centre + m_pan - QPointF(fitted.width(), fitted.height()) / 2, fitted);
        painter.drawImage(target, m_picture);
        return;
    }
    case PageState::loading: {
        painter.setPen(QPen(kGalleryWhite, 3, Qt::SolidLine, Qt::RoundCap));
        const QRectF ring(centre - QPointF(kGalleryRingSize, kGalleryRingSize) / 2,
                          QSizeF(kGalleryRingSize, kGalleryRingSize));
        // Qt counts arc angles in sixteenths of a degree, and negative spans run clockwise: three
        // quarters of a ring, starting at the top.
        painter.drawArc(ring, 90 * 16, -270 * 16);
        return;
    }
    case PageState::broken: {
        const QPixmap icon = toviraGlyphPixmap(QStringLiteral("image-off"), kGalleryBrokenIcon, kGalleryIconGrey,
                                               devicePixelRatioF());
        painter.drawPixmap(QRectF(centre - QPointF(kGalleryBrokenIcon, kGalleryBrokenIcon) / 2,
                                  QSizeF(kGalleryBrokenIcon, kGalleryBrokenIcon))
                               .toRect(),
                           icon);
        return;
    }
    }
}

void ImagePreviewScreen::wheelEvent(QWheelEvent *event)
{
    // Qt reports 120 for one notch of a common wheel. As a power, two notches give 1.44 and one
    // notch back gives 1 / 1.2, so fractional steps also add up evenly.
    const qreal steps = event->angleDelta().y() / 120.0;
    if (steps != 0)
        zoomAt(std::pow(1.2, steps), event->position());
    event->accept();
}

void ImagePreviewScreen::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // A set m_dragFrom marks a drag in progress, and the release clears it.
    m_dragFrom = event->position();
    m_pressAt = event->position();
    m_dragStartPan = m_pan;
}

void ImagePreviewScreen::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragFrom || m_zoom == 1)
        return;
    // Worked out from the pan at the press, not added move by move, so the picture follows the
    // pointer without drift.
    m_pan = m_dragStartPan + (event->position() - *m_dragFrom);
    update();
}

void ImagePreviewScreen::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_dragFrom || event->button() != Qt::LeftButton)
        return;
    m_dragFrom.reset();
    // Unzoomed, a horizontal drag turns the page.
    const qreal dx = event->position().x() - m_pressAt.x();
    // A drag from x = 300 to 210 gives dx = -90 and shows the next page; one of 79 pixels does
    // nothing. While zoomed, the same drag has panned the picture instead.
    if (m_zoom == 1 && std::abs(dx) >= kGallerySwipe)
        goTo(dx < 0 ? m_index + 1 : m_index - 1);
}

void ImagePreviewScreen::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left:
        goTo(m_index - 1);
        return;
    case Qt::Key_Right:
        goTo(m_index + 1);
        return;
    case Qt::Key_Escape:
        Q_EMIT closeRequested();
        return;
    default:
        // The base class ignores keys it does not handle, which lets the parent widget receive
        // them.
        QWidget::keyPressEvent(event);
    }
}

void ImagePreviewScreen::contextMenuEvent(QContextMenuEvent *event)
{
    showContextMenu(event->pos());
}
