#include "screens/shell/shell_sidebar.h"

#include "l10n/tovira_localizations_context.h"
#include "services/workspace/work_start_order.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"
#include "widgets/session_draft_label.h"
#include "widgets/session_working_indicator.h"

#include <QtCore/QHash>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

#include <qcoro/qcorotask.h>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace {

constexpr int kRowIndent = 30;
constexpr int kRowLooseIndent = 12;
constexpr int kRowRightPadding = 6;
constexpr int kRowSettingsSize = 26;
constexpr int kRowTitleHeight = 20;
constexpr int kRowSubtitleHeight = 16;
constexpr int kSkeletonBlockHeight = 56;
constexpr int kSkeletonGap = 8;
constexpr int kHeaderHeight = 34;

const ToviraDesktopTheme &sidebarTheme()
{
    return ToviraDesktopTheme::light();
}

// Drawing a glyph is costly and a long list repeats a handful of them.
QIcon sidebarGlyph(const QString &glyph)
{
    static QHash<QString, QIcon> cache;
    auto found = cache.find(glyph);
    if (found == cache.end())
        found = cache.insert(glyph, toviraGlyph(glyph, sidebarTheme().colors.onSurface));
    return *found;
}

// The unread count in a rounded badge, drawn rather than styled: a style
// sheet per row makes a long list slow to build.
class SidebarUnreadBadge final : public QLabel {
public:
    SidebarUnreadBadge(const QString &text, QWidget *parent)
        : QLabel(text, parent)
    {
        setAlignment(Qt::AlignCenter);
        setFont(sidebarTheme().font(sidebarTheme().text.bodySmall));
        setFixedHeight(18);
        setMinimumWidth(std::max(18, fontMetrics().horizontalAdvance(text) + 10));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(sidebarTheme().shell.badgeBackground);
        painter.drawRoundedRect(rect(), 9, 9);
        painter.setPen(sidebarTheme().shell.badgeForeground);
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

QToolButton *sidebarIconButton(const QString &glyph, const QString &tooltip, const QString &objectName,
                               QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setIcon(sidebarGlyph(glyph));
    button->setIconSize(QSize(16, 16));
    button->setToolTip(tooltip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Four rounded blocks standing in for rows while the first list loads.
class SidebarSkeleton final : public QWidget {
public:
    explicit SidebarSkeleton(QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("desktop-session-skeleton"));
        setFixedHeight(4 * kSkeletonBlockHeight + 3 * kSkeletonGap + 16);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(sidebarTheme().shell.skeletonBlock);
        for (int i = 0; i < 4; ++i)
            painter.drawRoundedRect(QRectF(10, 8 + i * (kSkeletonBlockHeight + kSkeletonGap), width() - 20,
                                           kSkeletonBlockHeight),
                                    8, 8);
    }
};

// The group header reacts to a click anywhere outside its buttons.
class SidebarGroupHeader final : public QWidget {
public:
    SidebarGroupHeader(bool tinted, std::function<void()> onTap, QWidget *parent)
        : QWidget(parent)
        , m_tinted(tinted)
        , m_onTap(std::move(onTap))
    {
        setFixedHeight(kHeaderHeight);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onTap();
    }
    void paintEvent(QPaintEvent *) override
    {
        if (!m_tinted)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(sidebarTheme().shell.groupHeaderTint);
        painter.drawRoundedRect(rect().adjusted(4, 2, -4, -2), 6, 6);
    }

private:
    bool m_tinted;
    std::function<void()> m_onTap;
};

} // namespace

// --- SessionRow ---

SessionRow::SessionRow(const ToviraSessionRowModel &model, ToviraLocalizationsContext &l10n, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
{
    const ToviraDesktopTheme &theme = sidebarTheme();
    setObjectName(QStringLiteral("desktop_session_row_") + model.sessionId);
    setCursor(Qt::PointingHandCursor);
    const int padding = model.inProject ? 7 : 8;
    const bool hasSubtitle = !model.subtitle.trimmed().isEmpty();
    setFixedHeight(2 * padding + kRowTitleHeight + (hasSubtitle ? kRowSubtitleHeight : 0));

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(model.inProject ? kRowIndent : kRowLooseIndent, padding, kRowRightPadding, padding);
    layout->setSpacing(6);

    auto *texts = new QVBoxLayout();
    texts->setSpacing(0);
    auto *titleLine = new QHBoxLayout();
    titleLine->setSpacing(6);
    auto *title = new QLabel(this);
    title->setObjectName(QStringLiteral("desktop_session_title_") + model.sessionId);
    title->setTextFormat(Qt::PlainText);
    QFont titleFont = theme.font(theme.text.bodyMedium);
    if (model.selected)
        titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setMinimumWidth(1);
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    title->setFixedHeight(kRowTitleHeight);
    title->setText(model.title);
    title->setToolTip(model.title);
    titleLine->addWidget(title, 1);
    if (model.hasDraft) {
        auto *draft = new SessionDraftLabel(l10n, theme, std::nullopt, this);
        draft->setObjectName(QStringLiteral("desktop_session_draft_") + model.sessionId);
        titleLine->addWidget(draft, 0);
    }
    texts->addLayout(titleLine);
    if (hasSubtitle) {
        auto *subtitle = new QLabel(model.subtitle, this);
        subtitle->setTextFormat(Qt::PlainText);
        subtitle->setFont(theme.font(theme.text.bodySmall));
        QPalette muted = subtitle->palette();
        muted.setColor(QPalette::WindowText, theme.mutedText);
        subtitle->setPalette(muted);
        subtitle->setMinimumWidth(1);
        subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        subtitle->setFixedHeight(kRowSubtitleHeight);
        texts->addWidget(subtitle);
    }
    layout->addLayout(texts, 1);

    auto *indicator = new SessionWorkingIndicator(
        theme, {.working = model.working, .queued = model.queued, .size = 14, .slotWidth = 18, .colour = std::nullopt}, this);
    indicator->setObjectName(QStringLiteral("desktop_session_working_") + model.sessionId);
    indicator->setFixedSize(18, 14);
    layout->addWidget(indicator);

    const QString badge = model.badgeText();
    if (!badge.isEmpty()) {
        auto *count = new SidebarUnreadBadge(badge, this);
        count->setObjectName(QStringLiteral("desktop_session_unread_") + model.sessionId);
        layout->addWidget(count);
    }

    QToolButton *settings = sidebarIconButton(QStringLiteral("settings"), l10n.tr(QStringLiteral("会话设置")),
                                              QStringLiteral("desktop_session_settings_") + model.sessionId, this);
    settings->setFixedSize(kRowSettingsSize, kRowSettingsSize);
    connect(settings, &QToolButton::clicked, this, &SessionRow::settingsRequested);
    layout->addWidget(settings);
}

void SessionRow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT tapped();
    QWidget::mouseReleaseEvent(event);
}

void SessionRow::paintEvent(QPaintEvent *)
{
    if (!m_model.selected)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(sidebarTheme().shell.selectedRow);
    painter.drawRoundedRect(rect().adjusted(4, 1, -4, -1), 8, 8);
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
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#desktop_session_sidebar { background: %1; }")
                      .arg(sidebarTheme().shell.sidebarBackground.name()));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(4);
    auto *header = new QHBoxLayout();
    header->setContentsMargins(8, 0, 8, 0);
    header->addStretch(1);
    m_archiveToggle = sidebarIconButton(QStringLiteral("archive"), QString(),
                                        QStringLiteral("desktop_sidebar_archive_toggle"), this);
    connect(static_cast<QToolButton *>(m_archiveToggle), &QToolButton::clicked, this, [this] {
        if (m_actions.toggleArchived)
            m_actions.toggleArchived();
    });
    QToolButton *create = sidebarIconButton(QStringLiteral("folder-plus"), l10n.tr(QStringLiteral("新建项目")),
                                            QStringLiteral("desktop_sidebar_new_project"), this);
    connect(create, &QToolButton::clicked, this, [this] {
        if (m_actions.createProject)
            m_actions.createProject();
    });
    header->addWidget(m_archiveToggle);
    header->addWidget(create);
    layout->addLayout(header);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("desktop_session_list"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    layout->addWidget(m_scroll, 1);
    // The remembered work starts arrive later; the next build uses them.
    QCoro::connect(m_order->restore(), this, [this] { rebuild(); });
    rebuild();
}

ShellSidebar::~ShellSidebar()
{
    m_order->flush();
}

void ShellSidebar::setInputs(const ToviraSidebarInputs &inputs, bool loading)
{
    m_inputs = inputs;
    m_loading = loading;
    rebuild();
}

void ShellSidebar::toggleGroup(const QString &key)
{
    if (!m_collapsed.remove(key))
        m_collapsed.insert(key);
    rebuild();
}

QWidget *ShellSidebar::groupHeader(const ToviraSidebarGroup &group, QWidget *parent)
{
    const QString key = group.key;
    auto *header = new SidebarGroupHeader(group.project.has_value(), [this, key] { toggleGroup(key); }, parent);
    header->setObjectName(QStringLiteral("project_header_") + key);
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(4);
    const bool collapsed = m_collapsed.contains(key);
    QToolButton *toggle = sidebarIconButton(collapsed ? QStringLiteral("chevron-right") : QStringLiteral("chevron-down"),
                                            collapsed ? m_l10n.tr(QStringLiteral("展开项目"))
                                                      : m_l10n.tr(QStringLiteral("收起项目")),
                                            QStringLiteral("project_toggle_") + key, header);
    connect(toggle, &QToolButton::clicked, this, [this, key] { toggleGroup(key); });
    layout->addWidget(toggle);
    auto *folder = new QLabel(header);
    folder->setPixmap(toviraGlyphPixmap(QStringLiteral("folder"), 16, sidebarTheme().colors.onSurface,
                                        devicePixelRatioF()));
    layout->addWidget(folder);
    const QString titleText = group.title() == QLatin1String("未分类") ? m_l10n.tr(QStringLiteral("未分类"))
                                                                      : group.title();
    auto *title = new QLabel(titleText, header);
    title->setObjectName(QStringLiteral("project_title_") + key);
    title->setTextFormat(Qt::PlainText);
    title->setMinimumWidth(1);
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    title->setFont(sidebarTheme().font(sidebarTheme().text.labelLarge));
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(title, 1);
    const PushSession projectSession = group.projectSession;
    if (group.hasMenu()) {
        QToolButton *menu = sidebarIconButton(QStringLiteral("ellipsis"), m_l10n.tr(QStringLiteral("项目菜单")),
                                              QStringLiteral("project_menu_") + key, header);
        connect(menu, &QToolButton::clicked, this, [this, projectSession] {
            if (m_actions.projectSettings)
                m_actions.projectSettings(projectSession);
        });
        layout->addWidget(menu);
    }
    if (group.hasAddButton()) {
        QToolButton *add = sidebarIconButton(QStringLiteral("plus"), m_l10n.tr(QStringLiteral("在项目中新建会话")),
                                             QStringLiteral("project_add_") + key, header);
        add->setEnabled(group.addEnabled());
        connect(add, &QToolButton::clicked, this, [this, projectSession] {
            if (m_actions.newSessionInProject)
                m_actions.newSessionInProject(projectSession);
        });
        layout->addWidget(add);
    }
    return header;
}

void ShellSidebar::rebuild()
{
    auto *archive = static_cast<QToolButton *>(m_archiveToggle);
    archive->setIcon(sidebarGlyph(m_inputs.showArchived ? QStringLiteral("mail-open") : QStringLiteral("archive")));
    archive->setToolTip(m_inputs.showArchived ? m_l10n.tr(QStringLiteral("返回活动会话"))
                                              : m_l10n.tr(QStringLiteral("查看已归档会话")));

    const int scrollPosition = m_scroll->verticalScrollBar() ? m_scroll->verticalScrollBar()->value() : 0;
    auto *body = new QWidget();
    body->setObjectName(QStringLiteral("desktop_session_list_body"));
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(0);
    if (m_inputs.sessions.isEmpty() && m_loading) {
        m_groups.clear();
        layout->addWidget(new SidebarSkeleton(body));
    } else {
        m_groups = buildSidebarGroups(m_inputs, *m_order);
        if (m_groups.isEmpty()) {
            auto *hint = new QLabel(m_l10n.tr(QStringLiteral("暂无会话，请点击 + 按钮创建会话。")), body);
            hint->setObjectName(QStringLiteral("desktop_session_empty_hint"));
            hint->setWordWrap(true);
            hint->setAlignment(Qt::AlignCenter);
            hint->setStyleSheet(QStringLiteral("color: %1; padding: 24px 16px;").arg(sidebarTheme().mutedText.name()));
            layout->addWidget(hint);
        }
        for (const ToviraSidebarGroup &group : std::as_const(m_groups)) {
            layout->addWidget(groupHeader(group, body));
            if (m_collapsed.contains(group.key))
                continue;
            for (const PushSession &session : group.sessions) {
                auto *row = new SessionRow(sidebarRowModel(group, session, m_inputs), m_l10n, body);
                connect(row, &SessionRow::tapped, this, [this, session] {
                    if (m_actions.selectSession)
                        m_actions.selectSession(session);
                });
                connect(row, &SessionRow::settingsRequested, this, [this, session] {
                    if (m_actions.sessionSettings)
                        m_actions.sessionSettings(session);
                });
                layout->addWidget(row);
            }
        }
    }
    layout->addStretch(1);
    // A rebuild often runs inside a row's own click: the old rows go later.
    if (QWidget *old = m_scroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    m_scroll->setWidget(body);
    m_scroll->verticalScrollBar()->setValue(scrollPosition);
}
