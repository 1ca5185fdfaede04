/*
 * Draws the window's own top bar with app icon, session title and binding, a status chip for
 * computer control, action buttons and the minimise, maximise and close controls. The owner passes
 * a complete set of inputs; the bar stores it and one refresh derives texts, visibility and button
 * states from it, and the same refresh runs after a resize or a locale change. Clicks on the
 * action and chip buttons leave as signals, while the window controls act directly on the
 * top-level window. Presses, moves and releases that reach the bar feed a move helper, and a left
 * double click toggles maximise. The maximise button follows the real window state through an
 * event filter, so it also reflects changes made elsewhere.
 */
#include "screens/shell/desktop_title_bar.h"

#include "widgets/elided_label.h"

#include "l10n/tovira_localizations_context.h"
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtCore/QEvent>
#include <QtCore/QVariantAnimation>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWindow>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>

namespace {

constexpr int kTopBarActionSize = 36;
constexpr int kTopBarIconSize = 18;
// With a 16 pixel icon this leaves 15 pixels on either side: (46 - 16) / 2.
constexpr int kCaptionWidth = 46;
constexpr int kCaptionIconSize = 16;
constexpr int kAppIconSize = 28;
// The two width limits are inclusive and independent: at 500 pixels the file panel button shows
// but the session title does not; at 600 both can.
constexpr int kTitleFromWidth = 600;
constexpr int kFilePanelButtonFromWidth = 480;
constexpr int kChipMaxWidth = 430;
// The chip's style sheet has a fixed corner radius of 17px, half of this height; change the two
// together to keep the ends round.
constexpr int kChipHeight = 34;
constexpr int kPulseSize = 8;

// The single place where these widgets pick their theme. Paint handlers read it on each paint, but
// fonts, sizes and style sheets set in constructors keep the values they were built with.
const ToviraDesktopTheme &titleBarTheme()
{
    return ToviraDesktopTheme::light();
}

} // namespace

// --- TopBarAction ---

TopBarAction::TopBarAction(const QString &glyph, bool mirrored, QWidget *parent)
    : QPushButton(parent)
    , m_glyph(glyph)
    , m_mirrored(mirrored)
{
    setFixedSize(kTopBarActionSize, kTopBarActionSize);
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
}

// Refresh calls this on each pass, resizes included, so an unchanged value returns before asking
// for a repaint.
void TopBarAction::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    update();
}

void TopBarAction::paintEvent(QPaintEvent *)
{
    const ToviraDesktopTheme &theme = titleBarTheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.38);
    // Active wins over hover and also shows on a disabled button, faded with the rest because the
    // opacity was set before; hover counts only while the button is enabled.
    if (m_active || (underMouse() && isEnabled())) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_active ? theme.shell.activeAction : theme.shell.captionHover);
        painter.drawRoundedRect(rect().adjusted(2, 2, -2, -2), 8, 8);
    }
    // Rendered for the screen's pixel ratio, while the centring below works in logical pixels: (36
    // - 18) / 2 gives an offset of 9.
    QPixmap icon = toviraGlyphPixmap(m_glyph, kTopBarIconSize, theme.colors.onSurface, devicePixelRatioF());
    // Flipped left to right, which lets the sidebar and file panel buttons share one glyph.
    if (m_mirrored)
        icon = icon.transformed(QTransform().scale(-1, 1));
    const QPoint at((width() - kTopBarIconSize) / 2, (height() - kTopBarIconSize) / 2);
    painter.drawPixmap(at, icon);
}

// --- DesktopControlPulse ---

DesktopControlPulse::DesktopControlPulse(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("desktop_control_pulse"));
    setFixedSize(kPulseSize, kPulseSize);
}

void DesktopControlPulse::showEvent(QShowEvent *event)
{
    // The animation runs only while the dot is shown. Hiding the chip hides this child too, which
    // stops the timer-driven repaints.
    QWidget::showEvent(event);
    // Made when first drawn, gone with the dot.
    if (!m_animation) {
        m_animation = new QVariantAnimation(this);
        // Start and end are equal so the endless loop has no jump. The opacity peaks at 1.0 after
        // 1200 ms; with the default linear easing it is 0.675 at 600 ms.
        m_animation->setStartValue(0.35);
        m_animation->setKeyValueAt(0.5, 1.0);
        m_animation->setEndValue(0.35);
        m_animation->setDuration(2400);
        m_animation->setLoopCount(-1);
        connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
            m_opacity = value.toReal();
            update();
        });
    }
    m_animation->start();
}

void DesktopControlPulse::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Null when a hide arrives before the first show.
    if (m_animation)
        m_animation->stop();
}

void DesktopControlPulse::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_opacity);
    painter.setPen(Qt::NoPen);
    painter.setBrush(titleBarTheme().shell.controlPulse);
    painter.drawEllipse(rect());
}

// --- CaptionButton ---

CaptionButton::CaptionButton(const QString &glyph, bool closeStyle, QWidget *parent)
    : QPushButton(parent)
    , m_glyph(glyph)
    , m_closeStyle(closeStyle)
{
    // As tall as the bar, so the hover fill reaches from its top to its bottom edge.
    setFixedSize(kCaptionWidth, titleBarTheme().shell.titleBarHeight);
    setFlat(true);
    // Makes Qt repaint on pointer enter and leave, which the hover fill in the paint handler
    // depends on.
    setAttribute(Qt::WA_Hover);
    // For the pointer only: focus left on a window button would let Space
    // minimise or close the window by accident.
    setFocusPolicy(Qt::NoFocus);
}

void CaptionButton::setGlyph(const QString &glyph)
{
    m_glyph = glyph;
    update();
}

void CaptionButton::paintEvent(QPaintEvent *)
{
    const ToviraDesktopTheme &theme = titleBarTheme();
    QPainter painter(this);
    const bool hovered = underMouse();
    QColor iconColour = theme.colors.onSurface;
    if (hovered) {
        painter.fillRect(rect(), m_closeStyle ? theme.shell.closeHover : theme.shell.captionHover);
        // The close button's fill has its own icon colour; the other buttons keep theirs under
        // hover.
        if (m_closeStyle)
            iconColour = theme.shell.closeHoverIcon;
    }
    const QPixmap icon = toviraGlyphPixmap(m_glyph, kCaptionIconSize, iconColour, devicePixelRatioF());
    painter.drawPixmap((width() - kCaptionIconSize) / 2, (height() - kCaptionIconSize) / 2, icon);
}

// --- WindowControls ---

WindowControls::WindowControls(ToviraLocalizationsContext &l10n, QWidget *parent)
    : QWidget(parent)
    , m_l10n(l10n)
{
    setObjectName(QStringLiteral("window_controls"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_minimize = new CaptionButton(QStringLiteral("minus"), false, this);
    m_minimize->setObjectName(QStringLiteral("window_minimize"));
    m_maximize = new CaptionButton(QStringLiteral("square"), false, this);
    m_maximize->setObjectName(QStringLiteral("window_maximize"));
    m_close = new CaptionButton(QStringLiteral("x"), true, this);
    m_close->setObjectName(QStringLiteral("window_close"));
    layout->addWidget(m_minimize);
    layout->addWidget(m_maximize);
    layout->addWidget(m_close);
    // The window is looked up at click time, not captured here, since the parent chain may still
    // change after construction.
    connect(m_minimize, &QPushButton::clicked, this, [this] { window()->showMinimized(); });
    connect(m_maximize, &QPushButton::clicked, this, &WindowControls::toggleMaximize);
    // The window intercepts its close and asks the application root.
    connect(m_close, &QPushButton::clicked, this, [this] { window()->close(); });
    connect(&m_l10n, &ToviraLocalizationsContext::localeChanged, this, &WindowControls::retext);
    retext();
}

void WindowControls::showEvent(QShowEvent *event)
{
    // The top-level window is settled only once this widget is shown, so the filter is attached
    // here. If the bar has moved to another window since, the old filter is removed first, and the
    // state is read again because changes made before went unseen.
    QWidget::showEvent(event);
    QWidget *top = window();
    if (top != m_watched) {
        if (m_watched)
            m_watched->removeEventFilter(this);
        m_watched = top;
        m_watched->installEventFilter(this);
    }
    syncMaximized();
}

bool WindowControls::eventFilter(QObject *watched, QEvent *event)
{
    // Catches maximising and restoring done by the system as well as by the button. The event is
    // only observed and passes on to the window.
    if (watched == m_watched && event->type() == QEvent::WindowStateChange)
        syncMaximized();
    return QWidget::eventFilter(watched, event);
}

void WindowControls::syncMaximized()
{
    const bool maximized = window()->isMaximized();
    // An empty tooltip means the button was never labelled, so matching states alone do not skip
    // the labelling.
    if (maximized == m_maximized && !m_maximize->toolTip().isEmpty())
        return;
    // Stored before the relabelling, which picks tooltip and glyph from this field.
    m_maximized = maximized;
    retext();
}

void WindowControls::toggleMaximize()
{
    if (m_maximized)
        window()->showNormal();
    else
        window()->showMaximized();
    // Updates the button at once; if the event filter has already done so, this returns early.
    syncMaximized();
}

void WindowControls::retext()
{
    m_minimize->setToolTip(m_l10n.tr(QStringLiteral("最小化")));
    m_maximize->setToolTip(m_maximized ? m_l10n.tr(QStringLiteral("还原")) : m_l10n.tr(QStringLiteral("最大化")));
    m_maximize->setGlyph(m_maximized ? QStringLiteral("copy") : QStringLiteral("square"));
    m_close->setToolTip(m_l10n.tr(QStringLiteral("关闭")));
}

// --- DesktopTitleBar ---

bool DesktopTitleBar::chipShown(const QString &status)
{
    // Any status outside this list, the empty string included, hides the chip.
    static const QStringList active{QStringLiteral("starting"), QStringLiteral("controlling"),
                                    QStringLiteral("awaiting_confirmation"), QStringLiteral("user_takeover"),
                                    QStringLiteral("stopping")};
    return active.contains(status);
}

// Returns the untranslated source text, which the caller passes through the localisation context.
QString DesktopTitleBar::chipText(const QString &status)
{
    if (!chipShown(status))
        return {};
    if (status == QLatin1String("starting"))
        return QStringLiteral("正在准备电脑控制…");
    if (status == QLatin1String("user_takeover"))
        return QStringLiteral("控制权在你手中");
    if (status == QLatin1String("stopping"))
        return QStringLiteral("正在停止…");
    // Reached only for "controlling" and "awaiting_confirmation", since the guard above has turned
    // away unlisted statuses.
    return QStringLiteral("AI 正在操控电脑…");
}

DesktopTitleBar::DesktopTitleBar(ToviraLocalizationsContext &l10n, QWidget *parent)
    : QWidget(parent)
    , m_l10n(l10n)
{
    const ToviraDesktopTheme &theme = titleBarTheme();
    setObjectName(QStringLiteral("desktop_title_bar"));
    setFixedHeight(theme.shell.titleBarHeight);
    auto *layout = new QHBoxLayout(this);
    // No right margin, so the window controls sit flush with the window's edge.
    layout->setContentsMargins(12, 0, 0, 0);
    layout->setSpacing(6);

    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("title_bar_app_icon"));
    icon->setPixmap(toviraAppIconPixmap(kAppIconSize, devicePixelRatioF()));
    icon->setFixedSize(kAppIconSize, kAppIconSize);
    layout->addWidget(icon);

    // The drag region: the labels let the bar's own mouse handling through.
    m_appName = new QLabel(QStringLiteral("Tovira"), this);
    m_appName->setFont(theme.font(theme.text.titleMedium));
    m_title = new ElidedLabel(this);
    m_title->setObjectName(QStringLiteral("title_bar_session_title"));
    // Plain text keeps markup in a session title from being rendered as rich text.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setMinimumWidth(1);
    // Ignoring the size hint, with a minimum width of 1, keeps a long title from widening the
    // window; it is shortened instead.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_binding = new ElidedLabel(this);
    m_binding->setObjectName(QStringLiteral("title_bar_session_binding"));
    m_binding->setTextFormat(Qt::PlainText);
    m_binding->setFont(theme.font(theme.text.bodySmall));
    m_binding->setStyleSheet(QStringLiteral("color: %1;").arg(theme.mutedText.name()));
    m_binding->setMinimumWidth(1);
    m_binding->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    for (QLabel *label : std::initializer_list<QLabel *>{m_appName, m_title, m_binding})
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_appName);
    // Title and binding share the spare width 2 to 1. When both are hidden, the zero stretch after
    // them takes the space and keeps the buttons on the right.
    layout->addWidget(m_title, 2);
    layout->addWidget(m_binding, 1);
    layout->addStretch(0);

    m_chip = new QWidget(this);
    m_chip->setObjectName(QStringLiteral("desktop_computer_control_chip"));
    m_chip->setMaximumWidth(kChipMaxWidth);
    m_chip->setFixedHeight(kChipHeight);
    m_chip->setAttribute(Qt::WA_StyledBackground);
    // The selector names the chip so that the background and radius do not spread to the label and
    // buttons inside it.
    m_chip->setStyleSheet(QStringLiteral("#desktop_computer_control_chip { background: %1; border-radius: 17px; }")
                              .arg(theme.shell.controlChip.name()));
    m_chipLayout = new QHBoxLayout(m_chip);
    m_chipLayout->setContentsMargins(12, 0, 6, 0);
    m_chipLayout->addWidget(new DesktopControlPulse(m_chip));
    m_chipText = new QLabel(m_chip);
    m_chipText->setObjectName(QStringLiteral("computer_control_status_text"));
    m_chipText->setStyleSheet(QStringLiteral("color: %1;").arg(theme.shell.controlChipText.name()));
    m_chipLayout->addWidget(m_chipText, 1);
    m_chip->hide();
    layout->addWidget(m_chip);

    m_settings = new TopBarAction(QStringLiteral("settings"), false, this);
    m_settings->setObjectName(QStringLiteral("openSettingsButton"));
    m_sidebar = new TopBarAction(QStringLiteral("panel-left"), true, this);
    m_sidebar->setObjectName(QStringLiteral("title_bar_toggle_sidebar"));
    m_filePanel = new TopBarAction(QStringLiteral("panel-left"), false, this);
    m_filePanel->setObjectName(QStringLiteral("title_bar_toggle_file_panel"));
    layout->addWidget(m_settings);
    layout->addWidget(m_sidebar);
    layout->addWidget(m_filePanel);
    m_windowControls = new WindowControls(l10n, this);
    layout->addWidget(m_windowControls);

    connect(m_settings, &QPushButton::clicked, this, &DesktopTitleBar::openSettings);
    connect(m_sidebar, &QPushButton::clicked, this, &DesktopTitleBar::toggleSidebar);
    connect(m_filePanel, &QPushButton::clicked, this, &DesktopTitleBar::toggleFilePanel);
    connect(&m_l10n, &ToviraLocalizationsContext::localeChanged, this, &DesktopTitleBar::refresh);
    // Last, because it touches the labels, chip and buttons created above.
    refresh();
}

void DesktopTitleBar::setInputs(const Inputs &inputs)
{
    m_inputs = inputs;
    refresh();
}

void DesktopTitleBar::refresh()
{
    const bool wide = width() >= kTitleFromWidth;
    const bool withSession = m_inputs.session.has_value() && wide;
    m_title->setVisible(withSession);
    // The session is read only after withSession has confirmed it exists; the short circuit guards
    // the empty optional. A blank binding label hides the binding even when a title shows.
    m_binding->setVisible(withSession && !m_inputs.session->bindingLabel().trimmed().isEmpty());
    if (withSession) {
        // Titles supplied by the program are translated; others appear exactly as given.
        m_title->setFullText(PushSession::isProgramTitle(m_inputs.title) ? m_l10n.tr(m_inputs.title) : m_inputs.title);
        const QString kind = m_l10n.tr(m_inputs.session->bindingKind());
        const QString detail = m_inputs.session->bindingDetail();
        // The separator appears only with a detail, so a kind without one stands alone.
        m_binding->setFullText(detail.isEmpty() ? kind : kind + QStringLiteral(" · ") + detail);
    }
    rebuildChip();
    m_settings->setToolTip(m_l10n.tr(QStringLiteral("软件设置")));
    m_sidebar->setToolTip(m_inputs.sidebarVisible ? m_l10n.tr(QStringLiteral("收起会话栏"))
                                                  : m_l10n.tr(QStringLiteral("展开会话栏")));
    m_sidebar->setActive(m_inputs.sidebarVisible);
    m_filePanel->setVisible(width() >= kFilePanelButtonFromWidth);
    // Without a session the button stays in place but disabled, provided the bar is wide enough to
    // show it.
    m_filePanel->setEnabled(m_inputs.session.has_value());
    m_filePanel->setActive(m_inputs.filePanelVisible);
    m_filePanel->setToolTip(m_inputs.filePanelVisible ? m_l10n.tr(QStringLiteral("收起文件栏"))
                                                      : m_l10n.tr(QStringLiteral("展开文件栏")));
}

void DesktopTitleBar::rebuildChip()
{
    // No run gives an empty status, which counts as not shown.
    const QString status = m_inputs.computerControlRun ? m_inputs.computerControlRun->status : QString();
    const bool shown = m_inputs.hasComputerControlAction && chipShown(status);
    m_chip->setVisible(shown);
    // An unchanged status keeps the existing buttons, so a resize does not destroy one under the
    // pointer. The status is also kept while the chip is hidden, and the same buttons return if it
    // reappears with that status.
    if (!shown || status == m_chipStatus)
        return;
    m_chipStatus = status;
    m_chipText->setText(m_l10n.tr(chipText(status)));
    // The buttons follow the status: take over while controlling, hand
    // back while the user holds control, stop unless already stopping.
    for (QPushButton *old : m_chip->findChildren<QPushButton *>(Qt::FindDirectChildrenOnly))
        delete old;
    // The action string serves twice: as the suffix of the object name, as in
    // computer_control_takeover, and as the signal's argument. The click handler copies it because
    // it outlives this call.
    auto addButton = [this](const QString &text, const QString &action, bool danger) {
        auto *button = new QPushButton(m_l10n.tr(text), m_chip);
        button->setObjectName(QStringLiteral("computer_control_") + action);
        setToviraButtonKind(button, ToviraButtonKind::text);
        if (danger)
            button->setStyleSheet(
                QStringLiteral("color: %1;").arg(titleBarTheme().colors.error.name()));
        connect(button, &QPushButton::clicked, this, [this, action] { Q_EMIT computerControlAction(action); });
        m_chipLayout->addWidget(button);
    };
    if (status == QLatin1String("controlling"))
        addButton(QStringLiteral("接管"), QStringLiteral("takeover"), false);
    if (status == QLatin1String("user_takeover"))
        addButton(QStringLiteral("继续交给 AI"), QStringLiteral("resume"), false);
    // For "starting" and "awaiting_confirmation" this is the only button.
    if (status != QLatin1String("stopping"))
        addButton(QStringLiteral("停止"), QStringLiteral("stop"), true);
}

void DesktopTitleBar::resizeEvent(QResizeEvent *event)
{
    // Both width limits are checked in refresh, so crossing one takes effect during the resize.
    QWidget::resizeEvent(event);
    refresh();
}

void DesktopTitleBar::mousePressEvent(QMouseEvent *event)
{
    // The window system moves the window, so snapping and multi-screen
    // moves behave as with a system title bar.
    m_moveDrag.press(event);
    // Taken, so that the moves of the drag come here.
    event->accept();
}

void DesktopTitleBar::mouseMoveEvent(QMouseEvent *event)
{
    m_moveDrag.move(this, event);
    QWidget::mouseMoveEvent(event);
}

void DesktopTitleBar::mouseReleaseEvent(QMouseEvent *event)
{
    m_moveDrag.release(this);
    QWidget::mouseReleaseEvent(event);
}

void DesktopTitleBar::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_windowControls->toggleMaximize();
    // Qt's default handler forwards to mousePressEvent, so the move helper sees the second press
    // too.
    QWidget::mouseDoubleClickEvent(event);
}

void DesktopTitleBar::paintEvent(QPaintEvent *)
{
    const ToviraDesktopTheme &theme = titleBarTheme();
    QPainter painter(this);
    painter.fillRect(rect(), theme.shell.titleBarBackground);
    // The divider takes the bar's own last pixel row, drawn over the background, and adds no
    // height.
    painter.fillRect(QRect(0, height() - 1, width(), 1), theme.divider);
}
