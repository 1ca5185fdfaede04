/*
 * Flattens the sidebar's groups into a plain list of lines and serves them to a list view,
 * changing the rows in place when a new list arrives. shellSidebarItems works out what each line
 * shows, setItems compares the new lines with the current ones, and data answers the view from the
 * stored lines. Kind, key and height decide whether a line is still the same row; its look decides
 * whether that row is reported as changed. The group and session numbers in a line index the group
 * list it was built from, so lines and groups must be replaced together.
 */
#include "screens/shell/shell_sidebar_model.h"

#include <QtCore/QSize>

#include <algorithm>


ShellSidebarItem ShellSidebarItem::ofKind(Kind kind)
{
    // Group and session stay at -1 and the key stays empty, as fits a line that stands for no
    // group.
    ShellSidebarItem item;
    item.look.kind = kind;
    return item;
}

QString ShellSidebarItem::uiKey() const
{
    switch (look.kind) {
    case Kind::skeleton:
        return QStringLiteral("desktop-session-skeleton");
    case Kind::emptyHint:
        return QStringLiteral("desktop_session_empty_hint");
    case Kind::groupHeader:
        return QStringLiteral("project_header_") + look.key;
    case Kind::session:
        break;
    }
    return QStringLiteral("desktop_session_row_") + look.key;
}

int ShellSidebarItem::height() const
{
    switch (look.kind) {
    case Kind::skeleton:
        // Four blocks and the three gaps between them, plus 16: 224 + 24 + 16 = 264.
        return 4 * ShellSidebarMetrics::skeletonBlockHeight + 3 * ShellSidebarMetrics::skeletonGap + 16;
    case Kind::emptyHint:
        return ShellSidebarMetrics::hintHeight;
    case Kind::groupHeader:
        return ShellSidebarMetrics::headerHeight;
    case Kind::session:
        break;
    }
    // A session in a project is 2 * 7 + 20 = 34 high, one outside is 36; a second line adds 16,
    // giving 50 or 52.
    return 2 * ShellSidebarMetrics::rowPadding(look.row.inProject) + ShellSidebarMetrics::titleHeight
           + (look.twoLines ? ShellSidebarMetrics::subtitleHeight : 0);
}

bool ShellSidebarItem::sameLine(const ShellSidebarItem &other) const
{
    // A project's session that gains a subtitle grows from 34 to 50, so it stops matching here and
    // setItems removes and reinserts its row.
    return look.kind == other.look.kind && look.key == other.look.key && height() == other.height();
}

QList<ShellSidebarItem> shellSidebarItems(const QList<ToviraSidebarGroup> &groups, const ToviraSidebarInputs &inputs,
                                          const QSet<QString> &collapsed)
{
    QList<ShellSidebarItem> items;
    items.reserve(groups.size() + inputs.sessions.size());
    for (qsizetype groupIndex = 0; groupIndex < groups.size(); ++groupIndex) {
        const ToviraSidebarGroup &group = groups.at(groupIndex);
        ShellSidebarItem header;
        header.look.kind = ShellSidebarItem::Kind::groupHeader;
        header.look.key = group.key;
        header.look.title = group.title();
        header.look.tinted = group.project.has_value();
        header.look.collapsed = collapsed.contains(group.key);
        header.look.hasMenu = group.hasMenu();
        header.look.hasAdd = group.hasAddButton();
        header.look.addEnabled = group.addEnabled();
        header.group = int(groupIndex);
        items.push_back(std::move(header));
        // A collapsed group keeps its header, which is what the user clicks to open it again.
        if (collapsed.contains(group.key))
            continue;
        for (qsizetype sessionIndex = 0; sessionIndex < group.sessions.size(); ++sessionIndex) {
            const PushSession &session = group.sessions.at(sessionIndex);
            ShellSidebarItem line;
            line.look.kind = ShellSidebarItem::Kind::session;
            line.look.key = session.id;
            line.look.row = sidebarRowModel(group, session, inputs);
            // A subtitle of nothing but spaces counts as none, so it does not make the row taller.
            line.look.twoLines = !line.look.row.subtitle.trimmed().isEmpty();
            line.group = int(groupIndex);
            line.session = int(sessionIndex);
            items.push_back(std::move(line));
        }
    }
    return items;
}

int ShellSidebarModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is itself a line, and lines have no children.
    return parent.isValid() ? 0 : int(m_items.size());
}

QVariant ShellSidebarModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_items.size())
        return {};
    const ShellSidebarItem &line = m_items.at(index.row());
    switch (role) {
    case KeyRole:
        return line.uiKey();
    case SelectedRole:
        return line.look.kind == ShellSidebarItem::Kind::session && line.look.row.selected;
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        // A session's title lives in its row model, so look.title would be empty for it.
        return line.look.kind == ShellSidebarItem::Kind::session ? line.look.row.title : line.look.title;
    case Qt::SizeHintRole:
        return QSize(0, line.height());
    default:
        return {};
    }
}

void ShellSidebarModel::setItems(QList<ShellSidebarItem> items)
{
    const qsizetype oldCount = m_items.size();
    const qsizetype newCount = items.size();
    qsizetype head = 0;
    while (head < oldCount && head < newCount && m_items.at(head).sameLine(items.at(head)))
        ++head;
    qsizetype tail = 0;
    // Stopping at the head keeps a line from being matched twice: from [a, a] to [a] the head is 1
    // and the tail 0, so row 1 is removed.
    while (tail < oldCount - head && tail < newCount - head
           && m_items.at(oldCount - 1 - tail).sameLine(items.at(newCount - 1 - tail)))
        ++tail;

    // The head and tail keep their lines: only their looks are compared.
    const auto refresh = [&](qsizetype oldRow, qsizetype newRow) {
        // Compared before the move below empties the new item.
        const bool changed = !(m_items.at(oldRow).look == items.at(newRow).look);
        // Stored even when the look is equal, because the group and session numbers may have
        // shifted, for example after a group was added above.
        m_items[oldRow] = std::move(items[newRow]);
        if (changed)
            Q_EMIT dataChanged(index(int(oldRow)), index(int(oldRow)));
    };
    for (qsizetype row = 0; row < head; ++row)
        refresh(row, row);

    const qsizetype oldMiddleEnd = oldCount - tail;
    // From [h, a, b] to [h, a, x, b] the head is 2 and the tail 1: both middles start at 2, the
    // old one ends at 2 and the new one at 3, so nothing is removed and row 2 is inserted.
    const qsizetype newMiddleEnd = newCount - tail;
    if (oldMiddleEnd > head) {
        beginRemoveRows({}, int(head), int(oldMiddleEnd - 1));
        m_items.remove(head, oldMiddleEnd - head);
        endRemoveRows();
    }
    if (newMiddleEnd > head) {
        beginInsertRows({}, int(head), int(newMiddleEnd - 1));
        // With no rows left there is neither head nor tail, so the new list can be taken over
        // whole.
        if (m_items.isEmpty()) {
            items.resize(newMiddleEnd);
            m_items = std::move(items);
        } else {
            // Joining into a fresh list moves each line once, where inserting one by one would
            // shift the tail again and again.
            QList<ShellSidebarItem> joined;
            joined.reserve(m_items.size() + newMiddleEnd - head);
            for (qsizetype row = 0; row < head; ++row)
                joined.push_back(std::move(m_items[row]));
            for (qsizetype row = head; row < newMiddleEnd; ++row)
                joined.push_back(std::move(items[row]));
            for (qsizetype row = head; row < m_items.size(); ++row)
                joined.push_back(std::move(m_items[row]));
            m_items = std::move(joined);
        }
        endInsertRows();
    }

    // Done last, when the row count already equals the new one, so dataChanged names the rows
    // where the tail now stands.
    for (qsizetype fromEnd = 0; fromEnd < tail; ++fromEnd)
        refresh(m_items.size() - 1 - fromEnd, newCount - 1 - fromEnd);
}

int ShellSidebarModel::rowOfKey(const QString &uiKey) const
{
    // Builds the key of each line until one matches; with duplicate keys the first row wins.
    for (qsizetype row = 0; row < m_items.size(); ++row)
        if (m_items.at(row).uiKey() == uiKey)
            return int(row);
    return -1;
}
