#pragma once

#include <QtCore/QObject>

// Where the main screen's columns go at one available width.
struct ToviraShellGeometry {
    // Below 640 the sidebar lives in a drawer instead of the row.
    bool narrow = false;
    // Below 1180 the sidebar and the file panel are narrower.
    bool compact = false;
    bool sidebarInRow = false;
    bool filePanelShown = false;
    int sidebarWidth = 0;
    int filePanelWidth = 0;
    int drawerWidth = 0;

    friend bool operator==(const ToviraShellGeometry &, const ToviraShellGeometry &) = default;

    static constexpr int kNarrowBelow = 640;
    static constexpr int kCompactBelow = 1180;
    static constexpr int kFilePanelFrom = 960;
    static constexpr int kSidebarWidth = 248;
    static constexpr int kCompactSidebarWidth = 228;
    static constexpr int kFilePanelWidth = 320;
    static constexpr int kCompactFilePanelWidth = 292;
    static constexpr int kDrawerMaxWidth = 280;

    // Widths are logical pixels of the space the screen has.
    static ToviraShellGeometry forWidth(int width, bool sidebarVisible, bool filePanelVisible, bool sessionSelected);
};

// The main screen's layout choices that survive a restart: the sidebar in a
// wide window and the file panel. One change is one changed() signal.
class ToviraShellLayout : public QObject {
    Q_OBJECT

public:
    static constexpr const char *kSidebarVisibleKey = "kelvra.desktop.session_sidebar_visible";
    static constexpr const char *kFilePanelVisibleKey = "kelvra.desktop.file_panel_visible";

    using QObject::QObject;

    bool sidebarVisible() const { return m_sidebarVisible; }
    bool filePanelVisible() const { return m_filePanelVisible; }
    // True when something changed.
    bool apply(bool sidebarVisible, bool filePanelVisible);

Q_SIGNALS:
    void changed();

private:
    bool m_sidebarVisible = true;
    bool m_filePanelVisible = false;
};
