#include "screens/frame/tovira_main_window.h"

#include "platform/window_move_resize.h"
#include "theme/tovira_icons.h"

#include <QtGui/QMouseEvent>

#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QCloseEvent>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <utility>

ToviraMainWindow::ToviraMainWindow(MainWindowProfile profile, bool headless, QWidget *parent)
    : QWidget(parent)
    , m_profile(profile)
    , m_headless(headless)
{
    setObjectName(QStringLiteral("mainWindow"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (m_profile == MainWindowProfile::cloudMachine) {
        setWindowTitle(QStringLiteral("Tovira Cloud Runtime"));
        // A tool window has no taskbar entry.
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
        resize(1, 1);
        return;
    }
    setWindowTitle(QStringLiteral("Tovira"));
    // The taskbar and the window switcher show this icon; dialogs over the
    // window take it from here.
    setWindowIcon(toviraAppIcon());
    // The application draws its own title bar; the system keeps the window
    // buttons' behaviour through the window manager.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinMaxButtonsHint
                   | Qt::WindowCloseButtonHint);
    setMinimumSize(0, kMinimumHeight);
    resize(kDesktopWidth, kDesktopHeight);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        fitWithin(screen->availableGeometry());
    setAcceptDrops(true);
}

ToviraMainWindow::~ToviraMainWindow() = default;

void ToviraMainWindow::fitWithin(const QRect &available)
{
    if (available.isEmpty())
        return;
    // A screen lower than the usual minimum (a small or scaled one) lowers
    // it: maximised, the window must still fit.
    setMinimumHeight(std::min(kMinimumHeight, available.height()));
    QRect frame(QPoint(0, 0), size().boundedTo(available.size()));
    frame.moveCenter(available.center());
    // Title bar first: whatever is left over stays inside the area.
    frame.moveTopLeft(QPoint(std::max(frame.left(), available.left()), std::max(frame.top(), available.top())));
    setGeometry(frame);
}

void ToviraMainWindow::setContent(QWidget *content)
{
    if (m_content == content)
        return;
    delete m_content;
    m_content = content;
    if (m_content)
        layout()->addWidget(m_content);
}

void ToviraMainWindow::showAndFocus()
{
    if (m_profile == MainWindowProfile::cloudMachine || m_headless)
        return;
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void ToviraMainWindow::allowClose()
{
    m_closeAllowed = true;
}

void ToviraMainWindow::closeEvent(QCloseEvent *event)
{
    if (m_closeAllowed || m_profile == MainWindowProfile::cloudMachine) {
        event->accept();
        return;
    }
    event->ignore();
    Q_EMIT closeRequested();
}

void ToviraMainWindow::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The content covers the whole window, so this widget itself may never
    // paint: the first exposure of the native window is the first frame
    // (the widgets paint while it is handled).
    if (QWindow *native = windowHandle(); native && !m_watchingExposure) {
        m_watchingExposure = true;
        native->installEventFilter(this);
        // On another screen the minimum height follows that screen's room.
        if (m_profile == MainWindowProfile::desktop) {
            connect(native, &QWindow::screenChanged, this, [this](QScreen *screen) {
                if (screen)
                    setMinimumHeight(std::min(kMinimumHeight, screen->availableGeometry().height()));
            });
        }
    }
    // A windowless run stays windowless, whoever asked to show it.
    if (m_headless || m_profile == MainWindowProfile::cloudMachine)
        QTimer::singleShot(0, this, &QWidget::hide);
}

void ToviraMainWindow::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    noteFirstFrame();
}

Qt::Edges ToviraMainWindow::resizeEdgesAt(QPointF position, QSize size, bool overScrollBar)
{
    Qt::Edges edges;
    // A scroll bar along the border keeps its thumb and track: the edge
    // there is the scroll bar's.
    if (overScrollBar)
        return edges;
    if (position.x() < kResizeEdge)
        edges |= Qt::LeftEdge;
    if (position.x() >= size.width() - kResizeEdge)
        edges |= Qt::RightEdge;
    if (position.y() < kResizeEdge)
        edges |= Qt::TopEdge;
    if (position.y() >= size.height() - kResizeEdge)
        edges |= Qt::BottomEdge;
    return edges;
}

bool ToviraMainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed())
        noteFirstFrame();
    if (watched != windowHandle() || m_profile != MainWindowProfile::desktop)
        return QWidget::eventFilter(watched, event);
    // A resize handed to the window system whose release still reaches the
    // window came before the system took the pointer: it ends here, or the
    // edge would follow the pointer until the next click.
    if (event->type() == QEvent::MouseButtonRelease && std::exchange(m_systemResizing, false))
        cancelSystemMoveResize(windowHandle());
    // Without a system frame the window's own edges resize it, through the
    // window system so that snapping and limits behave as usual.
    const bool mouse = event->type() == QEvent::MouseMove || event->type() == QEvent::MouseButtonPress;
    if (mouse && !isMaximized() && !isFullScreen()) {
        const auto *pointer = static_cast<QMouseEvent *>(event);
        const Qt::Edges edges = resizeEdgesAt(pointer->position(), size(), onScrollBar(pointer->position().toPoint()));
        if (event->type() == QEvent::MouseButtonPress && pointer->button() == Qt::LeftButton && edges) {
            m_systemResizing = windowHandle()->startSystemResize(edges);
            return m_systemResizing;
        }
        if (event->type() == QEvent::MouseMove && pointer->buttons() == Qt::NoButton) {
            const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
            const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
            if (horizontal && vertical) {
                const bool falling = edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge);
                setCursor(falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor);
            } else if (horizontal) {
                setCursor(Qt::SizeHorCursor);
            } else if (vertical) {
                setCursor(Qt::SizeVerCursor);
            } else {
                unsetCursor();
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool ToviraMainWindow::onScrollBar(QPoint position) const
{
    for (const QWidget *under = childAt(position); under && under != this; under = under->parentWidget()) {
        if (qobject_cast<const QScrollBar *>(under))
            return true;
    }
    return false;
}

void ToviraMainWindow::noteFirstFrame()
{
    if (m_firstFramePainted)
        return;
    m_firstFramePainted = true;
    // After the frame has been handed to the system, not inside its paint.
    QTimer::singleShot(0, this, &ToviraMainWindow::firstFramePainted);
}

FileDrop ToviraMainWindow::fileDropFrom(const QList<QUrl> &urls, QPointF position, qreal devicePixelRatio)
{
    FileDrop drop;
    for (const QUrl &url : urls) {
        if (url.isLocalFile())
            drop.paths << url.toLocalFile();
    }
    drop.x = position.x() * devicePixelRatio;
    drop.y = position.y() * devicePixelRatio;
    return drop;
}

void ToviraMainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ToviraMainWindow::dropEvent(QDropEvent *event)
{
    const FileDrop drop = fileDropFrom(event->mimeData()->urls(), event->position(), devicePixelRatioF());
    event->acceptProposedAction();
    Q_EMIT filesDropped(drop);
}
