/*
 * Shows the sidebar's session list as painted lines and reports clicks on their parts. rebuild
 * turns the inputs into groups and model items; a delegate paints them, and two geometry functions
 * place the parts for painting and hit testing alike. The list remembers hover and press, and
 * emits partActivated with the line's key when press and release meet on one part. ShellSidebar
 * looks that key up, copies what it needs and queues the action, because the action may rebuild
 * the list. A single animation turns the spinning rings while the list is visible.
 */
#include "screens/shell/shell_sidebar.h"

#include "l10n/tovira_localizations_context.h"
#include "models/push_session.h"
#include "screens/shell/shell_sidebar_model.h"
#include "services/workspace/work_start_order.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"
#include "widgets/session_working_indicator.h"

#include <QtCore/QHash>
#include <QtCore/QVariantAnimation>
#include <QtGui/QHelpEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractItemDelegate>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QToolTip>
#include <QtWidgets/QVBoxLayout>

#include <qcoro/qcorotask.h>

namespace {

// A session inside a project starts 30 pixels from the left, a loose one 12. Painting and hit
// testing share these numbers through the geometry functions, so a change here moves both.
constexpr int kSidebarRowIndent = 30;
constexpr int kSidebarRowLooseIndent = 12;
constexpr int kSidebarRowRightPadding = 6;
constexpr int kSidebarRowSpacing = 6;
constexpr int kSidebarRowSettingsSize = 26;
// The slot kept for the working mark is wider than the mark: the ring is a square of 14, centred
// in 18 by 14.
constexpr int kSidebarWorkingWidth = 18;
constexpr int kSidebarWorkingHeight = 14;
constexpr int kSidebarBadgeHeight = 18;
constexpr int kSidebarHeaderMargin = 8;
constexpr int kSidebarHeaderSpacing = 4;
// As wide as a tool button of the theme; a little lower than the header.
constexpr int kSidebarHeaderButtonWidth = 36;
constexpr int kSidebarHeaderButtonHeight = 28;
constexpr int kSidebarGlyphSize = 16;

const ToviraDesktopTheme &sidebarTheme()
{
    return ToviraDesktopTheme::light();
}

// The header's buttons swap a handful of glyphs on every change.
QIcon sidebarGlyph(const QString &glyph)
{
    // Keyed by glyph name alone, which is enough as long as the colour is the one onSurface of
    // sidebarTheme(). A second colour would need to be part of the key.
    static QHash<QString, QIcon> cache;
    auto found = cache.find(glyph);
    if (found == cache.end())
        found = cache.insert(glyph, toviraGlyph(glyph, sidebarTheme().colors.onSurface));
    return *found;
}

QToolButton *sidebarHeaderButton(const QString &glyph, const QString &tooltip, const QString &objectName,
                                 QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setIcon(sidebarGlyph(glyph));
    button->setIconSize(QSize(kSidebarGlyphSize, kSidebarGlyphSize));
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QRect sidebarCentredIn(const QRect &slot, QSize size)
{
    // An odd remainder goes to the right or the bottom: a size of 14 in a slot of 19 sits 2 from
    // the left and 3 from the right.
    return QRect(slot.x() + (slot.width() - size.width()) / 2, slot.y() + (slot.height() - size.height()) / 2,
                 size.width(), size.height());
}

// Fonts, measures and glyphs every line shares, made once per view: a long
// list repeats a handful of them and drawing a glyph is costly.
struct SidebarPaintKit {
    QFont title;
    QFont selectedTitle;
    QFont subtitle;
    QFont draft;
    QFont badge;
    QFont headerTitle;
    // The measures are declared after the fonts because members are initialised in declaration
    // order, and they are built from those fonts.
    QFontMetrics titleMetrics;
    QFontMetrics selectedTitleMetrics;
    QFontMetrics subtitleMetrics;
    QFontMetrics headerTitleMetrics;
    QFontMetrics draftMetrics;
    QFontMetrics badgeMetrics;
    // The screen scale the glyphs are drawn for. A kit is not converted to another scale;
    // ShellSidebarDelegate::kit replaces it as a whole.
    qreal devicePixelRatio = 1;
    QHash<QString, QPixmap> glyphs;

    explicit SidebarPaintKit(qreal ratio)
        : title(sidebarTheme().font(sidebarTheme().text.bodyMedium))
        , selectedTitle(title)
        , subtitle(sidebarTheme().font(sidebarTheme().text.bodySmall))
        , draft(sidebarTheme().font({.size = 10.5, .weight = 500, .lineHeight = std::nullopt, .colour = {}}))
        , badge(sidebarTheme().font(sidebarTheme().text.bodySmall))
        , headerTitle(sidebarTheme().font(sidebarTheme().text.labelLarge))
        , titleMetrics(title)
        , selectedTitleMetrics(QFont())
        , subtitleMetrics(subtitle)
        , headerTitleMetrics(headerTitle)
        , draftMetrics(draft)
        , badgeMetrics(badge)
        , devicePixelRatio(ratio)
    {
        // selectedTitle begins as a copy of title and gets its weight only here, so its measures,
        // built from a default font in the list above, have to be made again afterwards. Otherwise
        // selected titles would be measured with the wrong font.
        selectedTitle.setWeight(QFont::DemiBold);
        selectedTitleMetrics = QFontMetrics(selectedTitle);
    }

    // Draws a glyph on first use and keeps it. The returned reference points into the hash and may
    // become invalid when another glyph is inserted, so use it at once instead of storing it.
    const QPixmap &glyph(const QString &name, bool enabled = true)
    {
        // The disabled look is a pixmap of its own: plus and plus#off are two entries.
        const QString cacheKey = enabled ? name : name + QLatin1String("#off");
        auto found = glyphs.find(cacheKey);
        if (found == glyphs.end()) {
            const ToviraDesktopTheme &theme = sidebarTheme();
            found = glyphs.insert(cacheKey, toviraGlyphPixmap(name, kSidebarGlyphSize,
                                                              enabled ? theme.colors.onSurface
                                                                      : theme.iconButton.disabledForeground,
                                                              devicePixelRatio));
        }
        return *found;
    }
};

int sidebarBadgeWidth(const QFontMetrics &metrics, const QString &text)
{
    // An empty text means no badge, hence width 0. Otherwise the text gets 10 pixels of room and
    // the badge is at least as wide as it is high: a text of 6 gives 16 and is raised to 18, a
    // text of 20 gives 30.
    return text.isEmpty() ? 0 : std::max(kSidebarBadgeHeight, metrics.horizontalAdvance(text) + 10);
}

} // namespace

// Places a session's parts from right to left: settings, badge if there is one, working mark, then
// the texts in what is left. For a project row at x 0, 260 wide and without a badge, settings
// starts at 228, the working mark at 204, and the texts run from 30 to 198.
ShellSessionRowGeometry shellSessionRowGeometry(const QRect &line, const ToviraSessionRowModel &row, int titleWidth,
                                                int draftWidth, int badgeWidth)
{
    ShellSessionRowGeometry geometry;
    const int padding = ShellSidebarMetrics::rowPadding(row.inProject);
    const int titleHeight = ShellSidebarMetrics::titleHeight;
    const int top = line.top() + padding;
    const int left = line.left() + (row.inProject ? kSidebarRowIndent : kSidebarRowLooseIndent);
    const int contentHeight = line.height() - 2 * padding;
    // QRect::right() is the last pixel inside, so 1 is added to get the edge. From here on, right
    // is the edge that the next part may reach.
    int right = line.right() + 1 - kSidebarRowRightPadding;
    // The next part to the left, centred on the row's content.
    const auto takeRight = [&](QSize size) {
        const QRect part(right - size.width(), top + (contentHeight - size.height()) / 2, size.width(), size.height());
        right = part.left() - kSidebarRowSpacing;
        return part;
    };

    geometry.settings = takeRight(QSize(kSidebarRowSettingsSize, kSidebarRowSettingsSize));
    if (badgeWidth > 0)
        geometry.badge = takeRight(QSize(badgeWidth, kSidebarBadgeHeight));
    // The slot is taken even when nothing is working, so the title does not shift when the mark
    // appears or goes.
    geometry.working = takeRight(QSize(kSidebarWorkingWidth, kSidebarWorkingHeight));
    const int textRight = right;

    // In a very narrow sidebar the texts give way (cut, then gone) rather
    // than run under the marks or out of the line.
    int titleRight = textRight;
    // titleWidth matters only in this branch; without a draft the title gets all the room up to
    // textRight.
    if (draftWidth > 0 && textRight > left) {
        // The mark follows the title on its line; a long title is cut to
        // leave it room.
        const int room = std::max(0, textRight - left - draftWidth - kSidebarRowSpacing);
        // With texts from 30 to 198 and a draft mark of 24, room is 198 - 30 - 24 - 6 = 138. A
        // title of 200 is cut to 138 and the mark starts at 174; a title of 50 keeps its width and
        // the mark starts at 86.
        const int shownTitle = std::clamp(titleWidth, 0, room);
        // With no room for a title the mark moves to the left edge without the gap, and is cut
        // itself if the space is narrower still.
        const int draftLeft = shownTitle > 0 ? left + shownTitle + kSidebarRowSpacing : left;
        geometry.draft = QRect(draftLeft, top, std::min(draftWidth, textRight - draftLeft), titleHeight);
        titleRight = left + shownTitle;
    }
    geometry.title = QRect(left, top, std::max(0, titleRight - left), titleHeight);
    // A blank subtitle leaves the rectangle null, which paintSession takes as nothing to draw.
    if (!row.subtitle.trimmed().isEmpty())
        geometry.subtitle = QRect(left, top + titleHeight, std::max(0, textRight - left),
                                  ShellSidebarMetrics::subtitleHeight);
    return geometry;
}

// Toggle and folder are placed from the left, add and menu from the right, and the title takes the
// rest. For a header at x 0, 260 wide, with both buttons: toggle 8 to 44, folder 48 to 64, title
// 68 to 172, menu 176 to 212, add 216 to 252.
ShellGroupHeaderGeometry shellGroupHeaderGeometry(const QRect &line, bool hasMenu, bool hasAdd)
{
    ShellGroupHeaderGeometry geometry;
    const QSize button(kSidebarHeaderButtonWidth, kSidebarHeaderButtonHeight);
    const int buttonTop = line.top() + (line.height() - button.height()) / 2;
    int left = line.left() + kSidebarHeaderMargin;
    int right = line.right() + 1 - kSidebarHeaderMargin;
    geometry.toggle = QRect(QPoint(left, buttonTop), button);
    left = geometry.toggle.right() + 1 + kSidebarHeaderSpacing;
    geometry.folder = QRect(left, line.top() + (line.height() - kSidebarGlyphSize) / 2, kSidebarGlyphSize,
                            kSidebarGlyphSize);
    left = geometry.folder.right() + 1 + kSidebarHeaderSpacing;
    // A missing button leaves its rectangle null, which contains no point, and its room goes to
    // the title.
    if (hasAdd) {
        geometry.add = QRect(QPoint(right - button.width(), buttonTop), button);
        right = geometry.add.left() - kSidebarHeaderSpacing;
    }
    if (hasMenu) {
        geometry.menu = QRect(QPoint(right - button.width(), buttonTop), button);
        right = geometry.menu.left() - kSidebarHeaderSpacing;
    }
    // At least 1 pixel wide, since a narrow sidebar could otherwise give the title a negative
    // width.
    geometry.title = QRect(left, line.top(), std::max(1, right - left), line.height());
    return geometry;
}

// Paints every line of the sidebar; the view holds no widget per line.
class ShellSidebarDelegate final : public QAbstractItemDelegate {
public:
    ShellSidebarDelegate(ShellSidebarList &view, ToviraLocalizationsContext &l10n)
        : QAbstractItemDelegate(&view)
        , m_view(view)
        , m_l10n(l10n)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        // Only the height counts: a vertical QListView gives a line at least the width of its
        // viewport.
        return QSize(0, m_view.m_model.item(index.row()).height());
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const ShellSidebarItem &item = m_view.m_model.item(index.row());
        const QRect line = option.rect;
        // The branches below change pen, brush, font and render hints; save and restore keep that
        // from spilling into the next line.
        painter->save();
        switch (item.look.kind) {
        case ShellSidebarItem::Kind::skeleton:
            paintSkeleton(*painter, line);
            break;
        case ShellSidebarItem::Kind::emptyHint:
            painter->setPen(sidebarTheme().mutedText);
            painter->setFont(option.font);
            painter->drawText(line.adjusted(16, 12, -16, -12), Qt::AlignCenter | Qt::TextWordWrap,
                              m_l10n.tr(QStringLiteral("暂无会话，请点击 + 按钮创建会话。")));
            break;
        case ShellSidebarItem::Kind::groupHeader:
            paintHeader(*painter, line, index.row(), item);
            break;
        case ShellSidebarItem::Kind::session:
            paintSession(*painter, line, index.row(), item.look.row);
            break;
        }
        // The focus ring shows only while the keyboard is in use: keyPressEvent sets the flag and
        // a left click clears it. The half-pixel offsets put the 1 pixel pen on whole pixels.
        if (m_view.m_keyboardFocus && (option.state & QStyle::State_HasFocus)) {
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(sidebarTheme().colors.primary, 1));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(line).adjusted(4.5, 1.5, -4.5, -1.5), 8, 8);
        }
        painter->restore();
    }

    // Builds the kit on first use and again when the view's pixel ratio changes, for example on a
    // move to a screen of another scale, because the glyph pixmaps are made for one ratio. A
    // rebuild ends the references taken before it, so do not keep one between paints.
    SidebarPaintKit &kit() const
    {
        const qreal ratio = m_view.devicePixelRatioF();
        if (!m_kit || m_kit->devicePixelRatio != ratio)
            m_kit = std::make_unique<SidebarPaintKit>(ratio);
        return *m_kit;
    }

    // Measures the texts and passes the widths on to the geometry function. paintSession, partRect
    // and rectOfKey all come through here, which keeps the clickable place where the button was
    // painted.
    ShellSessionRowGeometry sessionGeometry(const QRect &line, const ToviraSessionRowModel &row) const
    {
        SidebarPaintKit &paintKit = kit();
        const int draftWidth = row.hasDraft ? paintKit.draftMetrics.horizontalAdvance(draftText()) : 0;
        const int badgeWidth = sidebarBadgeWidth(paintKit.badgeMetrics, row.badgeText());
        // Must be the measures of the font paintSession draws with. A selected title is drawn in a
        // heavier font, and with the plain measures the draft mark would be placed by the wrong
        // width.
        const QFontMetrics &titleMetrics = row.selected ? paintKit.selectedTitleMetrics : paintKit.titleMetrics;
        // Measuring is skipped without a draft, since the geometry then ignores the title's width.
        const int titleWidth = row.hasDraft ? titleMetrics.horizontalAdvance(rowTitle(row)) : 0;
        return shellSessionRowGeometry(line, row, titleWidth, draftWidth, badgeWidth);
    }

    QString draftText() const { return m_l10n.tr(QStringLiteral("草稿")); }
    QString rowTitle(const ToviraSessionRowModel &row) const
    {
        return PushSession::isProgramTitle(row.title) ? m_l10n.tr(row.title) : row.title;
    }
    // With a kind, the text is the translated kind and the raw detail, joined by a middle dot.
    // Whether there is a subtitle line at all is decided by row.subtitle in the geometry function,
    // not by this text.
    QString rowSubtitle(const ToviraSessionRowModel &row) const
    {
        if (row.subtitleKind.isEmpty())
            return row.subtitle;
        const QString kind = m_l10n.tr(row.subtitleKind);
        return row.subtitleDetail.isEmpty() ? kind : kind + QStringLiteral(" · ") + row.subtitleDetail;
    }

private:
    void paintButton(QPainter &painter, const QRect &box, const QString &glyph, int row, ShellSidebarList::Part part,
                     bool enabled = true) const
    {
        const ToviraDesktopTheme &theme = sidebarTheme();
        // The background appears only under the pointer. As the press is checked inside this
        // branch, dragging off a pressed button removes its look and dragging back restores it.
        if (enabled && m_view.m_hoverRow == row && m_view.m_hoverPart == part) {
            const bool pressed = m_view.m_pressRow == row && m_view.m_pressPart == part;
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(pressed ? theme.iconButton.highlight : theme.iconButton.hover);
            painter.drawRoundedRect(QRectF(box), theme.iconButton.radius, theme.iconButton.radius);
        }
        const QSize glyphSize(kSidebarGlyphSize, kSidebarGlyphSize);
        painter.drawPixmap(sidebarCentredIn(box, glyphSize), kit().glyph(glyph, enabled));
    }

    static void paintSkeleton(QPainter &painter, const QRect &line)
    {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(sidebarTheme().shell.skeletonBlock);
        const int block = ShellSidebarMetrics::skeletonBlockHeight;
        // One model item stands for the whole loading picture, so all four blocks are drawn within
        // this single line.
        for (int i = 0; i < 4; ++i) {
            const int top = line.top() + 8 + i * (block + ShellSidebarMetrics::skeletonGap);
            painter.drawRoundedRect(QRectF(line.left() + 10, top, line.width() - 20, block), 8, 8);
        }
    }

    void paintHeader(QPainter &painter, const QRect &line, int row, const ShellSidebarItem &item) const
    {
        const ToviraDesktopTheme &theme = sidebarTheme();
        if (item.look.tinted) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme.shell.groupHeaderTint);
            painter.drawRoundedRect(QRectF(line).adjusted(4, 2, -4, -2), 6, 6);
        }
        const ShellGroupHeaderGeometry geometry = shellGroupHeaderGeometry(line, item.look.hasMenu, item.look.hasAdd);
        paintButton(painter, geometry.toggle,
                    item.look.collapsed ? QStringLiteral("chevron-right") : QStringLiteral("chevron-down"), row,
                    ShellSidebarList::Part::toggle);
        painter.drawPixmap(geometry.folder, kit().glyph(QStringLiteral("folder")));
        if (item.look.hasMenu)
            paintButton(painter, geometry.menu, QStringLiteral("ellipsis"), row, ShellSidebarList::Part::menu);
        // A disabled add button is still drawn, with the faded glyph, but partAt does not report
        // it, so it gets neither hover nor clicks.
        if (item.look.hasAdd)
            paintButton(painter, geometry.add, QStringLiteral("plus"), row, ShellSidebarList::Part::add,
                        item.look.addEnabled);
        // A group without a name of its own yet is named by the program.
        const QString title = item.look.title == QStringLiteral("未分类") || PushSession::isProgramTitle(item.look.title)
                                  ? m_l10n.tr(item.look.title)
                                  : item.look.title;
        painter.setFont(kit().headerTitle);
        painter.setPen(theme.colors.onSurface);
        painter.drawText(geometry.title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         kit().headerTitleMetrics.elidedText(title, Qt::ElideRight, geometry.title.width()));
    }

    void paintSession(QPainter &painter, const QRect &line, int row, const ToviraSessionRowModel &model) const
    {
        const ToviraDesktopTheme &theme = sidebarTheme();
        SidebarPaintKit &paintKit = kit();
        // Selection comes from the model's row, not from the view, whose selection mode is off.
        // The background goes first, since texts and marks are painted over it.
        if (model.selected) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme.shell.selectedRow);
            painter.drawRoundedRect(QRectF(line).adjusted(4, 1, -4, -1), 8, 8);
        }
        const ShellSessionRowGeometry geometry = sessionGeometry(line, model);
        painter.setFont(model.selected ? paintKit.selectedTitle : paintKit.title);
        painter.setPen(theme.colors.onSurface);
        const QFontMetrics &titleMetrics = model.selected ? paintKit.selectedTitleMetrics : paintKit.titleMetrics;
        // Cut to the width the geometry gave it, so a long title ends in dots before the draft
        // mark.
        painter.drawText(geometry.title, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         titleMetrics.elidedText(rowTitle(model), Qt::ElideRight, geometry.title.width()));
        if (!geometry.draft.isEmpty()) {
            painter.setFont(paintKit.draft);
            painter.setPen(theme.colors.error);
            painter.drawText(geometry.draft, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, draftText());
        }
        if (!geometry.subtitle.isEmpty()) {
            painter.setFont(paintKit.subtitle);
            painter.setPen(theme.mutedText);
            painter.drawText(geometry.subtitle, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                             paintKit.subtitleMetrics.elidedText(rowSubtitle(model), Qt::ElideRight,
                                                                 geometry.subtitle.width()));
        }
        const auto content = SessionWorkingIndicator::contentFor(model.working, model.queued);
        if (content != SessionWorkingIndicator::Content::nothing) {
            const QSize ring(kSidebarWorkingHeight, kSidebarWorkingHeight);
            const QRectF box = QRectF(sidebarCentredIn(geometry.working, ring));
            // The rings read the angle of one animation, so they turn in step. Until it has been
            // created the angle is 0.
            const qreal rotation = m_view.m_spin ? m_view.m_spin->currentValue().toReal() : 0.0;
            SessionWorkingIndicator::paintContent(painter, box, content, theme.colors.primary, rotation,
                                                  paintKit.devicePixelRatio);
        }
        if (!geometry.badge.isEmpty()) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme.shell.badgeBackground);
            painter.drawRoundedRect(QRectF(geometry.badge), kSidebarBadgeHeight / 2.0, kSidebarBadgeHeight / 2.0);
            painter.setPen(theme.shell.badgeForeground);
            painter.setFont(paintKit.badge);
            painter.drawText(geometry.badge, Qt::AlignCenter, model.badgeText());
        }
        paintButton(painter, geometry.settings, QStringLiteral("settings"), row, ShellSidebarList::Part::settings);
    }

    ShellSidebarList &m_view;
    ToviraLocalizationsContext &m_l10n;
    mutable std::unique_ptr<SidebarPaintKit> m_kit;
};

// --- ShellSidebarList ---

ShellSidebarList::ShellSidebarList(ToviraLocalizationsContext &l10n, ShellSidebarModel &model, QWidget *parent)
    : QListView(parent)
    , m_l10n(l10n)
    , m_model(model)
{
    setObjectName(QStringLiteral("desktop_session_list"));
    m_delegate = new ShellSidebarDelegate(*this, l10n);
    setItemDelegate(m_delegate);
    setModel(&model);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    verticalScrollBar()->setSingleStep(24);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Without tracking, move events would arrive only while a button is held, and the hover would
    // not follow the pointer.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    // The list's ground is the window's, a shade lighter than the sidebar's
    // header strip.
    QPalette ground = viewport()->palette();
    ground.setColor(QPalette::Window, QApplication::palette().color(QPalette::Window));
    viewport()->setPalette(ground);
    viewport()->setBackgroundRole(QPalette::Window);
    viewport()->setCursor(Qt::PointingHandCursor);
    // These four signals lead to updateSpinner because it stores row numbers, which would point at
    // other lines after a change.
    connect(&model, &QAbstractItemModel::dataChanged, this, &ShellSidebarList::updateSpinner);
    connect(&model, &QAbstractItemModel::rowsInserted, this, &ShellSidebarList::updateSpinner);
    connect(&model, &QAbstractItemModel::rowsRemoved, this, &ShellSidebarList::updateSpinner);
    connect(&model, &QAbstractItemModel::modelReset, this, &ShellSidebarList::updateSpinner);
    // Lines and parts that moved under a resting mouse must not keep the
    // hover of what was there before.
    connect(&model, &QAbstractItemModel::rowsRemoved, this, [this] { setHover(-1, Part::none); });
    connect(&model, &QAbstractItemModel::rowsInserted, this, [this] { setHover(-1, Part::none); });
    // Texts are translated while painting, so a change of language needs only a repaint of the
    // lines.
    connect(&l10n, &ToviraLocalizationsContext::localeChanged, viewport(), qOverload<>(&QWidget::update));
}

// Gives a part's place in viewport coordinates. A row out of range, or a part the line does not
// have, gives an empty rectangle, so callers may pass the -1 and Part::none that stand for nothing
// hovered or pressed.
QRect ShellSidebarList::partRect(int row, Part part) const
{
    if (row < 0 || row >= m_model.rowCount())
        return {};
    const QRect line = visualRect(m_model.index(row));
    const ShellSidebarItem &item = m_model.item(row);
    if (part == Part::line)
        return line;
    if (item.look.kind == ShellSidebarItem::Kind::groupHeader) {
        const ShellGroupHeaderGeometry geometry = shellGroupHeaderGeometry(line, item.look.hasMenu, item.look.hasAdd);
        switch (part) {
        case Part::toggle:
            return geometry.toggle;
        case Part::menu:
            return geometry.menu;
        case Part::add:
            return geometry.add;
        default:
            return {};
        }
    }
    if (item.look.kind == ShellSidebarItem::Kind::session && part == Part::settings)
        return m_delegate->sessionGeometry(line, item.look.row).settings;
    return {};
}

// Finds the part under a point. The row is reported even where the answer is Part::none, as over a
// disabled add button or the empty hint; outside the lines it is -1.
ShellSidebarList::Part ShellSidebarList::partAt(const QPoint &point, int *row) const
{
    const QModelIndex index = indexAt(point);
    if (row)
        *row = index.isValid() ? index.row() : -1;
    if (!index.isValid())
        return Part::none;
    const ShellSidebarItem &item = m_model.item(index.row());
    switch (item.look.kind) {
    case ShellSidebarItem::Kind::skeleton:
    case ShellSidebarItem::Kind::emptyHint:
        return Part::none;
    case ShellSidebarItem::Kind::groupHeader:
        // Buttons are tried before the line, whose area includes them. A missing menu or add
        // button has an empty rectangle and cannot match.
        for (Part part : {Part::toggle, Part::menu, Part::add}) {
            if (partRect(index.row(), part).contains(point))
                return part == Part::add && !item.look.addEnabled ? Part::none : part;
        }
        return Part::line;
    case ShellSidebarItem::Kind::session:
        break;
    }
    return partRect(index.row(), Part::settings).contains(point) ? Part::settings : Part::line;
}

QString ShellSidebarList::toolTipOf(int row, Part part) const
{
    if (row < 0 || row >= m_model.rowCount())
        return {};
    const ShellSidebarItem &item = m_model.item(row);
    switch (part) {
    case Part::toggle:
        return item.look.collapsed ? m_l10n.tr(QStringLiteral("展开项目"))
                                   : m_l10n.tr(QStringLiteral("收起项目"));
    case Part::menu:
        return m_l10n.tr(QStringLiteral("项目菜单"));
    case Part::add:
        return m_l10n.tr(QStringLiteral("在项目中新建会话"));
    case Part::settings:
        return m_l10n.tr(QStringLiteral("会话设置"));
    case Part::line:
        // A session's line shows its whole title, which may be cut in the list; a header's line
        // has no tooltip.
        if (item.look.kind != ShellSidebarItem::Kind::session)
            return {};
        return PushSession::isProgramTitle(item.look.row.title) ? m_l10n.tr(item.look.row.title) : item.look.row.title;
    case Part::none:
        break;
    }
    return {};
}

// Finds the place of a named element and scrolls its line into view. A key the model knows is a
// line. Otherwise the prefix is swapped: desktop_session_settings_42 becomes
// desktop_session_row_42 to find the row, and the part is settings. An unknown key gives an empty
// rectangle.
QRect ShellSidebarList::rectOfKey(const QString &uiKey)
{
    // prefix is what a key begins with, and linePrefix builds the key of the line it sits on.
    // Part::none stands for elements without a Part of their own, which are resolved at the end of
    // the function.
    struct KeyPart {
        const char *prefix;
        const char *linePrefix;
        Part part;
    };
    static const KeyPart kParts[] = {
        {"project_header_", "project_header_", Part::line},
        {"project_toggle_", "project_header_", Part::toggle},
        {"project_menu_", "project_header_", Part::menu},
        {"project_add_", "project_header_", Part::add},
        {"project_title_", "project_header_", Part::none},
        {"desktop_session_row_", "desktop_session_row_", Part::line},
        {"desktop_session_settings_", "desktop_session_row_", Part::settings},
        {"desktop_session_title_", "desktop_session_row_", Part::none},
        {"desktop_session_draft_", "desktop_session_row_", Part::none},
        {"desktop_session_working_", "desktop_session_row_", Part::none},
        {"desktop_session_unread_", "desktop_session_row_", Part::none},
    };
    int row = m_model.rowOfKey(uiKey);
    Part part = Part::line;
    QString suffix;
    if (row < 0) {
        for (const KeyPart &candidate : kParts) {
            const QLatin1String prefix(candidate.prefix);
            if (!uiKey.startsWith(prefix))
                continue;
            suffix = uiKey.mid(prefix.size());
            row = m_model.rowOfKey(QLatin1String(candidate.linePrefix) + suffix);
            part = candidate.part;
            break;
        }
    }
    if (row < 0)
        return {};
    // Scrolling comes before measuring, as visualRect depends on the scroll position.
    scrollTo(m_model.index(row));
    if (part != Part::none)
        return partRect(row, part);

    // The marks of a line are painted, not clickable: their places come
    // from the same layout the painting uses.
    const ShellSidebarItem &item = m_model.item(row);
    const QRect line = visualRect(m_model.index(row));
    if (item.look.kind == ShellSidebarItem::Kind::groupHeader)
        return uiKey.startsWith(QLatin1String("project_title_"))
                   ? shellGroupHeaderGeometry(line, item.look.hasMenu, item.look.hasAdd).title
                   : QRect();
    const ShellSessionRowGeometry geometry = m_delegate->sessionGeometry(line, item.look.row);
    if (uiKey.startsWith(QLatin1String("desktop_session_title_")))
        return geometry.title;
    if (uiKey.startsWith(QLatin1String("desktop_session_draft_")))
        return geometry.draft;
    if (uiKey.startsWith(QLatin1String("desktop_session_unread_")))
        return geometry.badge;
    // The working key is the one left over at this point. Its slot is reserved in session rows
    // even when empty, so it is reported only when a mark is painted there.
    const bool working = SessionWorkingIndicator::contentFor(item.look.row.working, item.look.row.queued)
                         != SessionWorkingIndicator::Content::nothing;
    return working ? geometry.working : QRect();
}

// Moves the hover and repaints just the two places concerned. The old place has to be worked out
// before the members change; if its row is gone, partRect gives an empty rectangle and nothing is
// repainted for it.
void ShellSidebarList::setHover(int row, Part part)
{
    if (row == m_hoverRow && part == m_hoverPart)
        return;
    const QRect before = partRect(m_hoverRow, m_hoverPart);
    m_hoverRow = row;
    m_hoverPart = part;
    if (!before.isEmpty())
        viewport()->update(before);
    const QRect after = partRect(row, part);
    if (!after.isEmpty())
        viewport()->update(after);
    viewport()->setCursor(part == Part::none ? Qt::ArrowCursor : Qt::PointingHandCursor);
}

void ShellSidebarList::activate(int row, Part part)
{
    // Also drops the pair of -1 and Part::none, which mouseReleaseEvent passes when press and
    // release both missed the lines.
    if (row < 0 || row >= m_model.rowCount() || part == Part::none)
        return;
    // Sends the line's key and not its row, because rows shift when the list is rebuilt.
    Q_EMIT partActivated(m_model.item(row).uiKey(), part);
}

// A left press is handled here in full and not passed to QListView. It only records the part; the
// release decides whether it was a click. Other buttons go the normal way.
void ShellSidebarList::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QListView::mousePressEvent(event);
        return;
    }
    m_keyboardFocus = false;
    int row = -1;
    const Part part = partAt(event->position().toPoint(), &row);
    m_pressRow = row;
    m_pressPart = part;
    // A press can come without a move before it, so the hover is set too; paintButton shows the
    // pressed look only on the hovered part.
    setHover(row, part);
    const QRect pressed = partRect(row, part);
    if (!pressed.isEmpty())
        viewport()->update(pressed);
    // Makes the clicked line current, so that the arrow keys go on from there.
    if (row >= 0)
        setCurrentIndex(m_model.index(row));
    event->accept();
}

void ShellSidebarList::mouseMoveEvent(QMouseEvent *event)
{
    int row = -1;
    const Part part = partAt(event->position().toPoint(), &row);
    setHover(row, part);
    event->accept();
}

void ShellSidebarList::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QListView::mouseReleaseEvent(event);
        return;
    }
    int row = -1;
    const Part part = partAt(event->position().toPoint(), &row);
    // The press is copied to locals and cleared before the repaint and before activate, so the
    // part is drawn released and a slot finds no press pending.
    const int pressRow = m_pressRow;
    const Part pressPart = m_pressPart;
    m_pressRow = -1;
    m_pressPart = Part::none;
    const QRect pressed = partRect(pressRow, pressPart);
    if (!pressed.isEmpty())
        viewport()->update(pressed);
    // Like a button: the part pressed is the part released on.
    if (row == pressRow && part == pressPart)
        activate(row, part);
    event->accept();
}

// Qt sends this in place of the second press. Recording it as a press lets the release that
// follows activate the part again.
void ShellSidebarList::mouseDoubleClickEvent(QMouseEvent *event)
{
    // A second click of a quick pair is one more click, as it is on a button.
    mousePressEvent(event);
}

void ShellSidebarList::keyPressEvent(QKeyEvent *event)
{
    m_keyboardFocus = true;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (currentIndex().isValid()) {
            const ShellSidebarItem &item = m_model.item(currentIndex().row());
            // Acts as a click would: on a header the toggle, on a session its line.
            activate(currentIndex().row(),
                     item.look.kind == ShellSidebarItem::Kind::groupHeader ? Part::toggle : Part::line);
            event->accept();
            return;
        }
        break;
    default:
        break;
    }
    // Other keys, such as the arrows, go to QListView. The repaint after it is for the focus ring,
    // which may have to appear on a line that did not change.
    QListView::keyPressEvent(event);
    viewport()->update();
}

// Opened by keyboard, the menu belongs to the current line; opened by mouse, to the line under the
// pointer, even if another is current. partAt sets row to -1 when the pointer is on no line, and
// nothing happens then.
void ShellSidebarList::contextMenuEvent(QContextMenuEvent *event)
{
    // The line's own menu: a session's settings, a project's menu.
    int row = currentIndex().isValid() ? currentIndex().row() : -1;
    // A mouse's menu event comes through the viewport, in its coordinates.
    if (event->reason() == QContextMenuEvent::Mouse)
        partAt(event->pos(), &row);
    if (row < 0)
        return;
    const ShellSidebarItem &item = m_model.item(row);
    if (item.look.kind == ShellSidebarItem::Kind::session)
        activate(row, Part::settings);
    else if (item.look.kind == ShellSidebarItem::Kind::groupHeader && item.look.hasMenu)
        activate(row, Part::menu);
    event->accept();
}

bool ShellSidebarList::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        int row = -1;
        const Part part = partAt(help->pos(), &row);
        const QString text = toolTipOf(row, part);
        // The part's rectangle goes along with the text, so Qt hides the tip when the pointer
        // leaves that part.
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), text, viewport(), partRect(row, part));
        return true;
    }
    // Once the pointer has left the viewport no move event clears the hover, so it is done here.
    // The event still goes on to QListView.
    if (event->type() == QEvent::Leave)
        setHover(-1, Part::none);
    return QListView::viewportEvent(event);
}

void ShellSidebarList::showEvent(QShowEvent *event)
{
    QListView::showEvent(event);
    // Called on showing and on hiding, so that the animation does not run for a hidden list.
    updateSpinner();
}

void ShellSidebarList::hideEvent(QHideEvent *event)
{
    QListView::hideEvent(event);
    updateSpinner();
}

bool ShellSidebarList::isSpinning() const
{
    return m_spin && m_spin->state() == QAbstractAnimation::Running;
}

// Collects the rows with a turning ring and runs the animation only while there is one and the
// list is visible. The rows are stored by number, so repaintSpinners relies on this having run
// after the last change of the model.
void ShellSidebarList::updateSpinner()
{
    m_spinningRows.clear();
    const QList<ShellSidebarItem> &items = m_model.items();
    for (qsizetype row = 0; row < items.size(); ++row) {
        const ToviraSessionRowModel &line = items.at(row).look.row;
        if (items.at(row).look.kind == ShellSidebarItem::Kind::session
            && SessionWorkingIndicator::contentFor(line.working, line.queued)
                   == SessionWorkingIndicator::Content::spinningRing)
            m_spinningRows.push_back(int(row));
    }
    const bool wanted = isVisible() && !m_spinningRows.isEmpty();
    if (!wanted) {
        if (m_spin)
            m_spin->stop();
        return;
    }
    // Created on first need and kept after that; without rings it is only stopped.
    if (!m_spin) {
        m_spin = new QVariantAnimation(this);
        m_spin->setStartValue(0.0);
        m_spin->setEndValue(360.0);
        // One turn a second, repeated without end: 250 ms into a turn the rings stand at 90
        // degrees.
        m_spin->setDuration(1000);
        m_spin->setLoopCount(-1);
        connect(m_spin, &QVariantAnimation::valueChanged, this, &ShellSidebarList::repaintSpinners);
    }
    // A running animation is left alone, so a change in the list does not set the rings back to
    // the start.
    if (m_spin->state() != QAbstractAnimation::Running)
        m_spin->start();
}

void ShellSidebarList::repaintSpinners()
{
    // Only the marks of the working rows in view are drawn again.
    const QRect view = viewport()->rect();
    for (int row : std::as_const(m_spinningRows)) {
        const QRect line = visualRect(m_model.index(row));
        // Rows scrolled out of view are skipped before their texts are measured; this runs at each
        // step of the animation.
        if (!line.intersects(view))
            continue;
        viewport()->update(m_delegate->sessionGeometry(line, m_model.item(row).look.row).working);
    }
}

// --- ShellSidebar ---

ShellSidebar::ShellSidebar(ToviraLocalizationsContext &l10n, PreferenceStore &preferences, Clock &clock,
                           Actions actions, QWidget *parent)
    : QWidget(parent)
    , m_l10n(l10n)
    , m_order(std::make_unique<WorkStartOrder>(QString::fromLatin1(WorkStartOrder::kSidebarKey), preferences, clock))
    , m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("desktop_session_sidebar"));
    // A palette rather than a style sheet of its own: such a sheet restyles
    // every widget below it, which a long list pays for when it first shows.
    QPalette ground = palette();
    ground.setColor(QPalette::Window, sidebarTheme().shell.sidebarBackground);
    setPalette(ground);
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(4);
    auto *header = new QHBoxLayout();
    header->setContentsMargins(8, 0, 8, 0);
    header->addStretch(1);
    // The tooltip is left empty here because rebuild sets it, together with the icon, from
    // showArchived.
    m_archiveToggle = sidebarHeaderButton(QStringLiteral("archive"), QString(),
                                          QStringLiteral("desktop_sidebar_archive_toggle"), this);
    // The actions are optional: calling an empty std::function throws, so it is tested first, here
    // and in the slots below.
    connect(m_archiveToggle, &QToolButton::clicked, this, [this] {
        if (m_actions.toggleArchived)
            m_actions.toggleArchived();
    });
    QToolButton *create = sidebarHeaderButton(QStringLiteral("folder-plus"), l10n.tr(QStringLiteral("新建项目")),
                                              QStringLiteral("desktop_sidebar_new_project"), this);
    connect(create, &QToolButton::clicked, this, [this] {
        if (m_actions.createProject)
            m_actions.createProject();
    });
    QToolButton *newSession = sidebarHeaderButton(QStringLiteral("plus"), l10n.tr(QStringLiteral("新建会话")),
                                                  QStringLiteral("desktop_sidebar_new_session"), this);
    connect(newSession, &QToolButton::clicked, this, [this] {
        if (m_actions.newSession)
            m_actions.newSession();
    });
    header->addWidget(m_archiveToggle);
    header->addWidget(create);
    header->addWidget(newSession);
    layout->addLayout(header);
    // The model has to exist before the list, which keeps a reference to it. It and
    // m_archiveToggle must both exist before the first rebuild, which uses them.
    m_model = new ShellSidebarModel(this);
    m_list = new ShellSidebarList(l10n, *m_model, this);
    connect(m_list, &ShellSidebarList::partActivated, this, &ShellSidebar::activate);
    layout->addWidget(m_list, 1);
    // The remembered work starts arrive later; the next build uses them.
    QCoro::connect(m_order->restore(), this, [this] { rebuild(); });
    // Shows the list at once, without waiting for restore; when that finishes, the callback above
    // builds it again.
    rebuild();
}

ShellSidebar::~ShellSidebar()
{
    m_order->flush();
}

void ShellSidebar::setInputs(const ToviraSidebarInputs &inputs, bool loading)
{
    // The inputs are kept because toggleGroup and the restored order rebuild from them without a
    // new call of setInputs.
    m_inputs = inputs;
    m_loading = loading;
    rebuild();
}

void ShellSidebar::toggleGroup(const QString &key)
{
    // remove() reports whether the key was there, so one call both tests and opens a collapsed
    // group. The keys are held apart from the inputs, so a group stays collapsed when setInputs
    // brings new data.
    if (!m_collapsed.remove(key))
        m_collapsed.insert(key);
    rebuild();
}

const ShellSidebarItem *ShellSidebar::itemOfKey(const QString &uiKey) const
{
    const int row = m_model->rowOfKey(uiKey);
    // The pointer leads into the model's items and must not be kept past the next rebuild;
    // activate copies the item for that reason.
    return row < 0 ? nullptr : &m_model->item(row);
}

void ShellSidebar::activate(const QString &lineKey, ShellSidebarList::Part part)
{
    // What the user clicked is taken now, while the list still shows it; the
    // action runs once the view is done with the event, since it may rebuild
    // the list, and holds even when a sync has changed the list meanwhile.
    const ShellSidebarItem *found = itemOfKey(lineKey);
    if (!found)
        return;
    const ShellSidebarItem item = *found;
    PushSession target;
    // The item's group and session are positions in m_groups. A valid session position gives that
    // session, another one falls back to the group's projectSession. Without a valid group the
    // target stays a default PushSession.
    if (item.group >= 0 && item.group < m_groups.size()) {
        const ToviraSidebarGroup &group = m_groups.at(item.group);
        target = item.session >= 0 && item.session < group.sessions.size() ? group.sessions.at(item.session)
                                                                           : group.projectSession;
    }
    // Stays empty when the part does nothing on this line or the action was not supplied, and then
    // nothing is queued.
    std::function<void()> action;
    if (item.look.kind == ShellSidebarItem::Kind::groupHeader) {
        switch (part) {
        case ShellSidebarList::Part::line:
        case ShellSidebarList::Part::toggle:
            action = [this, key = item.look.key] { toggleGroup(key); };
            break;
        case ShellSidebarList::Part::menu:
            // The callback and the session are copied into the lambda, so neither the list nor
            // m_actions is read when it runs.
            if (item.look.hasMenu && m_actions.projectSettings)
                action = [run = m_actions.projectSettings, target] { run(target); };
            break;
        case ShellSidebarList::Part::add:
            if (item.look.hasAdd && item.look.addEnabled && m_actions.newSessionInProject)
                action = [run = m_actions.newSessionInProject, target] { run(target); };
            break;
        default:
            break;
        }
    } else if (item.look.kind == ShellSidebarItem::Kind::session) {
        if (part == ShellSidebarList::Part::settings && m_actions.sessionSettings)
            action = [run = m_actions.sessionSettings, target] { run(target); };
        else if (part == ShellSidebarList::Part::line && m_actions.selectSession)
            action = [run = m_actions.selectSession, target] { run(target); };
    }
    // Queued with this object as context, so it runs from the event loop after the mouse or key
    // event is finished, and not at all if the sidebar is deleted first.
    if (action)
        QMetaObject::invokeMethod(this, std::move(action), Qt::QueuedConnection);
}

void ShellSidebar::rebuild()
{
    m_archiveToggle->setIcon(
        sidebarGlyph(m_inputs.showArchived ? QStringLiteral("mail-open") : QStringLiteral("archive")));
    m_archiveToggle->setToolTip(m_inputs.showArchived ? m_l10n.tr(QStringLiteral("返回活动会话"))
                                                      : m_l10n.tr(QStringLiteral("查看已归档会话")));
    QList<ShellSidebarItem> items;
    // The placeholder is for loading with nothing to show yet: when sessions are already known,
    // loading again keeps them on the screen.
    if (m_inputs.sessions.isEmpty() && m_loading) {
        m_groups.clear();
        items.push_back(ShellSidebarItem::ofKind(ShellSidebarItem::Kind::skeleton));
    } else {
        // m_groups and the items are replaced in the same pass, because activate uses the items'
        // group and session numbers to look into m_groups. Changing one without the other could
        // send an action to the wrong session.
        m_groups = buildSidebarGroups(m_inputs, *m_order);
        if (m_groups.isEmpty())
            items.push_back(ShellSidebarItem::ofKind(ShellSidebarItem::Kind::emptyHint));
        else
            items = shellSidebarItems(m_groups, m_inputs, m_collapsed);
    }
    // The list is not told directly; it follows the model's signals connected in its constructor.
    m_model->setItems(std::move(items));
}
