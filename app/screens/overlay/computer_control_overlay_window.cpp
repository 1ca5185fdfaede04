/*
 * Shows a small frameless bar on top of other windows with the state of a computer control run and
 * up to two buttons. The channel's "update" and "hide" calls come in through handleMethodCall; an
 * update stores the run id and status, and from these follow the button rectangles, the texts and
 * the action a click sends. Clicks and the stop hot key go back over the same channel through
 * sendAction. Button rectangles and drawing are in device pixels, while Qt's window geometry and
 * mouse positions are logical, so each crossing between them applies the pixel ratio.
 */
#include "screens/overlay/computer_control_overlay_window.h"

#include "l10n/tovira_localizations_context.h"
#include "platform/overlay_window_platform.h"
#include "theme/tovira_overlay_theme.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QScreen>

namespace {

// Adds the width instead of using QRect::right(), which is one less: with left 10 and width 20, x
// = 29.5 is inside and x = 30 is not.
bool overlayContains(const QRect &rect, const QPointF &point)
{
    // Right and bottom are exclusive; an empty rectangle holds no point.
    return !rect.isEmpty() && point.x() >= rect.left() && point.x() < rect.left() + rect.width()
        && point.y() >= rect.top() && point.y() < rect.top() + rect.height();
}

// A missing key or a value of another type gives an empty string; the number 5 is not turned into
// "5".
QString overlayText(const QVariantMap &arguments, const QString &key)
{
    const QVariant value = arguments.value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

} // namespace

ComputerControlOverlayWindow::ComputerControlOverlayWindow(ComputerControlOverlayChannel &channel,
                                                           const ToviraLocalizationsContext &l10n,
                                                           std::unique_ptr<OverlayWindowPlatform> platform,
                                                           QWidget *parent)
    : QWidget(parent,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
    , m_channel(channel)
    , m_l10n(l10n)
    , m_platform(std::move(platform))
{
    setObjectName(QStringLiteral("computerControlOverlay"));
    setWindowTitle(QStringLiteral("Tovira"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    // The handler captures this, so the destructor has to take it off the channel.
    m_channel.setRunnerHandler([this](const QString &method, const QVariant &arguments) {
        return handleMethodCall(method, arguments);
    });
}

ComputerControlOverlayWindow::~ComputerControlOverlayWindow()
{
    // The channel goes first, so nothing is sent while the bar is torn down.
    m_channel.setRunnerHandler({});
    // Released only if the grab succeeded; otherwise the keys were not this window's to give back.
    if (m_hotKeyGrabbed)
        m_platform->releaseStopHotKey();
}

ComputerControlOverlayChannel::Answer ComputerControlOverlayWindow::handleMethodCall(const QString &method,
                                                                                     const QVariant &arguments)
{
    if (method == u"update") {
        applyUpdate(arguments);
        return ComputerControlOverlayChannel::Answer::success;
    }
    if (method == u"hide") {
        hideBar();
        return ComputerControlOverlayChannel::Answer::success;
    }
    return ComputerControlOverlayChannel::Answer::notImplemented;
}

void ComputerControlOverlayWindow::hideBar()
{
    // With the run id gone, sendAction drops whatever the still grabbed hot key asks for. A later
    // update sets both values again.
    m_runId.clear();
    m_status.clear();
    // Before the first valid update the bar has not been shown, so there is nothing to hide.
    if (m_created)
        hide();
}

void ComputerControlOverlayWindow::applyUpdate(const QVariant &arguments)
{
    // Arguments that are not a map leave the bar as it was, whereas a map without a usable run id
    // or status hides it. The caller is answered with success in both cases.
    if (arguments.typeId() != QMetaType::QVariantMap)
        return;
    const QVariantMap map = arguments.toMap();
    m_runId = overlayText(map, QStringLiteral("run_id"));
    m_status = overlayText(map, QStringLiteral("status"));
    if (m_runId.isEmpty() || m_status.isEmpty()) {
        hideBar();
        return;
    }
    if (!m_created) {
        m_created = true;
        // Held for the bar's life: a hidden bar has no run id and sends
        // nothing. Another program holding the keys leaves the buttons.
        m_hotKeyGrabbed = m_platform->grabStopHotKey([this] { sendAction(QStringLiteral("stop")); });
    }
    // An empty rectangle means the button is absent, for painting, clicks and the input region
    // alike. Both are reset first, so none survives from the previous status: "controlling" gives
    // two buttons, "awaiting_confirmation" only stop, and "stopping" neither.
    m_takeOverRect = QRect();
    m_stopRect = QRect();
    if (m_status == u"controlling" || m_status == u"user_takeover")
        m_takeOverRect = tovira_overlay_theme::kTakeOverButton;
    if (m_status != u"stopping")
        m_stopRect = tovira_overlay_theme::kStopButton;
    place();
    show();
    std::vector<OverlayRect> buttons;
    for (const QRect &rect : {m_takeOverRect, m_stopRect})
        if (!rect.isEmpty())
            buttons.push_back(OverlayRect{rect.x(), rect.y(), rect.width(), rect.height()});
    // The region is set again on each showing update because the buttons change with the status.
    m_platform->setInputRegion(std::uintptr_t(winId()), buttons);
    update();
}

// Centres the bar in the work area, both in device pixels: a 400 wide bar in a 1920 wide area
// starting at 0 gets x = (1920 - 400) / 2 = 760. A bar as wide as the area or wider starts at its
// left edge, so its beginning stays visible.
QPoint ComputerControlOverlayWindow::placementIn(const QRect &workArea)
{
    const int spare = workArea.width() - tovira_overlay_theme::kBarSize.width();
    const int x = spare > 0 ? workArea.left() + spare / 2 : workArea.left();
    return QPoint(x, workArea.top() + tovira_overlay_theme::kTopGap);
}

void ComputerControlOverlayWindow::place()
{
    // Every showing update moves the bar to the screen where the user works.
    QScreen *screen = nullptr;
    if (const std::optional<OverlayPoint> centre = m_platform->activeWindowCentre())
        screen = QGuiApplication::screenAt(QPoint(centre->x, centre->y));
    // Reached when no active window is known or its centre lies on no screen.
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const qreal ratio = screen ? screen->devicePixelRatio() : 1.0;
    const QRect logicalArea = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    // The bar's constants are device pixels, so the area is scaled up for placementIn and the
    // result scaled down for Qt. At ratio 2, a 960 wide logical area counts as 1920, and the bar
    // takes half its constant size in logical units.
    const QRect deviceArea(logicalArea.topLeft() * ratio, logicalArea.size() * ratio);
    const QPoint devicePosition = placementIn(deviceArea);
    setFixedSize((QSizeF(tovira_overlay_theme::kBarSize) / ratio).toSize());
    move((QPointF(devicePosition) / ratio).toPoint());
}

QString ComputerControlOverlayWindow::statusText() const
{
    if (m_status == u"starting")
        return m_l10n.tr(QStringLiteral("正在准备电脑控制..."));
    if (m_status == u"awaiting_confirmation")
        return m_l10n.tr(QStringLiteral("等待你在会话中确认..."));
    if (m_status == u"user_takeover")
        return m_l10n.tr(QStringLiteral("控制权在你手中"));
    if (m_status == u"stopping")
        return m_l10n.tr(QStringLiteral("正在停止..."));
    // "controlling" ends here, as does a status not listed above.
    return m_l10n.tr(QStringLiteral("AI 正在操控电脑..."));
}

QString ComputerControlOverlayWindow::takeOverLabel() const
{
    return m_status == u"user_takeover" ? m_l10n.tr(QStringLiteral("交给 AI")) : m_l10n.tr(QStringLiteral("接管"));
}

void ComputerControlOverlayWindow::sendAction(const QString &action)
{
    // The hot key can fire while the bar is hidden; without a run id there is no run to address.
    if (m_runId.isEmpty())
        return;
    const QVariantMap arguments{{QStringLiteral("run_id"), m_runId}, {QStringLiteral("action"), action}};
    m_channel.invokeOnApplication(QStringLiteral("action"), arguments);
}

void ComputerControlOverlayWindow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // The position is logical and the rectangles are not: at ratio 1.5, x = 100 is compared as
    // 150.
    const QPointF point = event->position() * devicePixelRatioF();
    // One button works both ways, on the same status test as takeOverLabel, so the label and the
    // action sent agree.
    if (overlayContains(m_takeOverRect, point))
        sendAction(m_status == u"user_takeover" ? QStringLiteral("resume") : QStringLiteral("takeover"));
    else if (overlayContains(m_stopRect, point))
        sendAction(QStringLiteral("stop"));
}

void ComputerControlOverlayWindow::paintEvent(QPaintEvent *)
{
    namespace look = tovira_overlay_theme;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Drawn in device pixels, as the bar's geometry is given.
    painter.scale(1.0 / devicePixelRatioF(), 1.0 / devicePixelRatioF());
    painter.setPen(Qt::NoPen);
    painter.setBrush(look::barFill());
    painter.drawRoundedRect(QRect(QPoint(0, 0), look::kBarSize), look::kBarCornerRadius, look::kBarCornerRadius);
    painter.setBrush(look::statusDot());
    painter.drawEllipse(look::kStatusDot);

    QFont font;
    // The default family stays as second choice for systems without the theme's font.
    font.setFamilies({QString::fromLatin1(look::kFontFamily), font.family()});
    font.setPixelSize(look::kFontPixelSize);
    font.setWeight(QFont::Weight(look::kFontWeight));
    painter.setFont(font);
    painter.setPen(look::text());
    // Measured after setFont, since the metrics are those of the painter's current font. A text
    // too wide for its area ends in an ellipsis.
    const QString status = painter.fontMetrics().elidedText(statusText(), Qt::ElideRight,
                                                            look::kStatusTextArea.width());
    painter.drawText(look::kStatusTextArea, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, status);

    // The fill is drawn without a pen to avoid an outline; the pen is then set for the label.
    if (!m_takeOverRect.isEmpty()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(look::takeOverFill());
        painter.drawRoundedRect(m_takeOverRect, look::kButtonCornerRadius, look::kButtonCornerRadius);
        painter.setPen(look::text());
        painter.drawText(m_takeOverRect, Qt::AlignCenter | Qt::TextSingleLine, takeOverLabel());
    }
    if (!m_stopRect.isEmpty()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(look::stopFill());
        painter.drawRoundedRect(m_stopRect, look::kButtonCornerRadius, look::kButtonCornerRadius);
        painter.setPen(look::stopText());
        painter.drawText(m_stopRect, Qt::AlignCenter | Qt::TextSingleLine, m_l10n.tr(QStringLiteral("停止")));
    }
}
