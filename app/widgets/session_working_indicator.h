#pragma once

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <optional>

class QPainter;
class QVariantAnimation;
struct ToviraDesktopTheme;

// The working mark of a session row: an empty slot while idle (the row keeps
// its layout), an hourglass while the turn is queued, else a progress ring
// that spins, or stands still filled to 0.72 when the desktop asks for
// reduced animations.
class SessionWorkingIndicator : public QWidget {
    Q_OBJECT
public:
    struct Fields {
        bool working = false;
        bool queued = false;
        int size = 14;
        int slotWidth = 18;
        // The theme's primary colour when none.
        std::optional<QColor> colour;
    };

    enum class Content {
        nothing,
        hourglass,
        spinningRing,
        stillRing,
    };

    SessionWorkingIndicator(const ToviraDesktopTheme &theme, Fields fields, QWidget *parent = nullptr);

    void setWorking(bool working);
    void setQueued(bool queued);

    Content content() const;
    // What a mark with these flags shows, for views that paint rows
    // themselves rather than holding one widget per row.
    static Content contentFor(bool working, bool queued);
    // Draws the content in the square box; rotation in degrees, used only
    // by the spinning ring.
    static void paintContent(QPainter &painter, const QRectF &box, Content content, const QColor &colour,
                             qreal rotation, qreal devicePixelRatio);
    QColor colour() const { return m_colour; }
    bool isAnimating() const;

    static constexpr qreal kStrokeWidth = 1.7;
    static constexpr qreal kStillFraction = 0.72;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void updateAnimation();

    Fields m_fields;
    QColor m_colour;
    QVariantAnimation *m_spin = nullptr;
};
