/*
 * Builds the page of a voice call and keeps it in step with its VoiceCallScreenState, which holds
 * the call itself. User actions go one way, from buttons and keys into the state; changes come
 * back as signals, and a refresh method reads the state again and redraws its part of the page.
 * Hanging up therefore emits nothing by itself: closed() follows when the state asks for the page
 * to close. The constructor connects the signals before it opens the call, and the destructor
 * disposes of the state. The transcript is rebuilt as a whole, also when a resize changes the
 * permitted line width.
 */
#include "screens/voice/voice_call_screen.h"

#include "models/push_session.h"

#include "l10n/tovira_localizations_context.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"
#include "widgets/elided_label.h"

#include <QtGui/QFontMetrics>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace {

constexpr int kVoicePageMargin = 24;
constexpr int kVoiceBadgeSize = 88;
constexpr int kVoiceBadgeGlyph = 40;
constexpr int kVoiceControlGlyph = 26;
constexpr int kVoiceBubblePadding = 10;

// Gives the button's sheet, with half the size as corner radius so that the square becomes a
// circle: size 62 gives a radius of 31 and a fixed 62 by 62. The name is used as an id selector,
// so it has to equal the button's object name or the rule matches nothing.
QString voiceRoundButtonSheet(const QString &name, const QColor &background, int size)
{
    // The size again in the sheet: the theme's button rule would otherwise
    // shape the button when the sheet is applied.
    return QStringLiteral("#%1 { background: %2; border: none; border-radius: %3px; padding: 0px;"
                          " min-width: %4px; max-width: %4px; min-height: %4px; max-height: %4px; }")
        .arg(name, background.name())
        .arg(size / 2)
        .arg(size);
}

// Leaves icon, sheet and texts to the caller. The object name is set here because
// voiceRoundButtonSheet selects the button by it.
QToolButton *voiceRoundButton(QWidget *parent, const QString &name)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(name);
    button->setFixedSize(VoiceCallScreen::kControlSize, VoiceCallScreen::kControlSize);
    button->setIconSize(QSize(kVoiceControlGlyph, kVoiceControlGlyph));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}


} // namespace

VoiceCallScreen::VoiceCallScreen(VoiceCallScreenState::Services services, const ToviraLocalizationsContext &l10n,
                                 QWidget *parent)
    : QWidget(parent)
    , m_l10n(l10n)
    , m_state(new VoiceCallScreenState(std::move(services), this))
{
    setObjectName(QStringLiteral("voice-call-screen"));
    // A QWidget subclass paints the background of its style sheet only with this attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    // Key presses reach keyPressEvent only while the page has the focus, which this lets it take
    // by click or Tab.
    setFocusPolicy(Qt::StrongFocus);
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    setStyleSheet(QStringLiteral("#voice-call-screen { background: %1; }").arg(theme.pageBackground.name()));

    // The panel is in no layout of the page; resizeEvent sizes and centres it.
    m_panel = new QWidget(this);
    m_panel->setObjectName(QStringLiteral("voice-call-panel"));
    auto *column = new QVBoxLayout(m_panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto *titleRow = new QHBoxLayout();
    titleRow->setContentsMargins(0, 0, 0, 0);
    m_title = new ElidedLabel(m_panel);
    m_title->setObjectName(QStringLiteral("voice-call-title"));
    m_title->setFont(theme.font(theme.text.titleLarge));
    // With its own width ignored, a long title is cut to the room beside the close button and
    // cannot press for a wider panel.
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titleRow->addWidget(m_title, 1);
    m_close = new QToolButton(m_panel);
    m_close->setObjectName(QStringLiteral("voice-call-close"));
    m_close->setIcon(toviraGlyph(QStringLiteral("x"), theme.colors.onSurface));
    m_close->setIconSize(QSize(18, 18));
    m_close->setFixedSize(32, 32);
    m_close->setCursor(Qt::PointingHandCursor);
    titleRow->addWidget(m_close);
    column->addLayout(titleRow);

    m_elapsed = new QLabel(m_panel);
    m_elapsed->setObjectName(QStringLiteral("voice-call-elapsed"));
    // Figures of one width, so the time does not jitter as it counts.
    m_elapsed->setFont(theme.monospaceFont(theme.text.headlineSmall.size));
    m_elapsed->setAlignment(Qt::AlignCenter);
    column->addWidget(m_elapsed);

    m_badge = new QLabel(m_panel);
    m_badge->setObjectName(QStringLiteral("voice-call-badge"));
    m_badge->setFixedSize(kVoiceBadgeSize, kVoiceBadgeSize);
    m_badge->setAlignment(Qt::AlignCenter);
    column->addWidget(m_badge, 0, Qt::AlignHCenter);

    m_status = new QLabel(m_panel);
    m_status->setObjectName(QStringLiteral("voice-call-status"));
    m_status->setFont(theme.font(theme.text.titleMedium));
    m_status->setAlignment(Qt::AlignCenter);
    column->addWidget(m_status);

    m_error = new QLabel(m_panel);
    m_error->setObjectName(QStringLiteral("voice-call-error"));
    m_error->setFont(theme.font(theme.text.bodyMedium));
    m_error->setAlignment(Qt::AlignCenter);
    m_error->setWordWrap(true);
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(theme.colors.error.name()));
    column->addWidget(m_error);

    m_transcript = new QWidget(m_panel);
    m_transcript->setObjectName(QStringLiteral("voice-call-transcript"));
    m_transcriptLayout = new QVBoxLayout(m_transcript);
    m_transcriptLayout->setContentsMargins(0, 0, 0, 0);
    m_transcriptLayout->setSpacing(8);
    // The only stretching entry of the column, so the transcript takes the height the other rows
    // leave.
    column->addWidget(m_transcript, 1);

    auto *controls = new QHBoxLayout();
    controls->setContentsMargins(0, 0, 0, 0);
    m_mute = voiceRoundButton(m_panel, QStringLiteral("voice-call-mute"));
    m_hangUp = voiceRoundButton(m_panel, QStringLiteral("voice-call-hang-up"));
    m_hangUp->setIcon(toviraGlyph(QStringLiteral("phone-off"), theme.colors.onPrimary));
    m_hangUp->setStyleSheet(voiceRoundButtonSheet(m_hangUp->objectName(), theme.colors.error, kControlSize));
    // An empty widget as large as a button balances the mute button, which keeps the hang-up
    // button in the middle of the row.
    auto *space = new QWidget(m_panel);
    space->setObjectName(QStringLiteral("voice-call-control-space"));
    space->setFixedSize(kControlSize, kControlSize);
    controls->addStretch(1);
    controls->addWidget(m_mute);
    controls->addStretch(1);
    controls->addWidget(m_hangUp);
    controls->addStretch(1);
    controls->addWidget(space);
    controls->addStretch(1);
    column->addLayout(controls);

    connect(m_close, &QToolButton::clicked, this, &VoiceCallScreen::endCall);
    connect(m_hangUp, &QToolButton::clicked, this, &VoiceCallScreen::endCall);
    connect(m_mute, &QToolButton::clicked, this, [this] { m_state->toggleMute(); });
    connect(m_state, &VoiceCallScreenState::callStateChanged, this, &VoiceCallScreen::refreshStatus);
    connect(m_state, &VoiceCallScreenState::mutedChanged, this, [this] {
        refreshMute();
        refreshStatus();
    });
    connect(m_state, &VoiceCallScreenState::elapsedChanged, this, &VoiceCallScreen::refreshElapsed);
    connect(m_state, &VoiceCallScreenState::errorTextChanged, this, &VoiceCallScreen::refreshError);
    connect(m_state, &VoiceCallScreenState::transcriptChanged, this, &VoiceCallScreen::refreshTranscript);
    connect(m_state, &VoiceCallScreenState::closeRequested, this, &VoiceCallScreen::closed);
    // Sets every text that depends on the language, so one call serves both the first drawing and
    // a change of locale. Elapsed time and transcript are left out, as neither is translated.
    const auto applyTexts = [this] {
        refreshTitle();
        refreshStatus();
        refreshMute();
        refreshError();
        const QString hangUp = m_l10n.tr(QStringLiteral("挂断"));
        m_hangUp->setToolTip(hangUp);
        m_hangUp->setAccessibleName(hangUp);
        const QString close = m_l10n.tr(QStringLiteral("关闭"));
        m_close->setToolTip(close);
        m_close->setAccessibleName(close);
    };
    connect(&l10n, &ToviraLocalizationsContext::localeChanged, this, applyTexts);
    applyTexts();

    // Comes after the connections, so that changes signalled while the call opens already reach
    // the page. The two refreshes below draw what applyTexts does not cover.
    m_state->open();
    refreshElapsed();
    refreshTranscript();
}

VoiceCallScreen::~VoiceCallScreen()
{
    // The state is a child object and is deleted only later, by the base class destructor; it is
    // disposed of here while the page's own members still exist.
    m_state->dispose();
}

int VoiceCallScreen::lineMaxWidth() const
{
    // Measures the top-level window, not the panel, which never grows beyond kMaxWidth. A window
    // of 700 gives lines of 500, one of 699 gives 320.
    return window()->width() >= kWideWindow ? kWideLineWidth : kNarrowLineWidth;
}

void VoiceCallScreen::endCall()
{
    m_state->endAndClose();
}

// Keys other than these two go to the base class, so they can travel on to the parent widget.
void VoiceCallScreen::keyPressEvent(QKeyEvent *event)
{
    // The system's back action ends the call like the buttons do.
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        endCall();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void VoiceCallScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // In a page of 800 by 600 the panel gets min(560, 752) = 560 by min(640, 552) = 552 and stands
    // at 120, 24. The lower bound of 0 keeps a page smaller than its two margins from giving a
    // negative size.
    const int width = std::max(0, std::min(kMaxWidth, this->width() - 2 * kVoicePageMargin));
    const int height = std::max(0, std::min(kMaxHeight, this->height() - 2 * kVoicePageMargin));
    m_panel->setGeometry((this->width() - width) / 2, (this->height() - height) / 2, width, height);
    // Rebuilds the transcript only when the permitted width really changes; doing it on every
    // resize step would replace all the labels and lose any text selected in them.
    if (lineMaxWidth() != m_appliedLineWidth)
        refreshTranscript();
}

void VoiceCallScreen::refreshTitle()
{
    const QString name = m_state->sessionName().trimmed();
    // The program's own titles ("云开发", "新会话") read in the interface's
    // language; a session's own name as it is.
    const QString title = name.isEmpty()                      ? m_l10n.tr(QStringLiteral("实时语音"))
                          : PushSession::isProgramTitle(name) ? m_l10n.tr(name)
                                                              : name;
    // The member is declared as a QLabel, but the constructor always puts an ElidedLabel there,
    // which the cast relies on.
    static_cast<ElidedLabel *>(m_title)->setFullText(title);
}

void VoiceCallScreen::refreshElapsed()
{
    m_elapsed->setText(VoiceCallScreenState::formatDuration(m_state->elapsed()));
}

// The text depends on the call state and on muting, so both signals lead here. On the badge, only
// a failed call changes the colour and only a speaking one changes the glyph.
void VoiceCallScreen::refreshStatus()
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    const VoiceCallState state = m_state->callState();
    m_status->setText(m_l10n.tr(voiceCallStatusText(state, m_state->muted())));
    const QColor colour = state == VoiceCallState::failed ? theme.colors.error : theme.colors.primary;
    m_badge->setStyleSheet(QStringLiteral("#voice-call-badge { background: %1; border-radius: %2px; }")
                               .arg(colour.name())
                               .arg(kVoiceBadgeSize / 2));
    const QString glyph = state == VoiceCallState::speaking ? QStringLiteral("audio-lines") : QStringLiteral("mic");
    m_badge->setPixmap(toviraGlyphPixmap(glyph, kVoiceBadgeGlyph, theme.colors.onPrimary, devicePixelRatioF()));
    // Keeps the glyph's name on the label, since the pixmap alone does not tell which one is
    // shown.
    m_badge->setProperty("glyph", glyph);
}

void VoiceCallScreen::refreshError()
{
    const QString &error = m_state->errorText();
    m_error->setText(m_l10n.tr(error));
    // A hidden label takes no room in the column, so without an error there is no gap.
    m_error->setVisible(!error.isEmpty());
}

// Text and icon say different things: the text names what the next click does, the icon shows the
// present state. While muted, the button offers to unmute and shows the crossed-out microphone.
void VoiceCallScreen::refreshMute()
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    const bool muted = m_state->muted();
    const QString text = m_l10n.tr(muted ? QStringLiteral("取消静音") : QStringLiteral("静音"));
    m_mute->setToolTip(text);
    m_mute->setAccessibleName(text);
    m_mute->setIcon(toviraGlyph(muted ? QStringLiteral("mic-off") : QStringLiteral("mic"),
                                muted ? theme.colors.onPrimary : theme.colors.onSurface));
    m_mute->setStyleSheet(voiceRoundButtonSheet(
        m_mute->objectName(), muted ? theme.colors.primary : theme.colors.surfaceContainerHigh, kControlSize));
}

void VoiceCallScreen::refreshTranscript()
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    // Recorded before any line is made: addLine measures against it, and resizeEvent compares with
    // it later.
    m_appliedLineWidth = lineMaxWidth();
    // Items taken out of a layout belong to the caller, but their labels belong to m_transcript,
    // so both must be deleted. Labels are hidden at once because deleteLater waits for the event
    // loop, and until then the old ones would show among the new.
    while (QLayoutItem *item = m_transcriptLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        else if (QLayout *row = item->layout()) {
            while (QLayoutItem *inner = row->takeAt(0)) {
                if (QWidget *widget = inner->widget()) {
                    widget->hide();
                    widget->deleteLater();
                }
                delete inner;
            }
        }
        delete item;
    }
    // Newest at the bottom: the room above stays empty.
    m_transcriptLayout->addStretch(1);
    const auto addLine = [&](const QString &text, bool fromUser, bool partial) {
        auto *bubble = new QLabel(text, m_transcript);
        bubble->setObjectName(partial ? QStringLiteral("voice-call-partial")
                                      : (fromUser ? QStringLiteral("voice-call-user-line")
                                                  : QStringLiteral("voice-call-agent-line")));
        bubble->setTextInteractionFlags(Qt::TextSelectableByMouse);
        QFont font = theme.font(theme.text.bodyLarge);
        font.setItalic(partial);
        bubble->setFont(font);
        // A wrapping label picks a narrow width of its own: a line is as
        // wide as its text, up to the line width, and wraps only beyond.
        const int natural = QFontMetrics(font).horizontalAdvance(text) + 2 * kVoiceBubblePadding + 8;
        bubble->setWordWrap(natural > m_appliedLineWidth);
        // A text 300 wide needs 300 + 20 + 8 = 328: in a wide window it stays on one line of 328,
        // in a narrow one it wraps at 320.
        bubble->setMinimumWidth(std::min(natural, m_appliedLineWidth));
        bubble->setMaximumWidth(m_appliedLineWidth);
        const QColor background = fromUser ? theme.colors.surfaceContainerHigh : theme.colors.surfaceContainerLow;
        const QColor colour = partial ? theme.mutedText : theme.colors.onSurface;
        bubble->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: %3px; padding: %4px; }")
                                  .arg(background.name(), colour.name())
                                  .arg(theme.field.radius + 4)
                                  .arg(kVoiceBubblePadding));
        auto *row = new QHBoxLayout();
        row->setContentsMargins(0, 0, 0, 0);
        // The stretch pushes the user's lines to the right; the one after the bubble keeps the
        // other side's lines on the left.
        if (fromUser)
            row->addStretch(1);
        row->addWidget(bubble);
        if (!fromUser)
            row->addStretch(1);
        m_transcriptLayout->addLayout(row);
    };
    for (const VoiceTranscriptLine &line : m_state->lines())
        addLine(line.text, line.fromUser, false);
    // Speech still being recognised comes last, below the finished lines, always as the user's and
    // in muted italics.
    if (!m_state->partialTranscript().isEmpty())
        addLine(m_state->partialTranscript(), true, true);
}
