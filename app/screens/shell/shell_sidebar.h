#pragma once

#include "providers/shell/tovira_sidebar_groups.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtWidgets/QListView>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

class Clock;
class PreferenceStore;
class QToolButton;
class QVariantAnimation;
class ShellSidebarDelegate;
class ShellSidebarModel;
class ToviraLocalizationsContext;
class WorkStartOrder;
struct ShellSidebarItem;

// The places of a session row, left to right; a rectangle is empty when the
// row does not show that part.
struct ShellSessionRowGeometry {
    QRect title;
    QRect draft;
    QRect subtitle;
    QRect working;
    QRect badge;
    QRect settings;
};

// The places of a group header, left to right.
struct ShellGroupHeaderGeometry {
    QRect toggle;
    QRect folder;
    QRect title;
    QRect menu;
    QRect add;
};

// Where the parts of a line go within its rectangle; the widths of the
// title's text, the draft mark and the badge are the caller's, measured with
// their fonts (0: not shown). The draft mark follows the title's text.
ShellSessionRowGeometry shellSessionRowGeometry(const QRect &line, const ToviraSessionRowModel &row, int titleWidth,
                                                int draftWidth, int badgeWidth);
ShellGroupHeaderGeometry shellGroupHeaderGeometry(const QRect &line, bool hasMenu, bool hasAdd);

// The one view that paints the sidebar's lines. Parts of a line (a header's
// buttons, a row's settings button, its marks) have UI keys of their own,
// found through rectOfKey.
class ShellSidebarList final : public QListView {
    Q_OBJECT

public:
    // The clickable parts of a line.
    enum class Part { none, line, toggle, menu, add, settings };
    Q_ENUM(Part)

    ShellSidebarList(ToviraLocalizationsContext &l10n, ShellSidebarModel &model, QWidget *parent = nullptr);

    // The viewport rectangle of a line or of one of its parts, after
    // scrolling it into view; empty when nothing has the key.
    QRect rectOfKey(const QString &uiKey);
    // The part under a viewport point and the row it belongs to.
    Part partAt(const QPoint &point, int *row = nullptr) const;
    // The tooltip a part shows.
    QString toolTipOf(int row, Part part) const;
    bool isSpinning() const;

Q_SIGNALS:
    // A click (or Return, Space or the context-menu key) on a part of a
    // line, delivered while the view still handles the event: a receiver
    // that changes the list does so after it.
    void partActivated(const QString &lineKey, ShellSidebarList::Part part);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    friend class ShellSidebarDelegate;

    QRect partRect(int row, Part part) const;
    void setHover(int row, Part part);
    void activate(int row, Part part);
    void updateSpinner();
    void repaintSpinners();

    ToviraLocalizationsContext &m_l10n;
    ShellSidebarModel &m_model;
    int m_hoverRow = -1;
    Part m_hoverPart = Part::none;
    int m_pressRow = -1;
    Part m_pressPart = Part::none;
    // The focus frame shows only while the keyboard moves through the list.
    bool m_keyboardFocus = false;
    QVariantAnimation *m_spin = nullptr;
    QList<int> m_spinningRows;
    ShellSidebarDelegate *m_delegate = nullptr;
};

// The session list of the main screen: sessions grouped by conversation
// project, work in progress and pinned projects first. It keeps only the
// collapsed groups and the work-start order; every action goes back to the
// screen's state through the callbacks.
class ShellSidebar : public QWidget {
    Q_OBJECT

public:
    struct Actions {
        std::function<void()> createProject;
        // A new session outside every project.
        std::function<void()> newSession;
        std::function<void(const PushSession &)> newSessionInProject;
        std::function<void(const PushSession &)> sessionSettings;
        std::function<void(const PushSession &)> projectSettings;
        std::function<void(const PushSession &)> selectSession;
        std::function<void()> toggleArchived;
    };

    ShellSidebar(ToviraLocalizationsContext &l10n, PreferenceStore &preferences, Clock &clock, Actions actions,
                 QWidget *parent = nullptr);
    ~ShellSidebar() override;

    // Applies the screen's state to the list in place.
    void setInputs(const ToviraSidebarInputs &inputs, bool loading);
    const QList<ToviraSidebarGroup> &groups() const { return m_groups; }
    bool isCollapsed(const QString &key) const { return m_collapsed.contains(key); }
    void toggleGroup(const QString &key);

    ShellSidebarList *list() const { return m_list; }
    // The line with the UI key (a header, a session row, the skeleton or the
    // hint), or null.
    const ShellSidebarItem *itemOfKey(const QString &uiKey) const;

private:
    void rebuild();
    void activate(const QString &lineKey, ShellSidebarList::Part part);

    ToviraLocalizationsContext &m_l10n;
    std::unique_ptr<WorkStartOrder> m_order;
    Actions m_actions;
    ToviraSidebarInputs m_inputs;
    bool m_loading = true;
    QList<ToviraSidebarGroup> m_groups;
    QSet<QString> m_collapsed;
    QToolButton *m_archiveToggle = nullptr;
    ShellSidebarModel *m_model = nullptr;
    ShellSidebarList *m_list = nullptr;
};
