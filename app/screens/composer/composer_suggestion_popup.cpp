/*
 * Offers suggestions in a two-column grid that is driven by keyboard and mouse alike while the
 * focus stays in another widget. setContent() stores the items and rebuilds the cells when they
 * differ; the cells report hover and press back to the popup by index. Keys arrive through an
 * event filter on the application, which passes them to handleKey(). Both routes end in
 * setHighlighted() and choose(), so there is one highlight, and the callbacks given at
 * construction carry out the choice or the dismissal.
 */
#include "screens/composer/composer_suggestion_popup.h"

#include "theme/tovira_desktop_theme.h"

#include <QtCore/QEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace composer_popup {

int visibleRows(qsizetype itemCount)
{
    // Adding 1 before halving rounds an odd count up: 3 items take 2 rows, 11 would take 6 and are
    // cut to 5, and 0 still counts as 1.
    return int(std::clamp<qsizetype>((itemCount + 1) / 2, 1, kMaxVisibleRows));
}

int height(qsizetype itemCount)
{
    const int rows = visibleRows(itemCount);
    // There is one gap fewer than rows: 3 items give 2 rows, so 2 * 42 + 1 * 4 + 2 * 6 = 100 px.
    return rows * kRowHeight + (rows - 1) * kSpacing + 2 * kMargin;
}

std::optional<int> moveHighlight(int current, int key, qsizetype itemCount)
{
    int step = 0;
    switch (key) {
    case Qt::Key_Right:
        step = 1;
        break;
    case Qt::Key_Left:
        step = -1;
        break;
    case Qt::Key_Down:
        step = 2;
        break;
    case Qt::Key_Up:
        step = -2;
        break;
    default:
        return std::nullopt;
    }
    // With 5 items, Down from index 3 aims at 5 and stops at 4, and Up from 1 aims at -1 and stops
    // at 0, so a move at the edge can change the column. The inner max keeps the upper bound at 0
    // for an empty list, since clamp needs its bounds in order.
    return int(std::clamp<qsizetype>(current + step, 0, std::max<qsizetype>(itemCount - 1, 0)));
}

} // namespace composer_popup

// One name in the grid; a press chooses it at once, before the release
// (and before the field's focus loss closes the popup).
class ComposerSuggestionCell final : public QWidget {
public:
    // Made without a parent; adding it to the grid layout hands it to the grid's body. It keeps
    // only its index into the popup's items, which holds because a changed list gets new cells.
    ComposerSuggestionCell(ComposerSuggestionPopup &popup, int index, QString label)
        : QWidget(nullptr)
        , m_popup(popup)
        , m_index(index)
        , m_label(std::move(label))
    {
        setFixedHeight(composer_popup::kRowHeight);
        setMouseTracking(true);
        setAttribute(Qt::WA_Hover);
        setAccessibleName(m_label);
        setToolTip(m_label);
    }

    void setHighlighted(bool highlighted)
    {
        // The popup calls this on its whole row of cells for every move, so only the cells that
        // change are repainted.
        if (highlighted == m_highlighted)
            return;
        m_highlighted = highlighted;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (m_highlighted) {
            QColor tint = theme.colors.primary;
            tint.setAlphaF(0.1);
            painter.setPen(Qt::NoPen);
            painter.setBrush(tint);
            painter.drawRoundedRect(QRectF(rect()), theme.menu.itemRadius, theme.menu.itemRadius);
        }
        ToviraTextStyle style = theme.text.bodyMedium;
        style.weight = m_highlighted ? 600 : 500;
        const QFont font = theme.font(style);
        painter.setFont(font);
        painter.setPen(m_highlighted ? theme.colors.primary : theme.colour(style));
        const QRect textRect = rect().adjusted(theme.menu.itemHorizontalPadding, 0, -theme.menu.itemHorizontalPadding, 0);
        // Measured with the font that is drawn, as the highlighted weight of 600 is wider than 500
        // and may cut the name earlier.
        const QString shown = QFontMetrics(font).elidedText(m_label, Qt::ElideRight, textRect.width());
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
    }

    // The mouse moves the same highlight as the arrow keys, so Enter chooses the cell the pointer
    // entered last unless an arrow moved on.
    void enterEvent(QEnterEvent *) override { m_popup.setHighlighted(m_index); }

    void mousePressEvent(QMouseEvent *event) override
    {
        // The choice may replace the items and retire this very cell, so nothing is done after the
        // call.
        if (event->button() == Qt::LeftButton)
            m_popup.choose(m_index);
    }

private:
    ComposerSuggestionPopup &m_popup;
    int m_index;
    QString m_label;
    bool m_highlighted = false;
};

ComposerSuggestionPopup::ComposerSuggestionPopup(Actions actions, QWidget *parent)
    : QFrame(parent)
    , m_actions(std::move(actions))
{
    Q_ASSERT(m_actions.choose && m_actions.dismiss);
    setObjectName(QStringLiteral("composer-suggestion-popup"));
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    setStyleSheet(QStringLiteral("#composer-suggestion-popup { background: %1; border: 1px solid %2; border-radius: %3px; }")
                      .arg(theme.menu.background.name(), theme.menu.border.name())
                      .arg(theme.menu.radius));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_empty = new QLabel(this);
    m_empty->setContentsMargins(composer_popup::kMargin * 2, composer_popup::kMargin, composer_popup::kMargin * 2,
                                composer_popup::kMargin);
    QPalette muted = m_empty->palette();
    muted.setColor(QPalette::WindowText, theme.mutedText);
    m_empty->setPalette(muted);
    layout->addWidget(m_empty);
    m_grid = new QScrollArea(this);
    m_grid->setObjectName(QStringLiteral("composer-suggestion-grid"));
    m_grid->setFrameShape(QFrame::NoFrame);
    m_grid->setWidgetResizable(true);
    m_grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_gridBody = new QWidget(m_grid);
    m_gridBody->setAutoFillBackground(false);
    m_gridLayout = new QGridLayout(m_gridBody);
    m_gridLayout->setContentsMargins(composer_popup::kMargin, composer_popup::kMargin, composer_popup::kMargin,
                                     composer_popup::kMargin);
    m_gridLayout->setSpacing(composer_popup::kSpacing);
    m_gridLayout->setAlignment(Qt::AlignTop);
    m_grid->setWidget(m_gridBody);
    m_grid->viewport()->setAutoFillBackground(false);
    layout->addWidget(m_grid);
    // The keyboard handler lives exactly as long as the popup.
    qApp->installEventFilter(this);
    // With no items and no empty text yet, this leaves the popup hidden until setContent() has
    // something to show.
    rebuild();
}

ComposerSuggestionPopup::~ComposerSuggestionPopup()
{
    qApp->removeEventFilter(this);
}

void ComposerSuggestionPopup::setContent(bool busy, const QList<ComposerSuggestionItem> &items,
                                         const QString &emptyText)
{
    // Both id and label are compared, so a renamed item rebuilds the grid as well. An equal list
    // keeps its cells, its highlight and its scroll position.
    const bool sameItems = items == m_items;
    m_busy = busy;
    m_empty->setText(emptyText);
    if (!sameItems || m_highlighted >= items.size())
        m_highlighted = 0;
    if (!sameItems) {
        m_items = items;
        rebuild();
    } else {
        setVisible(!m_items.isEmpty() || !(m_busy || emptyText.isEmpty()));
    }
}

void ComposerSuggestionPopup::rebuild()
{
    // A cell's own click may change the items: the old cells go on the
    // event loop.
    for (QWidget *cell : std::as_const(m_cells)) {
        // Deletion waits for the event loop, so the old cells are hidden now to keep them from
        // showing among the new ones.
        cell->hide();
        cell->deleteLater();
    }
    m_cells.clear();
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        auto *cell = new ComposerSuggestionCell(*this, int(i), m_items.at(i).label);
        cell->setObjectName(QStringLiteral("composer-suggestion-") + m_items.at(i).id);
        // Items fill the grid row by row: index 3 lands in row 1, column 1. The steps of 1 and 2
        // in moveHighlight() depend on this order.
        m_gridLayout->addWidget(cell, int(i / 2), int(i % 2));
        cell->show();
        cell->setHighlighted(i == m_highlighted);
        m_cells.append(cell);
    }
    const bool hasItems = !m_items.isEmpty();
    m_grid->setVisible(hasItems);
    m_empty->setVisible(!hasItems);
    // The grid holds the rows; the popup adds its border around it.
    if (hasItems && !m_busy) {
        m_grid->setFixedHeight(composer_popup::height(m_items.size()));
    } else {
        // setFixedHeight() sets the minimum and the maximum together, so both are released here.
        // The limit for 10 items is the five-row height.
        m_grid->setMinimumHeight(0);
        m_grid->setMaximumHeight(composer_popup::height(composer_popup::kMaxVisibleRows * 2));
    }
    // Without items it draws nothing while busy or without an empty text.
    setVisible(hasItems || !(m_busy || m_empty->text().isEmpty()));
}

void ComposerSuggestionPopup::setHighlighted(int index)
{
    // An index outside the items is ignored, not clamped; moveHighlight() has already clamped
    // those that come from the keys.
    if (index == m_highlighted || index < 0 || index >= m_items.size())
        return;
    m_highlighted = index;
    for (qsizetype i = 0; i < m_cells.size(); ++i)
        m_cells.at(i)->setHighlighted(i == m_highlighted);
    // Scrolls a cell beyond the five visible rows into view, with the grid's margin kept above or
    // below it.
    if (m_highlighted < m_cells.size())
        m_grid->ensureWidgetVisible(m_cells.at(m_highlighted), 0, composer_popup::kMargin);
}

void ComposerSuggestionPopup::choose(int index)
{
    if (index >= 0 && index < m_items.size()) {
        // Copied because the callback may call setContent(), which replaces m_items while the item
        // is still in use.
        const ComposerSuggestionItem item = m_items.at(index);
        m_actions.choose(item);
    }
}

bool ComposerSuggestionPopup::handleKey(const QKeyEvent &event)
{
    // Returning false leaves the key to the focused widget, so repeats, and keys pressed while
    // busy or without items, act there as usual.
    if (event.type() != QEvent::KeyPress || event.isAutoRepeat() || m_busy || m_items.isEmpty())
        return false;
    // An arrow is consumed even when the highlight is already at the edge, so the text cursor does
    // not move instead.
    if (const std::optional<int> moved = composer_popup::moveHighlight(m_highlighted, event.key(), m_items.size())) {
        setHighlighted(*moved);
        return true;
    }
    if (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter) {
        choose(m_highlighted);
        return true;
    }
    if (event.key() == Qt::Key_Escape) {
        m_actions.dismiss();
        return true;
    }
    return false;
}

bool ComposerSuggestionPopup::eventFilter(QObject *watched, QEvent *event)
{
    // Keys reach the focused widget first; only those are looked at, so a
    // key passed on and propagated to the parents is not seen twice.
    if (event->type() == QEvent::KeyPress && watched == QApplication::focusWidget())
        return handleKey(*static_cast<QKeyEvent *>(event));
    return QFrame::eventFilter(watched, event);
}
