#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtWidgets/QFrame>

#include <functional>

class QKeyEvent;
class QLabel;
class QScrollArea;
class QGridLayout;
class ComposerSuggestionCell;

// One cell of the popup: a skill's or a rule's id and name.
struct ComposerSuggestionItem {
    QString id;
    QString label;

    friend bool operator==(const ComposerSuggestionItem &, const ComposerSuggestionItem &) = default;
};

namespace composer_popup {
inline constexpr int kRowHeight = 42;
inline constexpr int kSpacing = 4;
inline constexpr int kMargin = 6;
inline constexpr int kMaxVisibleRows = 5;

// ceil(n / 2), clamped to 1..5.
int visibleRows(qsizetype itemCount);
// Rows × 42 + gaps + margins: 238 px for five rows.
int height(qsizetype itemCount);
// The highlighted index after an arrow key (Right +1, Left -1, Down +2,
// Up -2), clamped to the items; none for any other key.
std::optional<int> moveHighlight(int current, int key, qsizetype itemCount);
} // namespace composer_popup

// The "#" and "@" suggestions: a two-column grid of names, the highlighted
// one tinted. While it exists it sees every key before the text field: the
// arrows move the highlight, Enter chooses, Escape dismisses.
class ComposerSuggestionPopup final : public QFrame {
    Q_OBJECT

public:
    // What a choice and a dismissal do; both are required.
    struct Actions {
        std::function<void(const ComposerSuggestionItem &)> choose;
        std::function<void()> dismiss;
    };

    explicit ComposerSuggestionPopup(Actions actions, QWidget *parent = nullptr);
    ~ComposerSuggestionPopup() override;

    // A new list (other ids) puts the highlight back on the first item.
    void setContent(bool busy, const QList<ComposerSuggestionItem> &items, const QString &emptyText);
    int highlightedIndex() const { return m_highlighted; }
    const QList<ComposerSuggestionItem> &items() const { return m_items; }
    bool isBusy() const { return m_busy; }

    // True when the key was consumed.
    bool handleKey(const QKeyEvent &event);
    void setHighlighted(int index);
    void choose(int index);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuild();

    const Actions m_actions;
    QList<ComposerSuggestionItem> m_items;
    bool m_busy = false;
    int m_highlighted = 0;
    QLabel *m_empty = nullptr;
    QScrollArea *m_grid = nullptr;
    QWidget *m_gridBody = nullptr;
    QGridLayout *m_gridLayout = nullptr;
    QList<ComposerSuggestionCell *> m_cells;
};
