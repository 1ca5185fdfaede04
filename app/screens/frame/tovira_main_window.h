#pragma once

#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

// Files dropped on the main window: local file paths in the order the
// system gave them, and the drop point in the window's client area in device
// pixels.
struct FileDrop {
    QStringList paths;
    double x = 0;
    double y = 0;

    friend bool operator==(const FileDrop &, const FileDrop &) = default;
};

// The two ways the main window is prepared.
enum class MainWindowProfile {
    // 1000 x 700 centred, minimum height 620, without the system title bar
    // (the application draws its own), closing intercepted.
    desktop,
    // 1 x 1, no taskbar entry, never shown.
    cloudMachine,
};

// The program's one top-level window. Closing it only asks (closeRequested)
// until allowClose(); a headless run keeps it hidden for the whole run,
// whatever asks to show it.
class ToviraMainWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int kDesktopWidth = 1000;
    static constexpr int kDesktopHeight = 700;
    static constexpr int kMinimumHeight = 620;
    // The band along the frameless window's border that resizes it.
    static constexpr int kResizeEdge = 6;

    ToviraMainWindow(MainWindowProfile profile, bool headless, QWidget *parent = nullptr);
    ~ToviraMainWindow() override;

    MainWindowProfile profile() const { return m_profile; }
    bool isHeadless() const { return m_headless; }
    // The content below the title bar area; the window owns it.
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }

    // Sizes and places the window inside a screen's available area (in
    // logical pixels): no larger than it, centred, its title bar never
    // above or left of it, and a minimum height the area can hold.
    void fitWithin(const QRect &available);
    // Shows, restores when minimised, raises and focuses.
    void showAndFocus();
    // The prevent-close switch off: the next close closes.
    void allowClose();
    bool isFirstFramePainted() const { return m_firstFramePainted; }

    // Keeps only local files; positions are scaled to device pixels.
    static FileDrop fileDropFrom(const QList<QUrl> &urls, QPointF position, qreal devicePixelRatio);
    // The window edges a point in the client area is on, for resizing;
    // none over a scroll bar.
    static Qt::Edges resizeEdgesAt(QPointF position, QSize size, bool overScrollBar = false);

Q_SIGNALS:
    // The close button (or the system) asked to close while closing is
    // intercepted.
    void closeRequested();
    void firstFramePainted();
    void filesDropped(const FileDrop &drop);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void noteFirstFrame();
    bool onScrollBar(QPoint position) const;

    const MainWindowProfile m_profile;
    const bool m_headless;
    bool m_closeAllowed = false;
    bool m_firstFramePainted = false;
    bool m_watchingExposure = false;
    // A resize was handed to the window system and no release came since.
    bool m_systemResizing = false;
    QWidget *m_content = nullptr;
};
