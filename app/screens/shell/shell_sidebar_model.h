#pragma once

#include "providers/shell/tovira_sidebar_groups.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QSet>

// The heights of the sidebar's lines, shared by the list and its painter.
struct ShellSidebarMetrics {
    static constexpr int skeletonBlockHeight = 56;
    static constexpr int skeletonGap = 8;
    static constexpr int headerHeight = 34;
    static constexpr int titleHeight = 20;
    static constexpr int subtitleHeight = 16;
    static constexpr int hintHeight = 80;
    // Vertical padding of a session row; a row of a project is more compact.
    static constexpr int rowPadding(bool inProject) { return inProject ? 7 : 8; }
};

// One line of the sidebar's list: a skeleton block while the first list
// loads, the hint when there is nothing, a group header or a session.
struct ShellSidebarItem {
    enum class Kind { skeleton, emptyHint, groupHeader, session };

    // What the line shows; two items that look the same are not redrawn.
    struct Look {
        Kind kind = Kind::session;
        // The group key of a header, the session id of a session.
        QString key;
        // A header's title (a session's is in the row).
        QString title;
        bool tinted = false;
        bool collapsed = false;
        bool hasMenu = false;
        bool hasAdd = false;
        bool addEnabled = false;
        ToviraSessionRowModel row;
        // A session row with its binding below the title.
        bool twoLines = false;

        friend bool operator==(const Look &, const Look &) = default;
    };

    Look look;
    // Where what a tap passes on lives in the sidebar's groups: the group,
    // and the session's place in it (-1 for the group's project session).
    // Copying every session into its line would make a long list slow.
    int group = -1;
    int session = -1;

    static ShellSidebarItem ofKind(Kind kind);

    // The line's UI key: "project_header_" and the group key,
    // "desktop_session_row_" and the session id, or the skeleton's and the
    // hint's names.
    QString uiKey() const;
    int height() const;
    // The same line in the list, only its look may differ: a change of
    // height counts as another line, since the list lays out on insertion.
    bool sameLine(const ShellSidebarItem &other) const;
};

// The sidebar's groups flattened into lines: the headers, and under each
// open group its sessions.
QList<ShellSidebarItem> shellSidebarItems(const QList<ToviraSidebarGroup> &groups, const ToviraSidebarInputs &inputs,
                                          const QSet<QString> &collapsed);

// The lines of the sidebar. A new list is applied in place: lines that only
// look different are reported changed one by one, and only the stretch
// between the unchanged head and tail is removed and inserted, so a change
// of one session repaints one line.
class ShellSidebarModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        // The line's UI key (see ShellSidebarItem::uiKey).
        KeyRole = Qt::UserRole + 1,
        // Whether the line is the selected session (what its highlight
        // shows; for a screen reader and the journeys).
        SelectedRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    void setItems(QList<ShellSidebarItem> items);
    const QList<ShellSidebarItem> &items() const { return m_items; }
    const ShellSidebarItem &item(int row) const { return m_items.at(row); }
    // -1 when no line has the UI key.
    int rowOfKey(const QString &uiKey) const;

private:
    QList<ShellSidebarItem> m_items;
};
