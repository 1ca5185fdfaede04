/*
 * Supplies the building blocks of the settings pages: cards with divided rows, rows that can be
 * tapped, status and empty messages, an app bar and a spinner. Fonts and colours come from the
 * light theme, mostly through a few label helpers. Mouse and keyboard both end in
 * DesktopSettingsRow::tap(), which emits tapped(); the switch row turns that into
 * changeRequested(). The widgets decide no setting themselves: they show the values they were
 * given, report what the user asks for and leave the change to the page.
 */
#include "screens/settings/settings_rows.h"

#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"
#include "widgets/elided_label.h"
#include "widgets/tovira_switch.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace {

const ToviraDesktopTheme &settingsTheme()
{
    return ToviraDesktopTheme::light();
}

void colourSettingsLabel(QLabel *label, const QColor &colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

// Plain text shows markup characters as typed. The Ignored width policy together with a minimum of
// 0 lets the layout squeeze the label, so a long text can't push the page wider; the wrapping
// notes in SettingsSection put the policy back to Preferred.
QLabel *makeSettingsLabel(const QString &text, const ToviraTextStyle &style, const QColor &colour, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(settingsTheme().font(style));
    colourSettingsLabel(label, colour);
    label->setTextFormat(Qt::PlainText);
    label->setMinimumWidth(0);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}


// The one-line counterpart of makeSettingsLabel(): the label also keeps the whole text, which
// SettingsNavRow::wrapSubtitle() reads back through fullText().
ElidedLabel *makeElidedLabel(const QString &text, const ToviraTextStyle &style, const QColor &colour,
                                             QWidget *parent)
{
    auto *label = new ElidedLabel(parent);
    label->setFont(settingsTheme().font(style));
    colourSettingsLabel(label, colour);
    label->setTextFormat(Qt::PlainText);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    label->setMinimumWidth(0);
    label->setFullText(text);
    return label;
}

QLabel *makeChevron(QWidget *parent)
{
    auto *chevron = new QLabel(QStringLiteral("›"), parent);
    chevron->setObjectName(QStringLiteral("settingsRowChevron"));
    QFont font = settingsTheme().font(settingsTheme().text.titleMedium);
    chevron->setFont(font);
    colourSettingsLabel(chevron, settingsTheme().mutedText);
    return chevron;
}

} // namespace

bool usesDesktopSettingsLayout(int availableWidth)
{
    // The limit itself counts as desktop: 700 gives true, 699 false.
    return availableWidth >= 700;
}

QMargins settingsContentPadding(bool desktop)
{
    // In the order left, top, right, bottom: the desktop margins take 28 + 28 = 56 pixels of the
    // width, the narrow ones 32.
    return desktop ? QMargins(28, 20, 28, 28) : QMargins(16, 12, 16, 20);
}

SettingsSection::SettingsSection(const QString &title, const QString &description, QWidget *parent)
    : QWidget(parent)
{
    const ToviraDesktopTheme &theme = settingsTheme();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    if (!title.isEmpty()) {
        QLabel *heading = makeSettingsLabel(title, theme.text.labelLarge, theme.mutedText, this);
        heading->setObjectName(QStringLiteral("settingsSectionTitle"));
        layout->addWidget(heading);
    }
    m_card = new QFrame(this);
    m_card->setObjectName(QStringLiteral("settingsSectionCard"));
    // Selecting by object name keeps the border on the card alone; a bare QFrame rule would reach
    // the rows and dividers too, which are frames themselves.
    m_card->setStyleSheet(QStringLiteral("QFrame#settingsSectionCard { background: %1; border: 1px solid %2; "
                                         "border-radius: 10px; }")
                              .arg(theme.colors.surfaceContainerLowest.name(), theme.colors.outlineVariant.name()));
    m_cardLayout = new QVBoxLayout(m_card);
    m_cardLayout->setContentsMargins(1, 1, 1, 1);
    m_cardLayout->setSpacing(0);
    layout->addWidget(m_card);
    if (!description.isEmpty()) {
        QLabel *note = makeSettingsLabel(description, theme.text.bodySmall, theme.mutedText, this);
        note->setObjectName(QStringLiteral("settingsSectionDescription"));
        note->setWordWrap(true);
        note->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        layout->addWidget(note);
    }
}

void SettingsSection::addRow(QWidget *row)
{
    // The count is read before it goes up: the first row finds 0 and gets no divider, so three
    // rows have two dividers between them.
    if (m_rows++ > 0) {
        auto *divider = new QFrame(m_card);
        divider->setFixedHeight(1);
        divider->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(settingsTheme().divider.name()));
        m_cardLayout->addWidget(divider);
    }
    row->setParent(m_card);
    m_cardLayout->addWidget(row);
}

// Passes through addRow(), so the note counts as a row and gets a divider when rows stand above
// it. Rows added later land below it, so call this last to keep the note at the bottom. The label
// returned belongs to the card.
QLabel *SettingsSection::addNote(const QString &text, const QString &objectName)
{
    auto *holder = new QWidget;
    auto *layout = new QHBoxLayout(holder);
    layout->setContentsMargins(16, 8, 16, 10);
    QLabel *note = makeSettingsLabel(text, settingsTheme().text.bodySmall, settingsTheme().mutedText, holder);
    note->setObjectName(objectName);
    note->setWordWrap(true);
    note->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    layout->addWidget(note);
    addRow(holder);
    return note;
}

DesktopSettingsRow::DesktopSettingsRow(int minimumHeight, QWidget *parent)
    : QFrame(parent)
{
    setMinimumHeight(minimumHeight);
    setAttribute(Qt::WA_StyledBackground, true);
    restyle(false);
}

// Switches the cursor and the keyboard focus together with the flag, so the Tab key skips an inert
// row. The final restyle drops a hover colour the row may still have.
void DesktopSettingsRow::setTappable(bool tappable)
{
    m_tappable = tappable;
    setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(tappable ? Qt::StrongFocus : Qt::NoFocus);
    restyle(false);
}

void DesktopSettingsRow::tap()
{
    if (m_tappable && isEnabled())
        Q_EMIT tapped();
}

void DesktopSettingsRow::mouseReleaseEvent(QMouseEvent *event)
{
    // A widget that took the press also gets the release when the pointer has left it; checking
    // the position makes dragging off the row a way to cancel.
    const bool tapped = event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    QFrame::mouseReleaseEvent(event);
    // Last: what the tap starts may rebuild the page this row is on.
    if (tapped)
        tap();
}

void DesktopSettingsRow::keyPressEvent(QKeyEvent *event)
{
    // These three keys stop here even when tap() ignores them; others go to the base class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        tap();
        return;
    }
    QFrame::keyPressEvent(event);
}

void DesktopSettingsRow::enterEvent(QEnterEvent *event)
{
    restyle(m_tappable);
    QFrame::enterEvent(event);
}

void DesktopSettingsRow::leaveEvent(QEvent *event)
{
    restyle(false);
    QFrame::leaveEvent(event);
}

void DesktopSettingsRow::restyle(bool hovered)
{
    const QColor background = hovered ? settingsTheme().colors.surfaceContainerLow : QColor(Qt::transparent);
    // HexArgb keeps the alpha: transparent becomes #00000000, whereas the plain name() would give
    // #000000, an opaque black.
    setStyleSheet(QStringLiteral("DesktopSettingsRow, SettingsNavRow, SettingsSwitchRow, InfoRow "
                                 "{ background: %1; border: none; border-radius: 9px; }")
                      .arg(background.name(QColor::HexArgb)));
}

SettingsNavRow::SettingsNavRow(const QString &title, const QString &subtitle, bool tappable, QWidget *parent)
    : DesktopSettingsRow(56, parent)
{
    const ToviraDesktopTheme &theme = settingsTheme();
    setTappable(tappable);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 14, 8);
    layout->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    const QColor titleColour = tappable ? theme.colors.onSurface : theme.mutedText;
    m_title = makeElidedLabel(title, theme.text.bodyLarge, titleColour, this);
    m_title->setObjectName(QStringLiteral("settingsRowTitle"));
    texts->addWidget(m_title);
    // Made even for an empty text and merely hidden, so subtitleLabel() and wrapSubtitle() find a
    // label either way.
    m_subtitle = makeElidedLabel(subtitle, theme.text.bodySmall, theme.mutedText, this);
    m_subtitle->setObjectName(QStringLiteral("settingsRowSubtitle"));
    m_subtitle->setVisible(!subtitle.isEmpty());
    texts->addWidget(m_subtitle);
    layout->addLayout(texts, 1);
    m_trailing = makeChevron(this);
    layout->addWidget(m_trailing, 0, Qt::AlignVCenter);
    setEnabled(tappable);
}

// Call it at most once per row: the cast holds while m_subtitle is still the ElidedLabel from the
// constructor, and afterwards it is a plain QLabel. A pointer got from subtitleLabel() earlier is
// dead after the call.
void SettingsNavRow::wrapSubtitle()
{
    auto *elided = static_cast<ElidedLabel *>(m_subtitle);
    auto *wrapped = new QLabel(elided->fullText(), this);
    wrapped->setObjectName(elided->objectName());
    wrapped->setFont(elided->font());
    colourSettingsLabel(wrapped, settingsTheme().mutedText);
    wrapped->setTextFormat(Qt::PlainText);
    wrapped->setWordWrap(true);
    wrapped->setMinimumWidth(0);
    wrapped->setVisible(!elided->fullText().isEmpty());
    // replaceWidget() searches nested layouts, so the outer layout finds the label inside the
    // column of texts. It returns the old layout item, which is the caller's to delete; the label
    // is deleted separately.
    delete layout()->replaceWidget(elided, wrapped);
    delete elided;
    m_subtitle = wrapped;
}

void SettingsNavRow::setTrailing(QWidget *trailing)
{
    auto *layout = static_cast<QHBoxLayout *>(this->layout());
    layout->replaceWidget(m_trailing, trailing);
    // The former element is deleted at once, so don't keep a pointer to it. Remembering the new
    // one lets a later call replace it in turn.
    delete m_trailing;
    m_trailing = trailing;
}

SettingsSwitchRow::SettingsSwitchRow(const QString &title, const QString &subtitle, bool value, QWidget *parent)
    : DesktopSettingsRow(56, parent)
{
    const ToviraDesktopTheme &theme = settingsTheme();
    setTappable(true);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 14, 8);
    layout->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *titleLabel = makeElidedLabel(title, theme.text.bodyLarge, theme.colors.onSurface, this);
    titleLabel->setObjectName(QStringLiteral("settingsRowTitle"));
    texts->addWidget(titleLabel);
    if (!subtitle.isEmpty()) {
        auto *subtitleLabel = makeElidedLabel(subtitle, theme.text.bodySmall, theme.mutedText, this);
        subtitleLabel->setObjectName(QStringLiteral("settingsRowSubtitle"));
        texts->addWidget(subtitleLabel);
    }
    layout->addLayout(texts, 1);
    m_switch = new ToviraSwitch(theme, this);
    m_switch->setObjectName(QStringLiteral("settingsRowSwitch"));
    m_switch->setCheckable(true);
    m_switch->setChecked(value);
    // The value shown is the page's: a click asks, the page answers.
    m_switch->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // The row itself is the Tab stop and handles the keys; a focusable switch would add a second
    // stop and could flip itself.
    m_switch->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(m_switch, 0, Qt::AlignVCenter);
    // Asks for the opposite without touching the switch: while it shows on, a tap emits
    // changeRequested(false), and value() stays true until the page changes the switch or builds a
    // new row.
    connect(this, &DesktopSettingsRow::tapped, this, [this] { Q_EMIT changeRequested(!m_switch->isChecked()); });
}

bool SettingsSwitchRow::value() const
{
    return m_switch->isChecked();
}

InfoRow::InfoRow(const QString &label, const QString &value, QWidget *parent)
    : DesktopSettingsRow(56, parent)
{
    const ToviraDesktopTheme &theme = settingsTheme();
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(16);
    auto *labelWidget = makeElidedLabel(label, theme.text.bodyLarge, theme.colors.onSurface, this);
    labelWidget->setObjectName(QStringLiteral("settingsRowTitle"));
    // The stretches 2 and 3 share the width left after margins and spacing: of 548 pixels, 48 go
    // to those, 200 to the label and 300 to the value.
    layout->addWidget(labelWidget, 2);
    auto *valueWidget = makeElidedLabel(value, theme.text.bodyMedium, theme.mutedText, this);
    valueWidget->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    valueWidget->setObjectName(QStringLiteral("settingsRowValue"));
    m_value = valueWidget;
    layout->addWidget(valueWidget, 3);
}

StatusBox::StatusBox(const QString &message, std::optional<bool> state, QWidget *parent)
    : QFrame(parent)
{
    const ToviraDesktopTheme &theme = settingsTheme();
    setObjectName(QStringLiteral("settingsStatusBox"));
    // No state means information and true means success, both in the primary colour; only false
    // takes the error colour. The glyph below splits them differently: a check for true, the alert
    // circle for the other two.
    const QColor accent = !state ? theme.colors.primary : *state ? theme.colors.primary : theme.colors.error;
    setStyleSheet(QStringLiteral("QFrame#settingsStatusBox { background: %1; border: 1px solid %2; "
                                 "border-radius: 10px; }")
                      .arg(theme.colors.surfaceContainerLow.name(), theme.colors.outlineVariant.name()));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(10);
    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("settingsStatusIcon"));
    const QString glyph = state && *state ? QStringLiteral("check") : QStringLiteral("circle-alert");
    icon->setPixmap(toviraGlyphPixmap(glyph, 18, accent));
    layout->addWidget(icon, 0, Qt::AlignTop);
    m_message = makeSettingsLabel(message, theme.text.bodyMedium,
                                  state && !*state ? theme.colors.error : theme.colors.onSurface, this);
    m_message->setObjectName(QStringLiteral("settingsStatusMessage"));
    m_message->setWordWrap(true);
    m_message->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_message, 1);
}

EmptySettingsPage::EmptySettingsPage(const QString &message, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    QLabel *label = makeSettingsLabel(message, settingsTheme().text.bodyMedium, settingsTheme().mutedText, this);
    label->setObjectName(QStringLiteral("emptySettingsMessage"));
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label, 1);
}

SimpleAppBar::SimpleAppBar(const QString &title, const QString &backTooltip, QWidget *parent)
    : QWidget(parent)
{
    const ToviraDesktopTheme &theme = settingsTheme();
    setObjectName(QStringLiteral("settingsAppBar"));
    setFixedHeight(52);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 16, 4);
    layout->setSpacing(6);
    auto *back = new QPushButton(QStringLiteral("‹"), this);
    back->setObjectName(QStringLiteral("settingsAppBarBack"));
    back->setToolTip(backTooltip);
    setToviraButtonKind(back, ToviraButtonKind::icon);
    back->setFont(theme.font(theme.text.titleLarge));
    connect(back, &QPushButton::clicked, this, &SimpleAppBar::backRequested);
    layout->addWidget(back);
    QLabel *heading = makeSettingsLabel(title, theme.text.titleMedium, theme.colors.onSurface, this);
    heading->setObjectName(QStringLiteral("settingsAppBarTitle"));
    layout->addWidget(heading, 1);
}

SettingsBusyIndicator::SettingsBusyIndicator(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsBusyIndicator"));
    setFixedSize(sizeHint());
    // A tick every 80 ms turns the arc by 30 degrees, so twelve ticks, or 960 ms, make one round.
    // The timer runs for as long as the widget lives.
    startTimer(80);
}

void SettingsBusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(settingsTheme().colors.primary, 2.0);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // drawArc() counts in sixteenths of a degree and counter-clockwise, so the negative start
    // makes the arc turn clockwise; its 270 degrees leave a quarter open. The 2-pixel inset keeps
    // the 2-pixel pen inside the widget.
    painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -m_angle * 16, 270 * 16);
}

void SettingsBusyIndicator::timerEvent(QTimerEvent *)
{
    m_angle = (m_angle + 30) % 360;
    update();
}
