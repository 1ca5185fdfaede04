#pragma once

#include <QtWidgets/QLabel>

// One line, cut with an ellipsis at whatever width the layout gives it; the
// whole text stays in the tooltip.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    void setFullText(const QString &text);
    const QString &fullText() const { return m_full; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    QString m_full;
};
