/*
 * Turns a width and the visibility choices into column sizes, and keeps those choices, signalling
 * when either differs.
 */
#include "providers/shell/tovira_shell_layout.h"

#include <algorithm>

ToviraShellGeometry ToviraShellGeometry::forWidth(int width, bool sidebarVisible, bool filePanelVisible,
                                                  bool sessionSelected)
{
    ToviraShellGeometry geometry;
    geometry.narrow = width < kNarrowBelow;
    geometry.compact = width < kCompactBelow;
    geometry.sidebarInRow = sidebarVisible && !geometry.narrow;
    // At 800 the sidebar is in the row but the file panel stays hidden; it needs 960 and a
    // selected session.
    geometry.filePanelShown = filePanelVisible && sessionSelected && width >= kFilePanelFrom;
    geometry.sidebarWidth = geometry.compact ? kCompactSidebarWidth : kSidebarWidth;
    geometry.filePanelWidth = geometry.compact ? kCompactFilePanelWidth : kFilePanelWidth;
    // The cast drops the fraction: 300 gives 255, and from 330 on the cap of 280 holds.
    geometry.drawerWidth = std::min(kDrawerMaxWidth, static_cast<int>(width * 0.85));
    return geometry;
}

bool ToviraShellLayout::apply(bool sidebarVisible, bool filePanelVisible)
{
    if (sidebarVisible == m_sidebarVisible && filePanelVisible == m_filePanelVisible)
        return false;
    m_sidebarVisible = sidebarVisible;
    m_filePanelVisible = filePanelVisible;
    Q_EMIT changed();
    return true;
}
