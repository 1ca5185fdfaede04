#pragma once

#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include <functional>
#include <vector>

class QLabel;
class ToviraLocalizationsContext;

// One prompt of the start canvas: a rounded chip with a localised label.
class PromptChip final : public QPushButton {
    Q_OBJECT

public:
    PromptChip(const QString &label, QWidget *parent = nullptr);
};

// Shown in place of the thread before anything was said: a title and a
// wrapping row of prompt chips, centred, at most 720 px wide. A chip fills
// the composer through the callback; it never sends.
class StartCanvas final : public QWidget {
    Q_OBJECT

public:
    StartCanvas(const ToviraLocalizationsContext &l10n, std::function<void(int chipIndex)> pressChip,
                QWidget *parent = nullptr);

    const std::vector<PromptChip *> &chips() const { return m_chips; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void retranslate();
    void layoutChips();

    const ToviraLocalizationsContext &m_l10n;
    QWidget *m_content = nullptr;
    QLabel *m_title = nullptr;
    QWidget *m_chipRow = nullptr;
    std::vector<PromptChip *> m_chips;
};
