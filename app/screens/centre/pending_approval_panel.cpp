/*
 * Shows open approvals as cards and keeps them in step with the centre state. The panel's refresh
 * runs on every state change, matches cards to items by id and gives each new card a callback that
 * hands the user's answer back to the state. Heights travel the other way: the window height
 * limits a card's detail box, the box is fitted to its text, heightChanged tells the panel, and
 * the panel fixes its own height from the cards' size hints.
 */
#include "screens/centre/pending_approval_panel.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/centre/tovira_centre_state.h"
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace {

// Used as the layout's spacing and again in panelHeight's sum; the two must agree or the panel
// comes out too short or too tall.
constexpr int kApprovalCardGap = 8;
constexpr int kApprovalCardPadding = 12;

} // namespace

ApprovalCard::ApprovalCard(const ToviraLocalizationsContext &l10n, AgentApprovalItem item,
                           std::function<void(const AgentApprovalItem &, bool approved)> decide, QWidget *parent)
    : QFrame(parent)
    , m_l10n(l10n)
    , m_item(std::move(item))
{
    setObjectName(QStringLiteral("approval-card-") + m_item.id);
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("ApprovalCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                      .arg(theme.colors.surfaceContainerLowest.name(), theme.colors.outlineVariant.name()));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kApprovalCardPadding, kApprovalCardPadding, kApprovalCardPadding, kApprovalCardPadding);
    layout->setSpacing(8);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("approval-title"));
    m_title->setWordWrap(true);
    ToviraTextStyle titleStyle = theme.text.bodyMedium;
    titleStyle.weight = 600;
    m_title->setFont(theme.font(titleStyle));
    layout->addWidget(m_title);

    m_detailBox = new QScrollArea(this);
    m_detailBox->setObjectName(QStringLiteral("approval-detail-") + m_item.id);
    m_detailBox->setWidgetResizable(true);
    m_detailBox->setFrameShape(QFrame::NoFrame);
    m_detailBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_detail = new QLabel;
    m_detail->setWordWrap(true);
    m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_detail->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_detail->setFont(theme.monospaceFont(12.5));
    m_detail->setContentsMargins(8, 6, 8, 6);
    m_detail->setStyleSheet(QStringLiteral("background: %1; border-radius: 6px;").arg(theme.colors.surfaceContainerLow.name()));
    m_detailBox->setWidget(m_detail);
    layout->addWidget(m_detailBox);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_deny = new QPushButton(this);
    m_deny->setObjectName(QStringLiteral("approval-deny"));
    setToviraButtonKind(m_deny, ToviraButtonKind::outlined);
    m_allow = new QPushButton(this);
    m_allow->setObjectName(QStringLiteral("approval-allow"));
    setToviraButtonKind(m_allow, ToviraButtonKind::filled);
    buttons->addWidget(m_deny);
    buttons->addWidget(m_allow);
    layout->addLayout(buttons);

    // m_item is read at the click, so an item replaced through setItem is the one that gets
    // decided.
    connect(m_deny, &QPushButton::clicked, this, [this, decide] { decide(m_item, false); });
    connect(m_allow, &QPushButton::clicked, this, [this, decide] { decide(m_item, true); });
    connect(&l10n, &ToviraLocalizationsContext::localeChanged, this, &ApprovalCard::refresh);
    refresh();
}

// Asks isHidden and not isVisible, so a card whose window is not on screen yet still returns its
// box.
QScrollArea *ApprovalCard::detailBox() const
{
    return m_detailBox->isHidden() ? nullptr : m_detailBox;
}

void ApprovalCard::setItem(const AgentApprovalItem &item)
{
    if (item == m_item)
        return;
    m_item = item;
    refresh();
}

// The panel calls this on each refresh, so the buttons come back as soon as the state stops
// reporting the id as being decided.
void ApprovalCard::setDeciding(bool deciding)
{
    m_deny->setEnabled(!deciding);
    m_allow->setEnabled(!deciding);
}

void ApprovalCard::setWindowHeight(int windowHeight)
{
    m_windowHeight = windowHeight;
    refresh();
}

void ApprovalCard::refresh()
{
    // The kernels' own titles ("需要确认") are texts of the program; an
    // agent's title of its own shows as it is.
    m_title->setText(m_l10n.tr(m_item.title.isEmpty() ? QStringLiteral("需要确认") : m_item.title));
    m_deny->setText(m_l10n.tr(QStringLiteral("拒绝")));
    m_allow->setText(m_l10n.tr(QStringLiteral("允许")));
    m_detailBox->setHidden(m_item.detail.isEmpty());
    m_detail->setText(m_item.detail);
    fitDetail();
}

// As tall as the text at the card's width, up to the window's share; longer
// text scrolls.
void ApprovalCard::fitDetail()
{
    const int limit = approvalDetailMaxHeight(m_windowHeight);
    // A card 400 wide leaves 400 - 24 = 376 for the text; the floor of 80 keeps a card that has no
    // real width yet from measuring absurdly tall text.
    const int textWidth = std::max(80, width() - 2 * kApprovalCardPadding);
    const int wanted = m_detail->heightForWidth(textWidth);
    // With a limit of 200, text needing 340 gives 200 and scrolls, text needing 90 gives 90. The
    // size hint stands in when heightForWidth has no usable answer.
    const int height = std::min(limit, wanted > 0 ? wanted : m_detail->sizeHint().height());
    // The box may have this height by chance before it was ever fixed, so the minimum is checked
    // too. Stopping here also ends the loop in which heightChanged resizes the panel, which can
    // resize the card and call this again.
    if (height == m_detailBox->height() && m_detailBox->minimumHeight() == height)
        return;
    m_detailBox->setFixedHeight(height);
    Q_EMIT heightChanged();
}

void ApprovalCard::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    fitDetail();
}

PendingApprovalPanel::PendingApprovalPanel(const ToviraLocalizationsContext &l10n, ToviraCentreState &state,
                                           QWidget *parent)
    : QScrollArea(parent)
    , m_l10n(l10n)
    , m_state(state)
{
    setObjectName(QStringLiteral("pending-approval-panel"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_list = new QWidget;
    m_layout = new QVBoxLayout(m_list);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(kApprovalCardGap);
    // Refresh inserts cards at their list index, which keeps this stretch behind them.
    m_layout->addStretch(1);
    setWidget(m_list);
    connect(&state, &ToviraCentreState::changed, this, &PendingApprovalPanel::refresh);
    refresh();
}

void PendingApprovalPanel::setWindowHeight(int windowHeight)
{
    if (windowHeight == m_windowHeight)
        return;
    m_windowHeight = windowHeight;
    // Cards first: panelHeight adds up their size hints, which depend on the new limit.
    for (ApprovalCard *card : std::as_const(m_cards))
        card->setWindowHeight(windowHeight);
    applyHeight();
}

// Cards are kept by id, so a redraw of the chat state (every streamed frame)
// keeps each card's scroll position and its buttons' state.
void PendingApprovalPanel::refresh()
{
    const QList<AgentApprovalItem> &items = m_state.pendingApprovals();
    QHash<QString, ApprovalCard *> kept;
    const auto decide = [this](const AgentApprovalItem &item, bool approved) { m_state.decide(item, approved); };
    for (int i = 0; i < items.size(); ++i) {
        const AgentApprovalItem &item = items[i];
        // Taking the card out means that m_cards holds just the cards whose items are gone once
        // the loop ends.
        ApprovalCard *card = m_cards.take(item.id);
        if (!card) {
            card = new ApprovalCard(m_l10n, item, decide, m_list);
            // Called before the signal is connected, so a new card's first fit does not run
            // applyHeight in the middle of the loop.
            card->setWindowHeight(m_windowHeight);
            connect(card, &ApprovalCard::heightChanged, this, &PendingApprovalPanel::applyHeight);
        }
        card->setItem(item);
        card->setDeciding(m_state.isDeciding(item.id));
        // Moved to index i even when kept, so [A, B] turning into [B, A] reorders the cards
        // without rebuilding them.
        m_layout->removeWidget(card);
        m_layout->insertWidget(i, card);
        kept.insert(item.id, card);
    }
    // Later: the card may be the one whose button press led here.
    for (ApprovalCard *gone : std::as_const(m_cards)) {
        // Out of the layout at once, as panelHeight would count it until the deletion runs.
        m_layout->removeWidget(gone);
        gone->hide();
        gone->deleteLater();
    }
    m_cards = std::move(kept);
    setVisible(!items.isEmpty());
    applyHeight();
}

// The gap counts only between cards: two of 100 and 120 give 100 + 8 + 120 = 228. The stretch has
// no widget and is skipped.
int PendingApprovalPanel::panelHeight() const
{
    int content = 0;
    for (int i = 0; i < m_layout->count(); ++i) {
        if (QWidget *card = m_layout->itemAt(i)->widget())
            content += card->sizeHint().height() + (content > 0 ? kApprovalCardGap : 0);
    }
    return std::min(content, approvalPanelMaxHeight(m_windowHeight));
}

void PendingApprovalPanel::applyHeight()
{
    setFixedHeight(panelHeight());
}
