#pragma once

#include <QtWidgets/QAbstractButton>

struct ToviraDesktopTheme;

// The theme's on/off switch: a rounded track in the primary colour when on
// and the outline colour when off, with a white thumb. Checkable; toggled by
// a click or the space key like any button.
class ToviraSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToviraSwitch(const ToviraDesktopTheme &theme, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    QColor trackColour() const;
    QRect thumbRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const ToviraDesktopTheme &m_theme;
};
