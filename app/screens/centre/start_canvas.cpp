/*
 * Builds the prompt chips once and then places them and the title by hand, without a Qt layout.
 * Both a locale change and a resize end in layoutChips, which measures the chips afresh, breaks
 * them into rows and centres the block. A press reports only the chip's index, so the chips must
 * keep the order of startCanvasPromptChips.
 */
#include "screens/centre/start_canvas.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/centre/tovira_centre_state.h"
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"

#include <QtWidgets/QLabel>

#include <algorithm>

namespace {

constexpr int kStartCanvasMaxWidth = 720;
constexpr int kStartChipGap = 10;
constexpr int kStartTitleGap = 22;
constexpr int kStartCanvasMargin = 24;

} // namespace

PromptChip::PromptChip(const QString &label, QWidget *parent)
    : QPushButton(label, parent)
{
    setToviraButtonKind(this, ToviraButtonKind::outlined);
    setCursor(Qt::PointingHandCursor);
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    setFont(theme.font(theme.text.bodyMedium));
    setMinimumHeight(36);
}

StartCanvas::StartCanvas(const ToviraLocalizationsContext &l10n, std::function<void(int chipIndex)> pressChip,
                         QWidget *parent)
    : QWidget(parent)
    , m_l10n(l10n)
{
    setObjectName(QStringLiteral("start_canvas"));
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    m_content = new QWidget(this);
    m_title = new QLabel(m_content);
    m_title->setObjectName(QStringLiteral("start_canvas_title"));
    ToviraTextStyle titleStyle = theme.text.headlineSmall;
    titleStyle.size = 25;
    titleStyle.weight = 600;
    m_title->setFont(theme.font(titleStyle));
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    m_chipRow = new QWidget(m_content);
    const auto prompts = startCanvasPromptChips();
    for (size_t i = 0; i < prompts.size(); ++i) {
        auto *chip = new PromptChip(QString(), m_chipRow);
        chip->setObjectName(QStringLiteral("prompt_chip_%1").arg(i));
        // The index is copied into the handler; with an empty callback a press does nothing.
        connect(chip, &QPushButton::clicked, this, [pressChip, i] {
            if (pressChip)
                pressChip(int(i));
        });
        m_chips.push_back(chip);
    }
    connect(&l10n, &ToviraLocalizationsContext::localeChanged, this, &StartCanvas::retranslate);
    retranslate();
}

void StartCanvas::retranslate()
{
    m_title->setText(m_l10n.tr(QStringLiteral("今天想让 Tovira 做什么？")));
    const auto prompts = startCanvasPromptChips();
    for (size_t i = 0; i < m_chips.size(); ++i)
        m_chips[i]->setText(m_l10n.tr(QString::fromUtf8(prompts[i].labelKey)));
    // New labels change the chips' widths, and no layout would notice that.
    layoutChips();
}

void StartCanvas::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutChips();
}

// A wrapping row, each row centred; the title above, the whole block
// centred in the canvas.
void StartCanvas::layoutChips()
{
    // A canvas 1000 wide gives 952, cut to 720; one 100 wide gives 52, raised to 120.
    const int width = std::clamp(this->width() - 2 * kStartCanvasMargin, 120, kStartCanvasMaxWidth);
    struct Row {
        std::vector<PromptChip *> chips;
        int width = 0;
        int height = 0;
    };
    std::vector<Row> rows(1);
    for (PromptChip *chip : m_chips) {
        const QSize size = chip->sizeHint();
        Row &row = rows.back();
        // At width 300, chips of 140, 130 and 100 need 140, then 280, then 390, so the third opens
        // a new row. A chip wider than the limit still gets a row to itself.
        const int needed = row.chips.empty() ? size.width() : row.width + kStartChipGap + size.width();
        if (!row.chips.empty() && needed > width) {
            // The push may move the rows in memory and leave the reference to the old row
            // dangling, so the loop goes on without touching it.
            rows.push_back(Row{{chip}, size.width(), size.height()});
            continue;
        }
        row.chips.push_back(chip);
        row.width = needed;
        row.height = std::max(row.height, size.height());
    }
    int y = 0;
    for (const Row &row : rows) {
        int x = (width - row.width) / 2;
        for (PromptChip *chip : row.chips) {
            const QSize size = chip->sizeHint();
            chip->setGeometry(x, y, size.width(), row.height);
            x += size.width() + kStartChipGap;
        }
        y += row.height + kStartChipGap;
    }
    // Takes off the gap added after the last row: two rows of 36 leave y at 92 and a height of 82.
    const int rowsHeight = std::max(0, y - kStartChipGap);
    const int titleHeight = m_title->heightForWidth(width);
    m_title->setGeometry(0, 0, width, titleHeight);
    m_chipRow->setGeometry(0, titleHeight + kStartTitleGap, width, rowsHeight);
    const int contentHeight = titleHeight + kStartTitleGap + rowsHeight;
    // The top stops at 0, so a canvas too short for the block cuts off its bottom and not the
    // title.
    m_content->setGeometry((this->width() - width) / 2, std::max(0, (height() - contentHeight) / 2), width,
                           contentHeight);
}
