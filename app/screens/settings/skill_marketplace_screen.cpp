/*
 * Shows the skill marketplace and the pages opened from it, a ranking list and a skill's details.
 * What is shown lives in state objects: a click starts one of their coroutines through
 * marketRun(), the state reports a change, and the view throws its widgets away and builds new
 * ones. The opened pages are pushed on the shared navigator and answer with finished(bool);
 * whoever opened one pops it and refreshes when told that something changed. Dialogs are awaited
 * inside coroutines, so what follows the wait must first check that its objects still exist.
 */
#include "screens/settings/skill_marketplace_screen.h"

#include "dialogs/asked_dialog.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/settings/skill_marketplace_screen_state.h"
#include "providers/settings/skill_pages_services.h"
#include "providers/settings/skill_ranking_screen_state.h"
#include "services/skills/skill_marketplace_install.h"
#include "screens/settings/settings_dialogs.h"
#include "screens/settings/settings_page_stack.h"
#include "screens/settings/settings_rows.h"
#include "widgets/silent_refresh_region.h"
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"
#include "widgets/tovira_switch.h"

#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QScreen>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

namespace {

// A skill's facts on one line; a fact it lacks (an author, a category)
// leaves no stray separator behind.
QString skillFactsLine(const QStringList &facts)
{
    QStringList present;
    for (const QString &fact : facts) {
        // A fact of blanks counts as missing, but a kept one isn't trimmed: {"", "Office", "Free"}
        // gives "Office · Free".
        if (!fact.trimmed().isEmpty())
            present << fact;
    }
    return present.join(QStringLiteral(" · "));
}

const ToviraDesktopTheme &marketTheme()
{
    return ToviraDesktopTheme::light();
}

// With maxLines 0 the text wraps without limit, with 1 it stays on one line, and above that it
// wraps and is cut off by a maximum height. An invalid colour stands for the style's own. The
// label has no parent until the caller adds it to a layout.
QLabel *marketLabel(const QString &text, const ToviraTextStyle &style, const QColor &colour = QColor(),
                    int maxLines = 0)
{
    auto *label = new QLabel(text);
    label->setFont(marketTheme().font(style));
    label->setWordWrap(maxLines != 1);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour.isValid() ? colour : marketTheme().colour(style));
    label->setPalette(palette);
    // With a line spacing of 17 pixels, three lines give 17 * 3 + 2 = 53.
    if (maxLines > 0)
        label->setMaximumHeight(QFontMetrics(label->font()).lineSpacing() * maxLines + 2);
    return label;
}

// The invalid colour handed on makes marketLabel() take the style's colour; a caller that wants
// another, as the ranking panel does, changes the palette afterwards.
QLabel *marketBold(const QString &text, const ToviraTextStyle &style, int maxLines = 0)
{
    QLabel *label = marketLabel(text, style, QColor(), maxLines);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QPushButton *marketButton(const QString &text, ToviraButtonKind kind, const QString &objectName)
{
    auto *button = new QPushButton(text);
    button->setObjectName(objectName);
    setToviraButtonKind(button, kind);
    return button;
}

// The selected tab or chip stands out in the primary colour.
void marketMarkSelected(QPushButton *button, bool selected)
{
    // An alpha of 30 out of 255 tints the background lightly, and HexArgb is needed to carry it
    // into the style sheet. An empty sheet removes the mark, so calling this again with false
    // undoes it.
    const ToviraDesktopTheme &theme = marketTheme();
    QColor tint = theme.colors.primary;
    tint.setAlpha(30);
    button->setStyleSheet(selected ? QStringLiteral("QPushButton { color: %1; background: %2; border-color: %1; }")
                                         .arg(theme.colors.primary.name(), tint.name(QColor::HexArgb))
                                   : QString());
}

// A card: a framed surface that reports clicks outside its buttons.
class MarketplaceCard : public QFrame {
public:
    explicit MarketplaceCard(std::function<void()> onClick)
        : m_onClick(std::move(onClick))
    {
        setObjectName(QStringLiteral("marketplaceCard"));
        setFrameShape(QFrame::StyledPanel);
        // The style is chosen by this property, since callers give cards object names of their
        // own, such as creatorGuide, and a selector by name would stop matching. The labels inside
        // lack the property and get no border.
        setProperty("marketplaceCard", true);
        setStyleSheet(QStringLiteral("QFrame[marketplaceCard=\"true\"] { background: %1; border: 1px solid %2; "
                                     "border-radius: 10px; }")
                          .arg(marketTheme().colors.surfaceContainerLowest.name(), marketTheme().divider.name()));
        // An empty function makes a plain frame: no hand cursor and no click.
        if (m_onClick)
            setCursor(Qt::PointingHandCursor);
    }

protected:
    // Labels let mouse events through to the card, while an enabled button keeps its own, so
    // pressing Add doesn't open the details as well. The callback runs before the base handler, so
    // it must not delete the card at once; the pages remove old cards through deleteLater().
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && m_onClick && rect().contains(event->position().toPoint()))
            m_onClick();
        QFrame::mouseReleaseEvent(event);
    }

private:
    std::function<void()> m_onClick;
};

// A header with an action text needs a callable onAction, because the click calls it directly.
// Without the text no button is made and onAction is unused.
QWidget *marketSectionHeader(const QString &title, const QString &action = {}, std::function<void()> onAction = {})
{
    auto *header = new QWidget;
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->addWidget(marketBold(title, marketTheme().text.titleMedium), 1);
    if (!action.isEmpty()) {
        QPushButton *button = marketButton(action, ToviraButtonKind::text, QStringLiteral("sectionHeaderAction"));
        QObject::connect(button, &QPushButton::clicked, header, [onAction] { onAction(); });
        layout->addWidget(button);
    }
    return header;
}

QLabel *marketEmptyText(const QString &text, const QString &objectName)
{
    QLabel *label = marketLabel(text, marketTheme().text.bodyMedium, marketTheme().mutedText);
    label->setAlignment(Qt::AlignCenter);
    label->setObjectName(objectName);
    label->setMinimumHeight(64);
    return label;
}

QLabel *marketInlineError(const QString &text)
{
    QLabel *label = marketLabel(text, marketTheme().text.bodyMedium, marketTheme().colors.error);
    label->setObjectName(QStringLiteral("marketplaceInlineError"));
    label->setContentsMargins(12, 8, 12, 8);
    // Without this the label wouldn't paint the Window colour set below. The palette is taken from
    // the label again, so the text colour set by marketLabel() stays.
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    QColor fill = marketTheme().colors.error;
    fill.setAlpha(28);
    palette.setColor(QPalette::Window, fill);
    label->setPalette(palette);
    return label;
}

QWidget *marketGrid(const QList<QWidget *> &cards, int columns, int height)
{
    auto *grid = new QWidget;
    auto *layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    for (qsizetype i = 0; i < cards.size(); ++i) {
        cards[i]->setFixedHeight(height);
        layout->addWidget(cards[i], int(i / columns), int(i % columns));
    }
    // Equal stretches hold the column widths even when a line is not full: a single card in three
    // columns takes a third of the width.
    for (int c = 0; c < columns; ++c)
        layout->setColumnStretch(c, 1);
    return grid;
}

// The user's text size against the theme's: fonts follow the font
// resolution (the desktop's text scaling), logical pixels do not.
double marketTextScale(const QWidget *widget)
{
    // The resolution comes from the widget's own screen, else from the primary one; with no screen
    // at all the scale is 1.0. A resolution of 120 gives 120 / 96 = 1.25.
    const QScreen *screen = widget->screen() ? widget->screen() : QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInchY() / 96.0 : 1.0;
}

// Chips on as many lines as the width needs, each line left-aligned.
QWidget *marketChipLines(const QList<QPushButton *> &chips, int width, const QString &name)
{
    constexpr int kGap = 6;
    auto *strip = new QWidget;
    strip->setObjectName(name);
    auto *lines = new QVBoxLayout(strip);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(kGap);
    QHBoxLayout *line = nullptr;
    int lineWidth = 0;
    for (QPushButton *chip : chips) {
        // The hint depends on the chip's text and font, so both must be set by now. As minimum
        // width it keeps the layout from squeezing the chip.
        const int chipWidth = chip->sizeHint().width();
        chip->setMinimumWidth(chipWidth);
        // In 200 pixels, chips of 90, 90 and 60 give 90 + 6 + 90 = 186 on the first line; adding 6
        // + 60 makes 252, so the third starts another. A chip wider than the strip gets a line to
        // itself, and no line stays empty.
        if (!line || (lineWidth > 0 && lineWidth + kGap + chipWidth > width)) {
            if (line)
                line->addStretch(1);
            line = new QHBoxLayout;
            line->setSpacing(kGap);
            lines->addLayout(line);
            lineWidth = 0;
        }
        line->addWidget(chip);
        lineWidth += (lineWidth > 0 ? kGap : 0) + chipWidth;
    }
    if (line)
        line->addStretch(1);
    return strip;
}

// Runs a page action and leaves its failure to the state.
void marketRun(QCoro::Task<void> task)
{
    runSettingsAction(std::move(task));
}

// Waits for the dialog and lets it go.
QCoro::Task<void> discardDialogAnswer(QCoro::Task<DialogAnswer> asking)
{
    // The answer isn't needed: the save button starts the upload by itself, and closing the dialog
    // in another way has nothing to follow it up.
    const DialogAnswer closed = co_await std::move(asking);
}

// The save button, and what the form holds off (its close button and its
// category choice), are off while the upload runs.
QCoro::Task<void> marketRunUpload(QPointer<QDialog> dialog, QPointer<QPushButton> save, QList<QPointer<QWidget>> heldOff,
                                  SkillMarketplaceScreenState *state, SkillUploadForm form, QString savingLabel,
                                  QString idleLabel)
{
    // The widgets are held by guarded pointers because the dialog may be destroyed while the
    // upload runs; those that are gone are passed over. heldOff is a parameter of the coroutine,
    // so the reference to it stays valid across the wait.
    const auto hold = [&heldOff](bool off) {
        for (const QPointer<QWidget> &widget : heldOff) {
            if (widget)
                widget->setEnabled(!off);
        }
    };
    if (save) {
        save->setEnabled(false);
        save->setText(savingLabel);
    }
    hold(true);
    const bool stored = co_await state->uploadSkill(std::move(form));
    // A stored upload closes the dialog, so nothing is switched on again. After a failed one the
    // dialog stays open with what the user typed, and the controls come back for another try.
    if (dialog && stored) {
        dialog->accept();
        co_return;
    }
    if (save) {
        save->setEnabled(true);
        save->setText(idleLabel);
    }
    hold(false);
}

} // namespace

// ---------------------------------------------------------------------------

SkillMarketplaceTabView::SkillMarketplaceTabView(SkillMarketplaceScreenState &state, int tab,
                                                 ToviraLocalizationsContext &l10n, QWidget *parent)
    : SettingsPageView(l10n, parent)
    , m_state(state)
    , m_tab(tab)
{
    setObjectName(QStringLiteral("marketplaceTabView-") + QString::number(tab));
    connect(&m_state, &SkillMarketplaceScreenState::changed, this, &SkillMarketplaceTabView::scheduleRebuild);
    // rebuildNow() calls the virtual build(). That works in this constructor, where
    // SkillMarketplaceTabView's override is in place; in the base constructor the override could
    // not be reached yet.
    rebuildNow();
}

void SkillMarketplaceTabView::resizeEvent(QResizeEvent *event)
{
    SettingsPageView::resizeEvent(event);
    // The base class reacts only when the width crosses the desktop limit, but the chip lines and
    // the number of columns here depend on the width itself. When both ask, m_rebuildPosted makes
    // it one rebuild.
    if (viewport()->width() != m_builtWidth)
        scheduleRebuild();
}

void SkillMarketplaceTabView::build(QVBoxLayout *list)
{
    // Noted at the start, so resizeEvent() compares with the width these widgets were made for.
    m_builtWidth = viewport()->width();
    const QMargins padding = list->contentsMargins();
    // rebuildNow() sets the list's margins before it calls build(), so they can be read here: a
    // viewport of 1000 with 28 on either side leaves 944. The lower limit of 0 covers a viewport
    // narrower than its margins.
    const int width = std::max(0, m_builtWidth - padding.left() - padding.right());
    if (m_tab == SkillMarketplaceScreenState::discoverTab)
        buildDiscover(list, width);
    else if (m_tab == SkillMarketplaceScreenState::installedTab)
        buildInstalled(list, width);
    else
        buildCreator(list, width);
}

void SkillMarketplaceTabView::buildDiscover(QVBoxLayout *list, int width)
{
    const ToviraDesktopTheme &theme = marketTheme();
    // The 290 below are the panel's fixed 270 and the row's spacing of 20: if a width of 944
    // counts as wide, 654 remain for the main column.
    const bool wide = isWideMarketplace(width);
    // The ranking panel and its gap take their part of a wide page.
    const int mainWidth = wide ? std::max(0, width - 290) : width;
    auto *row = new QWidget;
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(20);
    auto *main = new QWidget;
    auto *column = new QVBoxLayout(main);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto *search = new QLineEdit(m_state.searchText());
    // rebuildNow() finds the field again by this name to give it back the focus and the caret, so
    // the name must be the same in each build.
    search->setObjectName(QStringLiteral("marketplaceSearch"));
    search->setPlaceholderText(text(QStringLiteral("搜索技能、作者或分类")));
    if (m_state.isSearching()) {
        QAction *clear = search->addAction(toviraGlyph(QStringLiteral("x"), theme.mutedText), QLineEdit::TrailingPosition);
        clear->setToolTip(text(QStringLiteral("清除")));
        connect(clear, &QAction::triggered, this, [this] { marketRun(m_state.clearSearch()); });
    }
    // textEdited, unlike textChanged, is silent when code sets the text. Typing hands the text to
    // the state; search() is started by Enter.
    connect(search, &QLineEdit::textEdited, this, [this](const QString &value) { m_state.setSearchText(value); });
    connect(search, &QLineEdit::returnPressed, this, [this] { marketRun(m_state.search()); });
    column->addWidget(search);

    // The category chips wrap onto as many lines as the width needs; the
    // page is rebuilt when its width changes.
    QList<QPushButton *> chips;
    // The category's untranslated name is its key: it is compared with the selected one, passed to
    // the state and put into the object name, while text() gives what the user reads.
    for (const QString &category : m_state.categories()) {
        QPushButton *chip = marketButton(text(category), ToviraButtonKind::outlined, QStringLiteral("categoryChip-") + category);
        marketMarkSelected(chip, category == m_state.selectedCategory());
        connect(chip, &QPushButton::clicked, this, [this, category] { marketRun(m_state.selectCategory(category)); });
        chips.append(chip);
    }
    // The lines are measured against the main column, not the whole page, which may hold the
    // ranking panel as well.
    column->addWidget(marketChipLines(chips, mainWidth, QStringLiteral("desktopCategoryStrip")));

    if (!m_state.skillsRunnable()) {
        QLabel *note = marketLabel(
            text(QStringLiteral("当前模型暂不执行技能；仍可添加，切换到 Tovira 后使用 / The current model cannot run skills; you can still add them and switch to Tovira to use them.")),
            theme.text.bodySmall, theme.mutedText);
        note->setObjectName(QStringLiteral("marketplaceNotRunnableNote"));
        column->addWidget(note);
    }
    // During a search the heading and the empty text change, and the sections for new and popular
    // skills are left out; the panel of a wide page stays.
    const bool searching = m_state.isSearching();
    column->addWidget(marketSectionHeader(text(searching ? QStringLiteral("搜索结果") : QStringLiteral("为你推荐"))));
    const QList<SkillItem> skills = m_state.desktopDiscoverySkills();
    if (skills.isEmpty()) {
        column->addWidget(marketEmptyText(text(searching ? QStringLiteral("没有找到相关技能") : QStringLiteral("暂无推荐技能")),
                                          QStringLiteral("marketplaceDiscoverEmpty")));
    } else {
        QList<QWidget *> cards;
        for (const SkillItem &skill : skills)
            cards.append(skillCard(skill));
        // The column count starts from the page's width and the height from the text scale:
        // marketGrid() fixes the height, so larger fonts need a larger card.
        column->addWidget(marketGrid(cards, discoverColumns(discoverContentWidth(width)), scaledDesktopCardExtent(206, 90, marketTextScale(this))));
    }
    if (!searching && !m_state.newest().isEmpty()) {
        column->addWidget(marketSectionHeader(text(QStringLiteral("近期上新"))));
        column->addWidget(compactRow(m_state.newest().mid(0, 3), mainWidth));
    }
    // The narrow page's replacement for the ranking panel: up to five skills in tiles and a link
    // to the full list. It needs no check for an empty list, since compactRow() puts a text in its
    // place.
    if (!wide && !searching) {
        column->addWidget(marketSectionHeader(text(QStringLiteral("本周热门")), text(QStringLiteral("查看全部")),
                                              [this] { Q_EMIT rankingsRequested(); }));
        column->addWidget(compactRow(m_state.trending().mid(0, 5), mainWidth));
    }
    column->addStretch(1);
    rowLayout->addWidget(main, 1);
    if (wide) {
        QWidget *panel = rankingPanel();
        panel->setFixedWidth(270);
        rowLayout->addWidget(panel, 0, Qt::AlignTop);
    }
    list->addWidget(row);
}

// The click handlers keep a copy of the skill, as the list it came from may be replaced before the
// user clicks.
QWidget *SkillMarketplaceTabView::skillCard(const SkillItem &skill)
{
    const ToviraDesktopTheme &theme = marketTheme();
    auto *card = new MarketplaceCard([this, skill] { Q_EMIT detailsRequested(skill); });
    card->setObjectName(QStringLiteral("desktopSkillCard-") + skill.id);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(6);
    layout->addWidget(marketBold(text(skill.name), theme.text.titleMedium, 2));
    layout->addWidget(marketLabel(skill.summary.isEmpty() ? text(QStringLiteral("暂无简介")) : text(skill.summary),
                                  theme.text.bodySmall, theme.mutedText, 3));
    // Pushes the facts and the footer to the bottom of the fixed height, whatever the length of
    // the name and the summary.
    layout->addStretch(1);
    layout->addWidget(marketLabel(skillFactsLine({skillAuthor(skill), text(skill.category)}), theme.text.bodySmall,
                                  theme.mutedText, 1));
    auto *footer = new QHBoxLayout;
    footer->addWidget(marketLabel(text(skill.priceLabel()), theme.text.bodySmall, theme.colors.primary, 1), 1);
    // Busy wins over installed in the choice of the label. The button is on only when the state
    // allows installing and the skill is neither installed nor busy, so a build made during an
    // installation shows it off.
    const bool busy = m_state.isBusy(skill.id);
    const QString label = busy ? QStringLiteral("添加中 / Adding...")
                        : skill.installed ? QStringLiteral("已添加 / Added")
                                          : QStringLiteral("添加 / Add");
    QPushButton *add = marketButton(text(label), ToviraButtonKind::filled, QStringLiteral("skillAddButton"));
    add->setEnabled(m_state.canInstallSkills() && !skill.installed && !busy);
    connect(add, &QPushButton::clicked, this, [this, skill] { marketRun(m_state.installSkill(skill)); });
    footer->addWidget(add);
    layout->addLayout(footer);
    return card;
}

QWidget *SkillMarketplaceTabView::compactRow(const QList<SkillItem> &skills, int width)
{
    const ToviraDesktopTheme &theme = marketTheme();
    // Must return before the columns are worked out: std::clamp with an upper limit of 0 below its
    // lower limit of 1 is undefined.
    if (skills.isEmpty())
        return marketEmptyText(text(QStringLiteral("暂无数据")), QStringLiteral("compactRowEmpty"));
    // Tiles of about 220 px, as many to a line as the width holds; the rest
    // wrap to the next line instead of running off the page's side.
    constexpr int kTileWidth = 220;
    constexpr int kGap = 12;
    // The gap added to the width pays for the last tile, which has none after it. Three tiles need
    // 3 * 220 + 2 * 12 = 684, and (684 + 12) / 232 is exactly 3; at 683 the division gives 2.
    // There are never more columns than skills.
    const int columns = std::clamp((width + kGap) / (kTileWidth + kGap), 1, int(skills.size()));
    auto *row = new QWidget;
    auto *layout = new QGridLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kGap);
    for (qsizetype i = 0; i < skills.size(); ++i) {
        const SkillItem skill = skills[i];
        auto *tile = new MarketplaceCard([this, skill] { Q_EMIT detailsRequested(skill); });
        tile->setObjectName(QStringLiteral("desktopCompactSkill-") + skill.id);
        // A minimum of 0 and the Ignored policy let a tile shrink on a page narrower than 220,
        // while the maximum keeps it from growing beyond that.
        tile->setMinimumWidth(0);
        tile->setMaximumWidth(kTileWidth);
        tile->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        auto *tileLayout = new QVBoxLayout(tile);
        tileLayout->setContentsMargins(12, 10, 12, 10);
        tileLayout->addWidget(marketBold(text(skill.name), theme.text.bodyMedium, 1));
        tileLayout->addWidget(marketLabel(text(QStringLiteral("{category} · {count} 人使用"),
                                               {{QStringLiteral("category"), text(skill.category)},
                                                {QStringLiteral("count"), skill.uniqueUsers}}),
                                          theme.text.bodySmall, theme.mutedText, 1));
        layout->addWidget(tile, int(i / columns), int(i % columns));
    }
    for (int c = 0; c < columns; ++c)
        layout->setColumnStretch(c, 1);
    return row;
}

QWidget *SkillMarketplaceTabView::rankingPanel()
{
    const ToviraDesktopTheme &theme = marketTheme();
    // The panel is a card without a click of its own; each row inside is a card that opens its
    // skill.
    auto *panel = new MarketplaceCard({});
    panel->setObjectName(QStringLiteral("desktopRankingPanel"));
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->addWidget(marketBold(text(QStringLiteral("本周热门")), theme.text.titleMedium));
    const QList<SkillItem> trending = m_state.trending().mid(0, 10);
    if (trending.isEmpty())
        layout->addWidget(marketEmptyText(text(QStringLiteral("暂无榜单数据")), QStringLiteral("rankingPanelEmpty")));
    for (qsizetype i = 0; i < trending.size(); ++i) {
        const SkillItem skill = trending[i];
        auto *row = new MarketplaceCard([this, skill] { Q_EMIT detailsRequested(skill); });
        row->setObjectName(QStringLiteral("desktopRankingRow-") + skill.id);
        // Same selector as in MarketplaceCard, so this sheet takes the place of the border and
        // background set by its constructor.
        row->setStyleSheet(QStringLiteral("QFrame[marketplaceCard=\"true\"] { border: none; background: transparent; }"));
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 4, 0, 4);
        // The place is the position in the list, not skill.rank: the first entry is 1. The palette
        // is changed after marketBold(), to set the first three apart in the primary colour.
        QLabel *place = marketBold(QString::number(i + 1), theme.text.bodyMedium);
        QPalette palette = place->palette();
        palette.setColor(QPalette::WindowText, i < 3 ? theme.colors.primary : theme.mutedText);
        place->setPalette(palette);
        place->setFixedWidth(22);
        rowLayout->addWidget(place);
        rowLayout->addWidget(marketLabel(text(skill.name), theme.text.bodyMedium, QColor(), 1), 1);
        rowLayout->addWidget(marketLabel(QString::number(skill.uniqueUsers), theme.text.bodySmall, theme.mutedText, 1));
        layout->addWidget(row);
    }
    QPushButton *all = marketButton(text(QStringLiteral("查看全部")), ToviraButtonKind::text,
                                    QStringLiteral("rankingPanelViewAll"));
    connect(all, &QPushButton::clicked, this, [this] { Q_EMIT rankingsRequested(); });
    layout->addWidget(all);
    return panel;
}

void SkillMarketplaceTabView::buildInstalled(QVBoxLayout *list, int width)
{
    list->addWidget(marketSectionHeader(text(QStringLiteral("已添加的技能"))));
    if (m_state.installed().isEmpty()) {
        list->addWidget(marketEmptyText(text(QStringLiteral("暂无已添加技能")), QStringLiteral("installedEmpty")));
        return;
    }
    QList<QWidget *> cards;
    for (const SkillItem &skill : m_state.installed())
        cards.append(installedCard(skill));
    // The same columns and heights as for the user's own skills in buildCreator(), so a change
    // here belongs there too.
    list->addWidget(marketGrid(cards, ownedColumns(width), scaledDesktopCardExtent(164, 78, marketTextScale(this))));
}

QWidget *SkillMarketplaceTabView::installedCard(const SkillItem &skill)
{
    const ToviraDesktopTheme &theme = marketTheme();
    auto *card = new MarketplaceCard([this, skill] { Q_EMIT detailsRequested(skill); });
    card->setObjectName(QStringLiteral("desktopInstalledSkillCard-") + skill.id);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->addWidget(marketBold(text(skill.name), theme.text.titleMedium, 2));
    layout->addWidget(marketLabel(skillFactsLine({text(skill.category), text(skill.priceLabel())}),
                                  theme.text.bodySmall, theme.mutedText, 1));
    layout->addStretch(1);
    auto *footer = new QHBoxLayout;
    footer->addWidget(marketLabel(text(skill.enabled ? QStringLiteral("已启用") : QStringLiteral("已停用")),
                                  theme.text.bodySmall, QColor(), 1), 1);
    const bool busy = m_state.isBusy(skill.id);
    auto *toggle = new ToviraSwitch(theme);
    toggle->setObjectName(QStringLiteral("installedSkillSwitch"));
    toggle->setCheckable(true);
    // Shown off while the current model cannot run skills, even for an enabled skill; the text to
    // its left still gives the stored setting.
    toggle->setChecked(skill.enabled && m_state.skillsRunnable());
    toggle->setEnabled(m_state.skillsRunnable() && !busy);
    connect(toggle, &ToviraSwitch::clicked, this, [this, skill, toggle] {
        // The click has already flipped the switch, so it is first put back to the known value and
        // then the state is asked for the opposite. For an enabled skill it shows on again and
        // setSkillEnabled() gets false; a rebuild after the change shows the result, and a failure
        // leaves nothing to undo.
        toggle->setChecked(skill.enabled);
        marketRun(m_state.setSkillEnabled(skill, !skill.enabled));
    });
    footer->addWidget(toggle);
    auto *remove = new QPushButton;
    remove->setObjectName(QStringLiteral("installedSkillRemove"));
    remove->setIcon(toviraGlyph(QStringLiteral("x"), theme.colors.onSurface));
    remove->setToolTip(text(QStringLiteral("移除")));
    setToviraButtonKind(remove, ToviraButtonKind::icon);
    remove->setEnabled(!busy);
    connect(remove, &QPushButton::clicked, this, [this, skill] { marketRun(m_state.uninstallSkill(skill)); });
    footer->addWidget(remove);
    layout->addLayout(footer);
    return card;
}

void SkillMarketplaceTabView::buildCreator(QVBoxLayout *list, int width)
{
    const ToviraDesktopTheme &theme = marketTheme();
    auto *guide = new MarketplaceCard({});
    guide->setObjectName(QStringLiteral("creatorGuide"));
    auto *guideLayout = new QVBoxLayout(guide);
    guideLayout->setContentsMargins(16, 14, 16, 14);
    guideLayout->addWidget(marketBold(text(QStringLiteral("创建技能")), theme.text.titleMedium));
    guideLayout->addWidget(marketLabel(text(QStringLiteral("描述需求  →  与 AI 完善  →  测试技能  →  提交发布")),
                                       theme.text.bodyMedium, theme.mutedText));
    auto *guideButtons = new QHBoxLayout;
    QPushButton *create = marketButton(
        text(m_state.aiCreationRunning() ? QStringLiteral("创建中") : QStringLiteral("创建我的技能")),
        ToviraButtonKind::filled, QStringLiteral("creatorCreateWithAi"));
    // The creation button is off while a creation runs, the upload button is not; both need a
    // model that runs skills.
    create->setEnabled(m_state.skillsRunnable() && !m_state.aiCreationRunning());
    connect(create, &QPushButton::clicked, this, [this] { marketRun(m_state.createSkillWithAi()); });
    guideButtons->addWidget(create);
    QPushButton *upload = marketButton(text(QStringLiteral("上传技能")), ToviraButtonKind::outlined,
                                       QStringLiteral("creatorUpload"));
    upload->setEnabled(m_state.skillsRunnable());
    connect(upload, &QPushButton::clicked, this, &SkillMarketplaceTabView::uploadRequested);
    guideButtons->addWidget(upload);
    guideButtons->addStretch(1);
    guideLayout->addLayout(guideButtons);
    if (!m_state.skillsRunnable()) {
        // Both buttons wait for a model that runs skills: say so here too.
        QLabel *note = marketLabel(
            text(QStringLiteral("当前模型暂不执行技能；仍可添加，切换到 Tovira 后使用 / The current model cannot run skills; you can still add them and switch to Tovira to use them.")),
            theme.text.bodySmall, theme.mutedText);
        note->setObjectName(QStringLiteral("creatorNotRunnableNote"));
        guideLayout->addWidget(note);
    }
    list->addWidget(guide);

    const CreatorFinance &finance = m_state.finance();
    auto *money = new MarketplaceCard({});
    money->setObjectName(QStringLiteral("creatorFinance"));
    auto *moneyLayout = new QVBoxLayout(money);
    moneyLayout->setContentsMargins(16, 14, 16, 14);
    moneyLayout->addWidget(marketBold(text(QStringLiteral("收入与提现")), theme.text.titleMedium));
    auto *balances = new QHBoxLayout;
    // Pairs each label with its amount, so the four are laid out in this order. The labels are
    // UTF-8 keys which text() looks up.
    const std::pair<const char *, qint64> items[] = {{"待结算", finance.pendingMicro},
                                                     {"可提现", finance.availableMicro},
                                                     {"处理中", finance.frozenMicro},
                                                     {"已支付", finance.paidMicro}};
    for (const auto &[label, amount] : items) {
        auto *item = new QHBoxLayout;
        item->addWidget(marketLabel(text(QString::fromUtf8(label)), theme.text.bodySmall, theme.mutedText, 1));
        item->addWidget(marketBold(creditsLabel(amount), theme.text.bodyLarge, 1));
        item->addStretch(1);
        balances->addLayout(item, 1);
    }
    moneyLayout->addLayout(balances);
    auto *actions = new QHBoxLayout;
    QPushButton *account = marketButton(
        text(QStringLiteral("收款信息 · {account}"),
             {{QStringLiteral("account"), text(payoutAccountLabel(finance.payoutAccountStatus))}}),
        ToviraButtonKind::outlined, QStringLiteral("creatorPayoutAccount"));
    account->setEnabled(!m_state.creatorRefreshRunning());
    connect(account, &QPushButton::clicked, this, &SkillMarketplaceTabView::payoutAccountRequested);
    actions->addWidget(account);
    QPushButton *payout = marketButton(text(QStringLiteral("申请提现")), ToviraButtonKind::filled,
                                       QStringLiteral("creatorRequestPayout"));
    payout->setEnabled(m_state.canRequestPayout());
    connect(payout, &QPushButton::clicked, this, &SkillMarketplaceTabView::payoutRequested);
    actions->addWidget(payout);
    if (finance.minimumPayoutMicro > 0) {
        QLabel *minimum = marketLabel(
            text(QStringLiteral("最低 {amount}"), {{QStringLiteral("amount"), creditsLabel(finance.minimumPayoutMicro)}}),
            theme.text.bodySmall, theme.mutedText, 1);
        minimum->setObjectName(QStringLiteral("creatorMinimumPayout"));
        actions->addWidget(minimum);
    }
    // first() needs a list that isn't empty, so the check must stay. The first entry is shown as
    // the latest request, which relies on the list having the newest in front.
    if (!finance.payoutRequestStatuses.isEmpty()) {
        QLabel *latest = marketLabel(
            text(QStringLiteral("最近申请 {status}"),
                 {{QStringLiteral("status"), text(payoutStatusLabel(finance.payoutRequestStatuses.first()))}}),
            theme.text.bodySmall, theme.mutedText, 1);
        latest->setObjectName(QStringLiteral("creatorLatestPayout"));
        actions->addWidget(latest);
    }
    actions->addStretch(1);
    moneyLayout->addLayout(actions);
    list->addWidget(money);

    list->addWidget(marketSectionHeader(text(QStringLiteral("我的技能"))));
    // Returns here for a creator without skills, so anything to be shown to such a user too
    // belongs above.
    if (m_state.creatorSkills().isEmpty()) {
        list->addWidget(marketEmptyText(text(QStringLiteral("暂无上传的技能")), QStringLiteral("creatorSkillsEmpty")));
        return;
    }
    QList<QWidget *> cards;
    for (const SkillItem &skill : m_state.creatorSkills())
        cards.append(ownedCard(skill));
    list->addWidget(marketGrid(cards, ownedColumns(width), scaledDesktopCardExtent(164, 78, marketTextScale(this))));
}

QWidget *SkillMarketplaceTabView::ownedCard(const SkillItem &skill)
{
    const ToviraDesktopTheme &theme = marketTheme();
    // No click is passed in, so these cards don't open the details; submitting a draft is their
    // one action.
    auto *card = new MarketplaceCard({});
    card->setObjectName(QStringLiteral("desktopOwnedSkillCard-") + skill.id);
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->addWidget(marketBold(text(skill.name), theme.text.titleMedium, 2));
    layout->addWidget(marketLabel(skillFactsLine({text(skill.category), text(creatorSkillStatusLabel(skill.status)),
                                                  text(skill.priceLabel())}),
                                  theme.text.bodySmall, theme.mutedText, 1));
    layout->addStretch(1);
    // Compared with the raw status, not the translated label. In any other status the card has no
    // button.
    if (skill.status == QLatin1String("draft")) {
        const bool busy = m_state.isBusy(skill.id);
        QPushButton *submit = marketButton(text(busy ? QStringLiteral("提交中") : QStringLiteral("提交审核")),
                                           ToviraButtonKind::outlined, QStringLiteral("ownedSkillSubmit"));
        submit->setEnabled(!busy);
        connect(submit, &QPushButton::clicked, this, [this, skill] { marketRun(m_state.submitSkill(skill)); });
        layout->addWidget(submit, 0, Qt::AlignLeft);
    }
    return card;
}

// ---------------------------------------------------------------------------

SkillMarketplaceScreen::SkillMarketplaceScreen(SkillPagesServices &services, ToviraLocalizationsContext &l10n,
                                               SettingsPageStack &navigator, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
    , m_l10n(l10n)
    , m_navigator(navigator)
{
    setObjectName(QStringLiteral("skillMarketplaceScreen"));
    // The callback is handed to the state; should it be called after the screen is gone, the
    // guarded pointer turns the call into nothing.
    QPointer<SkillMarketplaceScreen> self(this);
    std::function<void(QString)> openSession = [self](QString sessionId) {
        if (self)
            Q_EMIT self->openSessionRequested(sessionId);
    };
    // Made before the tab views, which take a reference to it and read it in their constructors.
    m_state = new SkillMarketplaceScreenState(
        SkillMarketplaceParts{services.api, services.marketplaceCache, services.installers,
                              services.userEndpointSelected, openSession},
        this);
    const ToviraDesktopTheme &theme = marketTheme();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 16, 28, 0);
    // The title, the tabs and the upload button on one line; in a narrow
    // window the tabs go to a line of their own below.
    m_header = new QGridLayout;
    m_header->setHorizontalSpacing(20);
    m_header->setVerticalSpacing(8);
    // The title, the tabs and the upload button get their texts in refreshChrome(), which also
    // runs on a language change.
    m_title = marketBold(QString(), theme.text.titleLarge);
    m_title->setObjectName(QStringLiteral("marketplaceTitle"));
    m_title->setWordWrap(false);
    m_tabs = new QWidget;
    m_tabs->setObjectName(QStringLiteral("desktopMarketplaceTabs"));
    auto *tabsLayout = new QHBoxLayout(m_tabs);
    tabsLayout->setContentsMargins(0, 0, 0, 0);
    // One numbering runs through it all: the tab's number in the state, its button in m_tabButtons
    // and its page in m_views, so the three have to keep the same order.
    for (int i = 0; i < 3; ++i) {
        QPushButton *tab = marketButton(QString(), ToviraButtonKind::text, QStringLiteral("marketplaceTab-%1").arg(i));
        connect(tab, &QPushButton::clicked, this, [this, i] { selectTab(i); });
        tabsLayout->addWidget(tab);
        m_tabButtons.append(tab);
    }
    m_upload = marketButton(QString(), ToviraButtonKind::filled, QStringLiteral("marketplaceUpload"));
    connect(m_upload, &QPushButton::clicked, this, &SkillMarketplaceScreen::showCreateSkill);
    layout->addLayout(m_header);
    m_error = marketInlineError(QString());
    layout->addWidget(m_error);
    m_views = new QStackedWidget;
    for (int i = 0; i < 3; ++i) {
        // The views emit requests and open nothing themselves; the screen, which has the services
        // and the navigator, acts on them.
        auto *view = new SkillMarketplaceTabView(*m_state, i, l10n);
        connect(view, &SkillMarketplaceTabView::detailsRequested, this, &SkillMarketplaceScreen::openSkillDetails);
        connect(view, &SkillMarketplaceTabView::rankingsRequested, this, &SkillMarketplaceScreen::openRankings);
        connect(view, &SkillMarketplaceTabView::uploadRequested, this, &SkillMarketplaceScreen::showCreateSkill);
        connect(view, &SkillMarketplaceTabView::payoutAccountRequested, this,
                &SkillMarketplaceScreen::showPayoutAccountDialog);
        connect(view, &SkillMarketplaceTabView::payoutRequested, this, &SkillMarketplaceScreen::requestPayout);
        // Pulling a tab down refreshes what it lists, showing a failure.
        SkillMarketplaceScreenState *state = m_state;
        SilentRefreshRegion::Refresh refresh;
        // Each tab reloads its own data. What goes into m_views is the region around the view, so
        // a page taken from there isn't a SkillMarketplaceTabView.
        if (i == 0)
            refresh = [state] { return state->refreshDiscovery(true); };
        else if (i == 1)
            refresh = [state] { return state->refreshInstalled(true); };
        else
            refresh = [state] { return state->refreshCreator(true); };
        m_views->addWidget(new SilentRefreshRegion(std::move(refresh), view));
    }
    layout->addWidget(m_views, 1);
    connect(m_state, &SkillMarketplaceScreenState::changed, this, &SkillMarketplaceScreen::refreshChrome);
    connect(&m_l10n, &ToviraLocalizationsContext::localeChanged, this, &SkillMarketplaceScreen::refreshChrome);
    // Fills in the texts and marks the selected tab before bootstrap() is started, so the frame is
    // complete while that still waits.
    refreshChrome();
    marketRun(m_state->bootstrap());
}

SkillMarketplaceScreen::~SkillMarketplaceScreen()
{
    // m_state is a child and is deleted later, by the base class, so it is still valid here.
    // Closing it first tells it that its page is going away.
    m_state->close();
}

void SkillMarketplaceScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeHeader();
}

void SkillMarketplaceScreen::placeHeader()
{
    // The 2 * 20 are the grid's two gaps. With parts of 120, 260 and 100 one line needs 520
    // pixels, and with margins of 28 on both sides a screen below 576 puts the tabs underneath.
    const int oneLine = m_title->sizeHint().width() + m_tabs->sizeHint().width() + m_upload->sizeHint().width() + 2 * 20;
    const QMargins margins = layout()->contentsMargins();
    const bool narrow = width() - margins.left() - margins.right() < oneLine;
    // A resize that keeps the same arrangement leaves early; refreshChrome() clears m_headerPlaced
    // to force a new placement.
    if (m_headerPlaced && narrow == m_headerNarrow)
        return;
    m_headerPlaced = true;
    m_headerNarrow = narrow;
    m_header->removeWidget(m_title);
    m_header->removeWidget(m_tabs);
    m_header->removeWidget(m_upload);
    m_header->addWidget(m_title, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    if (narrow) {
        m_header->addWidget(m_upload, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
        m_header->addWidget(m_tabs, 1, 0, 1, 3, Qt::AlignLeft);
    } else {
        m_header->addWidget(m_tabs, 0, 1, Qt::AlignLeft | Qt::AlignVCenter);
        m_header->addWidget(m_upload, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
    }
    // The middle column takes the spare width in both arrangements, which holds the upload button
    // at the right edge.
    m_header->setColumnStretch(1, 1);
}

// Brings the parts around the tab pages in line with the state. It runs on each change the state
// reports, on a language switch and after a click on a tab, so it sets everything anew and starts
// no action.
void SkillMarketplaceScreen::refreshChrome()
{
    m_title->setText(m_l10n.tr(QStringLiteral("技能商城")));
    const QStringList labels{QStringLiteral("发现"), QStringLiteral("已添加"), QStringLiteral("创作中心")};
    for (int i = 0; i < 3; ++i) {
        m_tabButtons[i]->setText(m_l10n.tr(labels[i]));
        marketMarkSelected(m_tabButtons[i], i == m_state->tab());
    }
    m_upload->setText(m_l10n.tr(QStringLiteral("上传技能")));
    // The labels' widths change with the language.
    m_headerPlaced = false;
    placeHeader();
    m_upload->setEnabled(m_state->skillsRunnable());
    m_error->setText(m_state->errorText());
    m_error->setVisible(!m_state->errorText().isEmpty());
    m_views->setCurrentIndex(m_state->tab());
}

void SkillMarketplaceScreen::selectTab(int tab)
{
    m_state->onTabChanged(tab);
    // Called directly, so the tab changes at once whether or not the state reports a change for
    // it.
    refreshChrome();
}

void SkillMarketplaceScreen::openSkillDetails(const SkillItem &skill)
{
    // The action captures pointers to the services and plain values, not the screen or the skill,
    // so it doesn't depend on either staying alive; the services must outlive it.
    SkillComponentInstallers *installers = &m_services.installers;
    ApiService *api = &m_services.api;
    const QString id = skill.id;
    const qint64 price = skill.priceMicro;
    SkillAddAction add = [installers, api, id, price] { return installSkillWithComponent(*installers, *api, id, price); };
    // The details screen makes the state its child, and the navigator owns the screen once it is
    // pushed.
    auto *details = new SkillDetailsScreen(new SkillDetailsScreenState(skill, m_state->canInstallSkills(), add), m_l10n);
    connect(details, &SkillDetailsScreen::finished, this, [this](bool done) {
        // The details are the top page when they finish, so pop() takes off the right one. With
        // false the lists are left as they are.
        m_navigator.pop();
        if (done)
            marketRun(m_state->refreshAfterChange());
    });
    m_navigator.push(details);
}

void SkillMarketplaceScreen::openRankings()
{
    auto *state = new SkillRankingScreenState(m_services.api, m_services.installers, m_state->categories(),
                                              m_state->selectedCategory(), m_state->canInstallSkills());
    auto *rankings = new SkillRankingScreen(state, m_l10n, m_navigator);
    connect(rankings, &SkillRankingScreen::finished, this, [this](bool changed) {
        m_navigator.pop();
        if (changed)
            marketRun(m_state->refreshAfterChange());
    });
    m_navigator.push(rankings);
}

void SkillMarketplaceScreen::showCreateSkill()
{
    // Reached from the header and from the creator tab, so the check stands here, whatever the
    // state of the buttons.
    if (!m_state->skillsRunnable())
        return;
    QDialog *dialog = makeSettingsDialog(this, m_l10n.tr(QStringLiteral("上传技能")));
    dialog->setObjectName(QStringLiteral("skillUploadDialog"));
    QPushButton *close = addSettingsDialogCloseButton(dialog, m_l10n.tr(QStringLiteral("关闭")));
    close->setObjectName(QStringLiteral("uploadClose"));
    dialog->setMaximumWidth(760);
    // At most 86 percent of the window's height: 774 of 900 pixels.
    if (window())
        dialog->setMaximumHeight(int(window()->height() * 0.86));
    auto *form = new QFormLayout;
    // Makes a field, names it, adds its row to the form and returns it for the save handler to
    // read. The rows appear in the order of the calls.
    auto field = [&](const char *label, const char *name) {
        auto *edit = new QLineEdit;
        edit->setObjectName(QString::fromUtf8(name));
        form->addRow(m_l10n.tr(QString::fromUtf8(label)), edit);
        return edit;
    };
    QLineEdit *name = field("名称", "uploadName");
    QLineEdit *summary = field("简介", "uploadSummary");
    auto *category = new QComboBox;
    category->setObjectName(QStringLiteral("uploadCategory"));
    // The entry 全部 stands for all categories in the filter and can't be a skill's own, so it is
    // left out. Each item shows the translation and keeps the key as its data.
    for (const QString &entry : m_state->categories()) {
        if (entry != QStringLiteral("全部"))
            category->addItem(m_l10n.tr(entry), entry);
    }
    // findData() gives -1 when the preferred category is missing; the first entry is taken then.
    const int personal = category->findData(QStringLiteral("个人效率"));
    category->setCurrentIndex(personal >= 0 ? personal : 0);
    form->addRow(m_l10n.tr(QStringLiteral("分类")), category);
    QLineEdit *keywords = field("触发关键词", "uploadKeywords");
    keywords->setPlaceholderText(m_l10n.tr(QStringLiteral("生成PPT，演示文稿")));
    QLineEdit *price = field("每次调用积分", "uploadPrice");
    price->setText(QStringLiteral("0"));
    QLineEdit *source = field("源码地址（可选）", "uploadSourceUrl");
    QLineEdit *license = field("许可证（如 MIT，可选）", "uploadLicense");
    QLineEdit *licenseUrl = field("许可证地址（可选）", "uploadLicenseUrl");
    auto *attribution = new QPlainTextEdit;
    attribution->setObjectName(QStringLiteral("uploadAttribution"));
    attribution->setFixedHeight(QFontMetrics(attribution->font()).lineSpacing() * 3 + 12);
    form->addRow(m_l10n.tr(QStringLiteral("署名与声明（可选）")), attribution);
    static_cast<QVBoxLayout *>(dialog->layout())->addLayout(form);
    auto *contentHeader = new QHBoxLayout;
    contentHeader->addWidget(new QLabel(m_l10n.tr(QStringLiteral("技能内容"))), 1);
    QPushButton *import = marketButton(m_l10n.tr(QStringLiteral("导入 Markdown")), ToviraButtonKind::text,
                                       QStringLiteral("uploadImportMarkdown"));
    contentHeader->addWidget(import);
    static_cast<QVBoxLayout *>(dialog->layout())->addLayout(contentHeader);
    auto *content = new QPlainTextEdit;
    content->setObjectName(QStringLiteral("uploadContent"));
    content->setMinimumHeight(QFontMetrics(content->font()).lineSpacing() * 8 + 12);
    content->setMaximumHeight(QFontMetrics(content->font()).lineSpacing() * 14 + 12);
    dialog->layout()->addWidget(content);
    const QString importTitle = m_l10n.tr(QStringLiteral("导入 Markdown"));
    connect(import, &QPushButton::clicked, dialog, [content, dialog, importTitle] {
        // The file dialog is awaited through QCoro::connect() with the content field as context,
        // so the callback is skipped if the upload dialog is destroyed meanwhile.
        QCoro::connect(askOpenFiles(dialog, importTitle, QStringLiteral("Skill (*.md *.txt *.json *.kelvra-skill)"), false),
                       content, [content](const QStringList &paths) {
                           if (paths.isEmpty())
                               return;
                           QFile file(paths.constFirst());
                           // A file that cannot be read leaves the content as it was.
                           if (file.open(QIODevice::ReadOnly))
                               content->setPlainText(QString::fromUtf8(file.readAll()));
                       });
    });
    const QString idle = m_l10n.tr(QStringLiteral("保存草稿"));
    const QString saving = m_l10n.tr(QStringLiteral("上传中"));
    QPushButton *save = marketButton(idle, ToviraButtonKind::filled, QStringLiteral("uploadSave"));
    dialog->layout()->addWidget(save);
    // Guarded pointers, because the upload may end after the dialog is closed and gone.
    QPointer<QDialog> dialogGuard(dialog);
    QPointer<QPushButton> saveGuard(save);
    const QList<QPointer<QWidget>> heldOff{QPointer<QWidget>(close), QPointer<QWidget>(category)};
    SkillMarketplaceScreenState *state = m_state;
    // The fields are read at the moment of the click, so a second try after a failure sends the
    // corrected texts. The category goes out as its key, not as the translated name.
    connect(save, &QPushButton::clicked, dialog, [=] {
        SkillUploadForm values;
        values.name = name->text();
        values.summary = summary->text();
        values.category = category->currentData().toString();
        values.triggerKeywords = keywords->text();
        values.price = price->text();
        values.sourceUrl = source->text();
        values.licenseSpdx = license->text();
        values.licenseUrl = licenseUrl->text();
        values.attribution = attribution->toPlainText();
        values.content = content->toPlainText();
        marketRun(marketRunUpload(dialogGuard, saveGuard, heldOff, state, values, saving, idle));
    });
    // The save button closes it once the upload is stored; the close button
    // and a click outside it close it as cancelled.
    marketRun(discardDialogAnswer(askDialog(dialog, DialogDismissal::outsideClick)));
}

void SkillMarketplaceScreen::showPayoutAccountDialog()
{
    marketRun(askPayoutAccount());
}

QCoro::Task<void> SkillMarketplaceScreen::askPayoutAccount()
{
    // Taken before the wait, since the screen may be destroyed while the dialog is open.
    QPointer<SkillMarketplaceScreen> self(this);
    QDialog *dialog = makeSettingsDialog(this, m_l10n.tr(QStringLiteral("收款信息")));
    dialog->setObjectName(QStringLiteral("payoutAccountDialog"));
    dialog->setFixedWidth(420);
    auto *form = new QFormLayout;
    auto *method = new QLineEdit;
    auto *payee = new QLineEdit;
    auto *number = new QLineEdit;
    form->addRow(m_l10n.tr(QStringLiteral("收款方式")), method);
    form->addRow(m_l10n.tr(QStringLiteral("收款人")), payee);
    form->addRow(m_l10n.tr(QStringLiteral("收款账号")), number);
    static_cast<QVBoxLayout *>(dialog->layout())->addLayout(form);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton *cancel = marketButton(m_l10n.tr(QStringLiteral("取消")), ToviraButtonKind::text, QStringLiteral("payoutCancel"));
    QPushButton *submit = marketButton(m_l10n.tr(QStringLiteral("提交审核")), ToviraButtonKind::filled, QStringLiteral("payoutSubmit"));
    buttons->addWidget(cancel);
    buttons->addWidget(submit);
    static_cast<QVBoxLayout *>(dialog->layout())->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // With a blank field the click does nothing and the dialog stays open. The trimming is for
    // this check; the texts go on as typed.
    connect(submit, &QPushButton::clicked, dialog, [method, payee, number, dialog] {
        if (!method->text().trimmed().isEmpty() && !payee->text().trimmed().isEmpty()
            && !number->text().trimmed().isEmpty())
            dialog->accept();
    });
    const DialogAnswer answer = co_await askDialog(dialog);
    // The screen has to be checked before m_state is touched, because the state is destroyed with
    // it; a cancelled dialog ends here as well.
    if (!self || !answer.accepted())
        co_return;
    co_await m_state->updatePayoutAccount(method->text(), payee->text(), number->text());
}

void SkillMarketplaceScreen::requestPayout()
{
    marketRun(askPayout());
}

QCoro::Task<void> SkillMarketplaceScreen::askPayout()
{
    QPointer<SkillMarketplaceScreen> self(this);
    QDialog *dialog = makeSettingsDialog(this, m_l10n.tr(QStringLiteral("申请提现")));
    // The amount is for the user to read: requestPayout() is called without it after the
    // confirmation.
    addSettingsDialogText(dialog, m_l10n.tr(QStringLiteral("申请提现 {amount}？"),
                                            {{QStringLiteral("amount"), creditsLabel(m_state->finance().availableMicro)}}));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton *no = marketButton(m_l10n.tr(QStringLiteral("取消")), ToviraButtonKind::text, QStringLiteral("payoutNo"));
    QPushButton *yes = marketButton(m_l10n.tr(QStringLiteral("确认")), ToviraButtonKind::filled, QStringLiteral("payoutYes"));
    buttons->addWidget(no);
    buttons->addWidget(yes);
    static_cast<QVBoxLayout *>(dialog->layout())->addLayout(buttons);
    connect(no, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(yes, &QPushButton::clicked, dialog, &QDialog::accept);
    const DialogAnswer answer = co_await askDialog(dialog);
    if (!self || answer.result() != QDialog::Accepted)
        co_return;
    co_await m_state->requestPayout();
}

// ---------------------------------------------------------------------------

SkillRankingScreen::SkillRankingScreen(SkillRankingScreenState *state, ToviraLocalizationsContext &l10n,
                                       SettingsPageStack &navigator, QWidget *parent)
    : QWidget(parent)
    , m_state(state)
    , m_l10n(l10n)
    , m_navigator(navigator)
{
    setObjectName(QStringLiteral("skillRankingScreen"));
    // The screen takes the state over, so the caller needn't keep or delete it.
    m_state->setParent(this);
    auto *layout = new QVBoxLayout(this);
    auto *bar = new SimpleAppBar(m_l10n.tr(QStringLiteral("排行榜")), m_l10n.tr(QStringLiteral("返回")));
    connect(bar, &SimpleAppBar::backRequested, this, [this] {
        // The state is closed first, because the receiver of finished() pops this page.
        // changedSkills() is what lets the marketplace decide whether to refresh.
        m_state->close();
        Q_EMIT finished(m_state->changedSkills());
    });
    layout->addWidget(bar);
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The body and its layout stay for the screen's lifetime; rebuild() replaces what the layout
    // holds.
    m_body = new QWidget;
    new QVBoxLayout(m_body);
    scroll->setWidget(m_body);
    SkillRankingScreenState *rankingState = m_state;
    layout->addWidget(new SilentRefreshRegion([rankingState] { return rankingState->load(); }, scroll), 1);
    // Queued, so rebuild() runs after the click that caused the change has returned.
    connect(m_state, &SkillRankingScreenState::changed, this, &SkillRankingScreen::rebuild, Qt::QueuedConnection);
    rebuild();
    marketRun(m_state->load());
}

void SkillRankingScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Posted rather than called, so the widgets aren't replaced in the middle of the resize.
    // rebuild() notes the new width, and the comparison then finds no difference.
    if (width() != m_builtWidth)
        QMetaObject::invokeMethod(this, &SkillRankingScreen::rebuild, Qt::QueuedConnection);
}

void SkillRankingScreen::rebuild()
{
    const ToviraDesktopTheme &theme = marketTheme();
    auto *layout = static_cast<QVBoxLayout *>(m_body->layout());
    // Old widgets go on the event loop, never inside the click that
    // changed the page.
    while (QLayoutItem *item = layout->takeAt(0)) {
        // takeAt() hands over the layout item but not its widget, so the two are disposed of
        // separately; a stretch has no widget. Hiding takes the old widget off the page before the
        // event loop deletes it.
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    auto *periods = new QHBoxLayout;
    const std::pair<const char *, const char *> segments[] = {{"本周", "week"}, {"本月", "month"}, {"总榜", "all"}};
    periods->setContentsMargins(0, 0, 0, 0);
    auto *periodRow = new QWidget;
    periodRow->setLayout(periods);
    for (const auto &[label, period] : segments) {
        const QString value = QString::fromUtf8(period);
        QPushButton *segment = marketButton(m_l10n.tr(QString::fromUtf8(label)), ToviraButtonKind::outlined,
                                            QStringLiteral("rankingPeriod-") + value);
        marketMarkSelected(segment, m_state->period() == value);
        connect(segment, &QPushButton::clicked, this, [this, value] { marketRun(m_state->choosePeriod(value)); });
        periods->addWidget(segment);
    }
    periods->addStretch(1);
    layout->addWidget(periodRow);
    QList<QPushButton *> chips;
    for (const QString &category : m_state->categories()) {
        QPushButton *chip = marketButton(m_l10n.tr(category), ToviraButtonKind::outlined,
                                         QStringLiteral("rankingCategory-") + category);
        marketMarkSelected(chip, category == m_state->category());
        connect(chip, &QPushButton::clicked, this, [this, category] { marketRun(m_state->chooseCategory(category)); });
        chips.append(chip);
    }
    m_builtWidth = width();
    const QMargins margins = layout->contentsMargins();
    // Beyond the margins another 40 pixels are held back: at a width of 800 with margins of 9, the
    // chips wrap at 742.
    layout->addWidget(marketChipLines(chips, std::max(0, m_builtWidth - margins.left() - margins.right() - 40),
                                      QStringLiteral("categoryStrip")));
    // An error stands above the list and doesn't replace it: entries the state still holds are
    // shown below.
    if (!m_state->errorText().isEmpty())
        layout->addWidget(marketInlineError(m_state->errorText()));
    if (m_state->skills().isEmpty())
        layout->addWidget(marketEmptyText(m_l10n.tr(QStringLiteral("暂无榜单数据")), QStringLiteral("rankingEmpty")));
    for (const SkillItem &skill : m_state->skills()) {
        // Opens the details with an add action taken from the ranking's state. When they end with
        // a change, that state is told through detailsClosedWithChange(); the marketplace hears
        // from this screen later, when finished() passes on changedSkills().
        auto *row = new MarketplaceCard([this, skill] {
            SkillDetailsScreenState *details =
                new SkillDetailsScreenState(skill, m_state->canAdd(), m_state->addActionFor(skill));
            auto *screen = new SkillDetailsScreen(details, m_l10n);
            connect(screen, &SkillDetailsScreen::finished, this, [this](bool done) {
                m_navigator.pop();
                if (done)
                    marketRun(m_state->detailsClosedWithChange());
            });
            m_navigator.push(screen);
        });
        row->setObjectName(QStringLiteral("skillListRow-") + skill.id);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(14, 10, 14, 10);
        // A rank below 1 means that there is no place to show; the row then begins with the texts.
        if (skill.rank >= 1) {
            QLabel *place = marketBold(QString::number(skill.rank), theme.text.titleMedium);
            place->setObjectName(QStringLiteral("skillListRowPlace"));
            place->setFixedWidth(28);
            rowLayout->addWidget(place);
        }
        auto *texts = new QVBoxLayout;
        texts->addWidget(marketBold(m_l10n.tr(skill.name), theme.text.bodyLarge, 1));
        texts->addWidget(marketLabel(m_l10n.tr(skill.summary) + QLatin1Char('\n')
                                         + skillFactsLine({skill.ownerEmail, m_l10n.tr(skill.category),
                                                           m_l10n.tr(skill.priceLabel())}),
                                     theme.text.bodySmall, theme.mutedText, 3));
        rowLayout->addLayout(texts, 1);
        const bool busy = m_state->isBusy(skill.id);
        // While the skill is being added the button is off but keeps its text, unlike on the
        // marketplace cards.
        QPushButton *add = marketButton(
            m_l10n.tr(skill.installed ? QStringLiteral("已添加 / Added") : QStringLiteral("添加 / Add")),
            ToviraButtonKind::filled, QStringLiteral("skillListRowAdd"));
        add->setEnabled(m_state->canAdd() && !skill.installed && !busy);
        connect(add, &QPushButton::clicked, this, [this, skill] { marketRun(m_state->addSkill(skill)); });
        rowLayout->addWidget(add);
        layout->addWidget(row);
    }
    layout->addStretch(1);
}

// ---------------------------------------------------------------------------

SkillDetailsScreen::SkillDetailsScreen(SkillDetailsScreenState *state, ToviraLocalizationsContext &l10n,
                                       QWidget *parent)
    : QWidget(parent)
    , m_state(state)
    , m_l10n(l10n)
{
    setObjectName(QStringLiteral("skillDetailsScreen"));
    m_state->setParent(this);
    auto *layout = new QVBoxLayout(this);
    auto *bar = new SimpleAppBar(m_l10n.tr(QStringLiteral("技能详情")), m_l10n.tr(QStringLiteral("返回")));
    connect(bar, &SimpleAppBar::backRequested, this, [this] {
        m_state->close();
        Q_EMIT finished(false);
    });
    layout->addWidget(bar);
    m_body = new QWidget;
    m_body->setMaximumWidth(760);
    m_body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    new QVBoxLayout(m_body);
    // At most 760 wide, centred at the top, and scrolling when the skill's
    // texts are longer than the window.
    auto *page = new QWidget;
    auto *centred = new QHBoxLayout(page);
    centred->setContentsMargins(0, 0, 0, 0);
    centred->addStretch(1);
    // The factor 100 against 1 on either side gives the body nearly the whole width until its
    // limit of 760; what is left goes to the sides, about 120 each on a page of 1000.
    centred->addWidget(m_body, 100, Qt::AlignTop);
    centred->addStretch(1);
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("skillDetailsScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(page);
    layout->addWidget(scroll, 1);
    connect(m_state, &SkillDetailsScreenState::changed, this, &SkillDetailsScreen::rebuild, Qt::QueuedConnection);
    rebuild();
}

void SkillDetailsScreen::rebuild()
{
    const ToviraDesktopTheme &theme = marketTheme();
    const SkillItem &skill = m_state->skill();
    auto *layout = static_cast<QVBoxLayout *>(m_body->layout());
    // Old widgets go on the event loop, never inside the click that
    // changed the page.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    layout->addWidget(marketBold(m_l10n.tr(skill.name), theme.text.headlineSmall));
    layout->addWidget(marketLabel(skillFactsLine({skill.ownerEmail, m_l10n.tr(skill.category)}),
                                  theme.text.bodySmall, theme.mutedText));
    layout->addWidget(marketLabel(m_l10n.tr(skill.summary), theme.text.bodyMedium));
    // The facts card stands apart from the summary above it.
    layout->addSpacing(8);
    auto *lines = new SettingsSection({}, {});
    auto line = [&](const char *label, const QString &value) {
        auto *row = new InfoRow(m_l10n.tr(QString::fromUtf8(label)), value);
        row->setObjectName(QStringLiteral("detailLine"));
        lines->addRow(row);
    };
    line("费率 / Price", m_l10n.tr(skill.priceLabel()));
    line("版本 / Version", QString::number(skill.currentVersion));
    line("成功调用 / Successful runs", m_l10n.tr(QStringLiteral("{count} 次"), {{QStringLiteral("count"), skill.successfulInvocations}}));
    line("使用人数 / Users", m_l10n.tr(QStringLiteral("{count} 人"), {{QStringLiteral("count"), skill.uniqueUsers}}));
    // Some of the rows from here on depend on the skill: one without a licence, permissions or a
    // source gets no empty line for it.
    if (!skill.licenseSpdx.isEmpty())
        line("许可证 / License", m_l10n.tr(skill.licenseSpdx));
    if (!skill.permissions.isEmpty()) {
        // Each permission is written in both languages; each shows its half.
        QStringList permissions;
        // The label comes as one text joined with 、, so it is split, each part is looked up, and
        // the parts are joined again the way the language does it: two permissions A and B read
        // "A, B" in English.
        for (const QString &label : skill.permissionLabel().split(QStringLiteral("、")))
            permissions << m_l10n.tr(label);
        line("权限 / Permissions", permissions.join(m_l10n.isEnglish() ? QStringLiteral(", ") : QStringLiteral("、")));
    }
    if (!skill.sourceUrl.isEmpty())
        line("来源", m_l10n.tr(skill.sourceUrl));
    layout->addWidget(lines);
    if (!skill.attribution.isEmpty()) {
        layout->addWidget(marketBold(m_l10n.tr(QStringLiteral("署名与声明 / Attribution and notices")), theme.text.titleMedium));
        layout->addWidget(marketLabel(m_l10n.tr(skill.attribution), theme.text.bodyMedium));
    }
    if (!m_state->errorText().isEmpty()) {
        QLabel *error = marketLabel(m_state->errorText(), theme.text.bodyMedium, theme.colors.error);
        error->setObjectName(QStringLiteral("skillDetailsError"));
        layout->addWidget(error);
    }
    // Adding is tested before added, so a running action shows first. Whether the button can be
    // pressed comes from addEnabled(), and a change reported by the state brings a new build.
    const QString label = m_state->isAdding() ? QStringLiteral("添加中 / Adding...")
                        : m_state->isAdded()  ? QStringLiteral("已添加 / Added")
                                              : QStringLiteral("添加 / Add");
    QPushButton *add = marketButton(m_l10n.tr(label), ToviraButtonKind::filled, QStringLiteral("skillDetailsAdd"));
    add->setEnabled(m_state->addEnabled());
    connect(add, &QPushButton::clicked, this, [this] { marketRun(m_state->add()); });
    layout->addWidget(add);
    // Offered after the skill has been added. finished(true) makes the page that opened the
    // details pop them and pass the change on to its own state.
    if (m_state->isAdded()) {
        QPushButton *done = marketButton(m_l10n.tr(QStringLiteral("完成 / Done")), ToviraButtonKind::text,
                                         QStringLiteral("skillDetailsDone"));
        connect(done, &QPushButton::clicked, this, [this] { Q_EMIT finished(true); });
        layout->addWidget(done, 0, Qt::AlignHCenter);
    }
}
