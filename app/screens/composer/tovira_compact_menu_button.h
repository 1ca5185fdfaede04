#pragma once

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>

#include <functional>


// One entry of a compact menu; the value is what the choice hands back.
struct ToviraCompactMenuEntry {
    QString value;
    QString label;
    bool enabled = true;
};

// A small button whose face opens a narrow menu just above it; a second
// click closes it.
class ToviraCompactMenuButton final : public QToolButton {
    Q_OBJECT

public:
    static constexpr int kMenuWidth = 156;
    static constexpr int kEntryWidth = 146;
    static constexpr int kEntryHeight = 42;

    // `onSelected` gets the value of the entry chosen; it is required.
    ToviraCompactMenuButton(QWidget *parent, const QString &tooltip, QList<ToviraCompactMenuEntry> entries,
                            std::function<void(const QString &value)> onSelected);

    // New texts for the entries (the same values in the same order) and the
    // button's tooltip, as when the language changes; the next opening
    // shows them.
    void setTexts(const QString &tooltip, const QList<ToviraCompactMenuEntry> &entries);

    // The open menu, or none.
    QMenu *openMenu() const { return m_menu; }
    void toggleMenu();

private:
    QList<ToviraCompactMenuEntry> m_entries;
    const std::function<void(const QString &value)> m_onSelected;
    QPointer<QMenu> m_menu;
};
