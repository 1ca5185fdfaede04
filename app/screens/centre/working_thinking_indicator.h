#pragma once

#include "core/clock.h"

#include <QtWidgets/QWidget>

#include <chrono>

// "Thinking" followed by one to three dots that cycle every 900 ms; the dots
// sit in a fixed slot so the word never moves. Animates only while shown.
class WorkingThinkingIndicator final : public QWidget {
    Q_OBJECT

public:
    explicit WorkingThinkingIndicator(Clock &clock, QWidget *parent = nullptr);

    int dotCount() const { return m_dots; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void tick();

    Clock &m_clock;
    ClockTimer m_timer;
    std::chrono::microseconds m_startedAt{0};
    int m_dots = 1;
};
