#pragma once

#include <QtWidgets/QStackedWidget>

// One destination's navigator: its page at the bottom and the sub-pages it
// opened above it; only the top one is shown.
class SettingsPageStack : public QStackedWidget {
    Q_OBJECT
public:
    using QStackedWidget::QStackedWidget;

    // The stack owns the page and shows it.
    void push(QWidget *page);
    // Removes and destroys the top page; the first one stays.
    void pop();
    void popToFirst();
    QWidget *top() const { return currentWidget(); }
};
