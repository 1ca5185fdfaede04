/*
 * Lays out the settings window: a title bar with its own window buttons, a navigation column, and
 * a stack holding one page navigator per visited destination. A click on a navigation row selects
 * the destination in the state and calls showSelected(), which builds the page through pageFor()
 * on the first visit and later only brings it to the front, so a page keeps its contents between
 * visits. Leaving goes through the closed signal, with a session id or none. A locale change runs
 * retranslate() over the labels already built.
 */
#include "screens/settings/desktop_settings_screen.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/settings/account_settings_screen_state.h"
#include "providers/settings/desktop_settings_screen_state.h"
#include "providers/settings/device_management_screen_state.h"
#include "providers/settings/settings_page_services.h"
#include "screens/settings/account_settings_screen.h"
#include "screens/frame/window_move_drag.h"
#include "screens/settings/ai_settings_screen.h"
#include "screens/settings/cloud_dev_settings_screen.h"
#include "screens/settings/device_management_screen.h"
#include "screens/settings/general_settings_screen.h"
#include "screens/settings/reply_rules_screen.h"
#include "screens/settings/settings_page_stack.h"
#include "screens/settings/settings_rows.h"
#include "screens/settings/skill_marketplace_screen.h"
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"
#include "widgets/silent_refresh_region.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kSettingsNavigationWidth = 220;
// The widest a page may grow; in a wider content area the rest stays blank on the right. It also
// caps the width from which the header's padding is chosen.
constexpr int kSettingsPageMaxWidth = 760;

// The empty part of the title bar: dragging it moves the window.
class SettingsTitleDragArea : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        m_moveDrag.press(event);
        // Taken, so that the moves of the drag come here.
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        m_moveDrag.move(this, event);
        QWidget::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        m_moveDrag.release(this);
        QWidget::mouseReleaseEvent(event);
    }
    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        // The controls are a sibling of this area, so the search starts at the shared parent, the
        // title bar. Using toggleMaximize() keeps the button's icon and tooltip in step with the
        // window.
        if (auto *controls = parentWidget()->findChild<DesktopSettingsWindowControls *>())
            controls->toggleMaximize();
        QWidget::mouseDoubleClickEvent(event);
    }

private:
    // Carries one drag across the press, move and release handlers, so all three have to report to
    // it.
    WindowMoveDrag m_moveDrag;
};

// Makes one of the title bar's window buttons, owned by the parent. The tooltip is left to
// refresh(), as it depends on the locale and, for the middle button, on the window's state.
QPushButton *makeCaptionButton(const char *name, const QString &glyph, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    setToviraButtonKind(button, ToviraButtonKind::icon);
    button->setIcon(toviraGlyph(glyph, ToviraDesktopTheme::light().colors.onSurface));
    // The height of 32 leaves room inside the title bar, which is fixed at 40.
    button->setFixedSize(40, 32);
    // A window button is for the pointer: focus left on it would let Space
    // minimise or close the window by accident.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

// A destination's page under its header, width-limited and top-left. The
// title keeps the side padding of the page's rows, which is narrower in
// the compact presentation.
class SettingsPageFrame : public QWidget {
public:
    SettingsPageFrame(const QString &title, QWidget *page)
        : m_page(page)
    {
        const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
        setObjectName(QStringLiteral("desktopSettingsPage"));
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // Kept as a member because alignHeader() changes its margins at each resize.
        m_headerRow = new QHBoxLayout;
        auto *header = new QLabel(title, this);
        // DesktopSettingsScreen::retranslate() finds the title by this name, so the two must stay
        // the same.
        header->setObjectName(QStringLiteral("desktopSettingsPageTitle"));
        header->setFont(theme.font(theme.text.titleLarge));
        m_headerRow->addWidget(header);
        layout->addLayout(m_headerRow);
        auto *separator = new QFrame(this);
        separator->setFixedHeight(1);
        separator->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(theme.divider.name()));
        layout->addWidget(separator);
        // The limit is on the page and not on the frame, so the separator still spans the full
        // width.
        page->setMaximumWidth(kSettingsPageMaxWidth);
        auto *row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        // The page has the only stretch, so it takes the width first and the spacer gets what lies
        // beyond the maximum. In a frame 1000 wide the page stops at 760 and 240 stay blank; in
        // one 600 wide the page fills it.
        row->addWidget(page, 1);
        row->addStretch(0);
        layout->addLayout(row, 1);
        // Gives the header its margins before a resize event arrives. It needs both m_headerRow
        // and the page's maximum width, so it comes last.
        alignHeader();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QWidget::resizeEvent(event);
        alignHeader();
    }

private:
    void alignHeader()
    {
        // Works out the page's width from its limit and the frame: a frame of 1000 gives 760, one
        // of 600 gives 600. The padding is chosen by this width, not the frame's, so a very wide
        // window pads the header like a page of 760. Only the sides vary; 16 above and 12 below
        // are fixed.
        const int width = std::min(m_page->maximumWidth(), this->width());
        const QMargins padding = settingsContentPadding(usesDesktopSettingsLayout(width));
        m_headerRow->setContentsMargins(padding.left(), 16, padding.right(), 12);
    }

    // Owned through the layout, which makes it a child of this frame; kept here to read its
    // maximum width.
    QWidget *m_page;
    QHBoxLayout *m_headerRow = nullptr;
};

QWidget *wrapSettingsPage(const QString &title, QWidget *page)
{
    return new SettingsPageFrame(title, page);
}

} // namespace

DesktopSettingsWindowControls::DesktopSettingsWindowControls(ToviraLocalizationsContext &l10n, QWidget *parent)
    : QWidget(parent)
    , m_l10n(l10n)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    m_minimize = makeCaptionButton("settingsMinimizeButton", QStringLiteral("minus"), this);
    m_maximize = makeCaptionButton("settingsMaximizeButton", QStringLiteral("square"), this);
    m_close = makeCaptionButton("settingsCloseButton", QStringLiteral("x"), this);
    layout->addWidget(m_minimize);
    layout->addWidget(m_maximize);
    layout->addWidget(m_close);
    // The window is looked up at the click and not stored here, since these controls may be built
    // before they are placed in their final window.
    connect(m_minimize, &QPushButton::clicked, this, [this] {
        if (QWidget *top = window())
            top->showMinimized();
    });
    connect(m_maximize, &QPushButton::clicked, this, &DesktopSettingsWindowControls::toggleMaximize);
    // Closes the whole window, unlike the back button of the navigation, which only emits closed.
    connect(m_close, &QPushButton::clicked, this, [this] {
        if (QWidget *top = window())
            top->close();
    });
    connect(&m_l10n, &ToviraLocalizationsContext::localeChanged, this, &DesktopSettingsWindowControls::refresh);
    // Draws the buttons without asking for the window's state; the sync() in showEvent() corrects
    // the middle one once the window is known.
    refresh();
}

void DesktopSettingsWindowControls::toggleMaximize()
{
    QWidget *top = window();
    if (top->isMaximized())
        top->showNormal();
    else
        top->showMaximized();
    // Updates the button at once. Changes made by other means, such as the window manager, arrive
    // through eventFilter().
    sync();
}

void DesktopSettingsWindowControls::sync()
{
    const bool maximized = window()->isMaximized();
    // Several paths lead here for one change, for example a toggle and the state event it causes.
    // The second finds nothing new and draws nothing.
    if (maximized == m_maximized)
        return;
    m_maximized = maximized;
    refresh();
}

void DesktopSettingsWindowControls::showEvent(QShowEvent *event)
{
    QWidget *top = window();
    // The top-level window is certain only when shown, and a later show may find another one after
    // a change of parent. The filter then moves along, so the old window is no longer watched and
    // repeated shows do not install it again.
    if (top != m_window) {
        if (m_window)
            m_window->removeEventFilter(this);
        m_window = top;
        top->installEventFilter(this);
    }
    // Catches a window that was maximized before the filter was in place.
    sync();
    QWidget::showEvent(event);
}

bool DesktopSettingsWindowControls::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::WindowStateChange)
        sync();
    // The event is only observed: the base class does not consume it, so the window still handles
    // the change itself.
    return QWidget::eventFilter(watched, event);
}

// Runs after a locale change as well as a state change, so it sets texts and icon together. While
// maximized, the middle button has the restore tooltip and the copy glyph, otherwise the maximize
// tooltip and the square.
void DesktopSettingsWindowControls::refresh()
{
    m_minimize->setToolTip(m_l10n.tr(QStringLiteral("最小化")));
    m_maximize->setToolTip(m_maximized ? m_l10n.tr(QStringLiteral("还原")) : m_l10n.tr(QStringLiteral("最大化")));
    m_maximize->setIcon(toviraGlyph(m_maximized ? QStringLiteral("copy") : QStringLiteral("square"),
                                    ToviraDesktopTheme::light().colors.onSurface));
    m_close->setToolTip(m_l10n.tr(QStringLiteral("关闭")));
}

DesktopSettingsScreen::DesktopSettingsScreen(SettingsPageServices &services, DesktopUpdateChecker *updates,
                                             SettingsPrompts &prompts, ToviraLocalizationsContext &l10n,
                                             const QString &initialDestination, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
    , m_updates(updates)
    , m_prompts(prompts)
    , m_l10n(l10n)
    , m_state(new DesktopSettingsScreenState(initialDestination, this))
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    setObjectName(QStringLiteral("desktopSettingsScreen"));
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *titleBar = new QWidget(this);
    titleBar->setObjectName(QStringLiteral("desktopSettingsTitleBar"));
    titleBar->setFixedHeight(40);
    auto *titleLayout = new QHBoxLayout(titleBar);
    titleLayout->setContentsMargins(12, 0, 4, 0);
    titleLayout->setSpacing(8);
    auto *icon = new QLabel(titleBar);
    icon->setPixmap(toviraAppIconPixmap(20));
    titleLayout->addWidget(icon);
    auto *product = new QLabel(QStringLiteral("Tovira"), titleBar);
    product->setFont(theme.font(theme.text.labelLarge));
    titleLayout->addWidget(product);
    auto *drag = new SettingsTitleDragArea(titleBar);
    drag->setObjectName(QStringLiteral("desktopSettingsDragArea"));
    // The only stretch in the bar, so the drag area takes all the width that the icon, the name
    // and the buttons leave.
    titleLayout->addWidget(drag, 1);
    titleLayout->addWidget(new DesktopSettingsWindowControls(m_l10n, titleBar));
    layout->addWidget(titleBar);

    auto *body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    auto *navigation = new QWidget(this);
    navigation->setObjectName(QStringLiteral("desktopSettingsNavigation"));
    navigation->setFixedWidth(kSettingsNavigationWidth);
    navigation->setAttribute(Qt::WA_StyledBackground, true);
    // The rule is bound to the widget's name, so the background does not spread to the buttons and
    // labels inside.
    navigation->setStyleSheet(QStringLiteral("QWidget#desktopSettingsNavigation { background: %1; }")
                                  .arg(theme.colors.surfaceContainerLow.name()));
    auto *navLayout = new QVBoxLayout(navigation);
    navLayout->setContentsMargins(12, 12, 12, 12);
    navLayout->setSpacing(4);
    m_back = new QPushButton(navigation);
    m_back->setObjectName(QStringLiteral("settingsBackButton"));
    setToviraButtonKind(m_back, ToviraButtonKind::text);
    connect(m_back, &QPushButton::clicked, this, [this] { Q_EMIT closed(std::nullopt); });
    navLayout->addWidget(m_back);
    m_heading = new QLabel(navigation);
    m_heading->setObjectName(QStringLiteral("settingsHeading"));
    m_heading->setFont(theme.font(theme.text.bodySmall));
    m_heading->setContentsMargins(8, 10, 8, 4);
    navLayout->addWidget(m_heading);
    for (const DesktopSettingsDestination &destination : DesktopSettingsScreenState::destinations()) {
        auto *row = new QPushButton(navigation);
        row->setObjectName(QStringLiteral("settingsNav-") + destination.id);
        setToviraButtonKind(row, ToviraButtonKind::text);
        row->setCheckable(true);
        // Qt does not manage the group; showSelected() sets the mark of each row from the state.
        row->setAutoExclusive(false);
        row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 8px 12px; border-radius: 8px; }"
                                          "QPushButton:checked { background: %1; color: %2; font-weight: 600; }")
                               .arg(theme.colors.surfaceContainerHigh.name(), theme.colors.onSurface.name()));
        // A copy for the click handler, which runs long after the loop's reference has ended.
        const QString id = destination.id;
        // Qt toggles a checkable button before it emits clicked, so clicking the selected row
        // would unmark it. showSelected() sets the marks again from the state, which undoes that.
        connect(row, &QPushButton::clicked, this, [this, id] {
            m_state->select(id);
            showSelected();
        });
        // retranslate() looks up a row for each destination without a null check, so each one
        // needs its entry here.
        m_navRows.insert(destination.id, row);
        navLayout->addWidget(row);
    }
    navLayout->addStretch(1);
    body->addWidget(navigation);
    auto *separator = new QFrame(this);
    separator->setFixedWidth(1);
    separator->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(theme.divider.name()));
    body->addWidget(separator);
    m_content = new QStackedWidget(this);
    m_content->setObjectName(QStringLiteral("desktopSettingsContent"));
    body->addWidget(m_content, 1);
    layout->addLayout(body, 1);

    connect(&m_l10n, &ToviraLocalizationsContext::localeChanged, this, &DesktopSettingsScreen::retranslate);
    // Must follow the loop above, because it gives the rows their texts. No navigator exists yet,
    // so its loop over page titles does nothing this time.
    retranslate();
    // Builds the page of the initial destination, which needs the rows and m_content to be there.
    showSelected();
}

DesktopSettingsScreen::~DesktopSettingsScreen() = default;

void DesktopSettingsScreen::retranslate()
{
    m_back->setText(m_l10n.tr(QStringLiteral("返回会话")));
    m_heading->setText(m_l10n.tr(QStringLiteral("设置")));
    for (const DesktopSettingsDestination &destination : DesktopSettingsScreenState::destinations())
        m_navRows.value(destination.id)->setText(m_l10n.tr(destination.title));
    // Covers visited destinations only; one opened later gets its title in the current language
    // from showSelected().
    for (auto it = m_navigators.cbegin(); it != m_navigators.cend(); ++it) {
        // Index 0 is the page that showSelected() pushed first, so pages pushed above it are not
        // touched here. A destination without a page title has no frame and so no such label,
        // hence the null check.
        if (auto *title = it.value()->widget(0)->findChild<QLabel *>(QStringLiteral("desktopSettingsPageTitle")))
            title->setText(m_l10n.tr(DesktopSettingsScreenState::pageTitle(it.key())));
    }
}

void DesktopSettingsScreen::showSelected()
{
    const QString id = m_state->selected();
    // An id that matches no row leaves all rows unmarked.
    for (auto it = m_navRows.cbegin(); it != m_navRows.cend(); ++it)
        it.value()->setChecked(it.key() == id);
    // Null for an id not visited yet, which is the sign to build its page. On later visits the
    // same navigator comes back, with whatever it holds by then.
    SettingsPageStack *navigator = m_navigators.value(id);
    if (!navigator) {
        navigator = new SettingsPageStack(m_content);
        navigator->setObjectName(QStringLiteral("desktop-settings-page-") + id);
        m_navigators.insert(id, navigator);
        // The navigator has to exist before the page, as several pages are handed it when they are
        // constructed.
        QWidget *page = pageFor(id, *navigator);
        const QString title = DesktopSettingsScreenState::pageTitle(id);
        // An empty page title means the page goes in bare, without the header and without the
        // width limit.
        navigator->push(title.isEmpty() ? page : wrapSettingsPage(m_l10n.tr(title), page));
        m_content->addWidget(navigator);
    }
    m_content->setCurrentWidget(navigator);
}

// Makes a new page for an id, testing the ids in order; showSelected() calls it once per id and
// keeps the result. The ai, rules and skills ids need their services as well: with null services
// they pass their own test by and end at the empty page.
QWidget *DesktopSettingsScreen::pageFor(const QString &id, SettingsPageStack &navigator)
{
    // The account and devices pages refresh when pulled down past their top.
    if (id == QLatin1String("account")) {
        auto *page = new AccountSettingsScreen(m_services, m_prompts, m_l10n, navigator);
        AccountSettingsScreenState *state = &page->state();
        // The lambda keeps a plain pointer to the page's state, so it must not run once the page
        // is gone. The region gets the page and the lambda together for that reason.
        return new SilentRefreshRegion([state] { return state->loadBilling(); }, page);
    }
    if (id == QLatin1String("cloud"))
        return new CloudDevSettingsScreen(m_services, m_prompts, m_l10n);
    if (id == QLatin1String("devices")) {
        auto *page = new DeviceManagementScreen(m_services, m_l10n);
        connect(page, &DeviceManagementScreen::closeRequested, this, [this] { Q_EMIT closed(std::nullopt); });
        DeviceManagementScreenState *state = &page->state();
        return new SilentRefreshRegion([state] { return state->load(true); }, page);
    }
    if (id == QLatin1String("ai") && m_services.aiSettingsServices())
        return new AISettingsScreen(*m_services.aiSettingsServices(), m_l10n);
    if (id == QLatin1String("rules") && m_services.skillPagesServices()) {
        auto *page = new ReplyRulesScreen(*m_services.skillPagesServices(), m_l10n, navigator);
        connect(page, &ReplyRulesScreen::closeRequested, this, [this] { Q_EMIT closed(std::nullopt); });
        return page;
    }
    if (id == QLatin1String("skills") && m_services.skillPagesServices()) {
        auto *page = new SkillMarketplaceScreen(*m_services.skillPagesServices(), m_l10n, navigator);
        // The only page here that closes the settings with a session to open; the other close
        // requests pass none.
        connect(page, &SkillMarketplaceScreen::openSessionRequested, this,
                [this](const QString &sessionId) { Q_EMIT closed(sessionId); });
        return page;
    }
    // Reached for these ids only when their services are null, since the tests above have returned
    // otherwise. Without this branch they would fall through to the general page.
    if (id == QLatin1String("ai") || id == QLatin1String("rules") || id == QLatin1String("skills")) {
        // Their pages come with their own subsystems; until then the
        // destination shows an empty page.
        auto *page = new EmptySettingsPage({});
        page->setObjectName(QStringLiteral("pendingSettingsPage-") + id);
        return page;
    }
    // Also the fallback: an id that no test above names opens the general page, so the function
    // does not return null.
    return new GeneralSettingsScreen(m_services, m_updates, m_prompts, m_l10n, navigator);
}
