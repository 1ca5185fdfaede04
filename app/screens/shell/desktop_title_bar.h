#pragma once

#include "models/computer_control_run_state.h"
#include "models/push_session.h"
#include "screens/frame/window_move_drag.h"

#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include <optional>

class QHBoxLayout;
class ElidedLabel;
class QLabel;
class QVariantAnimation;
class ToviraLocalizationsContext;

// An icon button of the title bar, 36 logical pixels square. Without an
// action it is disabled and dimmed; an active one has a tinted background.
class TopBarAction : public QPushButton {
    Q_OBJECT

public:
    TopBarAction(const QString &glyph, bool mirrored, QWidget *parent = nullptr);
    void setActive(bool active);
    bool isActive() const { return m_active; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_glyph;
    bool m_mirrored = false;
    bool m_active = false;
};

// The green dot of a running computer-control run, pulsing between 0.35 and
// full opacity, 1.2 s each way.
class DesktopControlPulse : public QWidget {
    Q_OBJECT

public:
    explicit DesktopControlPulse(QWidget *parent = nullptr);
    qreal opacity() const { return m_opacity; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QVariantAnimation *m_animation = nullptr;
    qreal m_opacity = 1.0;
};

// A window button: 46 by 48, square corners; the close style turns red
// under the pointer.
class CaptionButton : public QPushButton {
    Q_OBJECT

public:
    CaptionButton(const QString &glyph, bool closeStyle, QWidget *parent = nullptr);
    void setGlyph(const QString &glyph);
    const QString &glyph() const { return m_glyph; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_glyph;
    bool m_closeStyle = false;
};

// The minimise, maximise-or-restore and close buttons, mirroring the
// window's maximised state however it changes.
class WindowControls : public QWidget {
    Q_OBJECT

public:
    WindowControls(ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);
    bool maximized() const { return m_maximized; }
    void toggleMaximize();
    void syncMaximized();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void retext();

    ToviraLocalizationsContext &m_l10n;
    CaptionButton *m_minimize = nullptr;
    CaptionButton *m_maximize = nullptr;
    CaptionButton *m_close = nullptr;
    QWidget *m_watched = nullptr;
    bool m_maximized = false;
};

// The frameless window's own title bar: the application's icon and name,
// the selected session's title and binding, the computer-control chip, the
// settings, sidebar and file panel buttons and the window buttons. The
// empty part moves the window; a double click maximises or restores it.
class DesktopTitleBar : public QWidget {
    Q_OBJECT

public:
    struct Inputs {
        QString title;
        std::optional<PushSession> session;
        bool sidebarVisible = false;
        bool filePanelVisible = false;
        std::optional<ComputerControlRunState> computerControlRun;
        bool hasComputerControlAction = false;
    };

    DesktopTitleBar(ToviraLocalizationsContext &l10n, QWidget *parent = nullptr);
    void setInputs(const Inputs &inputs);
    const Inputs &inputs() const { return m_inputs; }
    WindowControls *windowControls() const { return m_windowControls; }

    // The chip's text for a run status; empty when the chip is not shown.
    static QString chipText(const QString &status);
    static bool chipShown(const QString &status);

Q_SIGNALS:
    void openSettings();
    void toggleSidebar();
    void toggleFilePanel();
    void computerControlAction(const QString &action);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void rebuildChip();

    ToviraLocalizationsContext &m_l10n;
    Inputs m_inputs;
    QLabel *m_appName = nullptr;
    // Both are cut with an ellipsis at whatever width the bar leaves them.
    ElidedLabel *m_title = nullptr;
    ElidedLabel *m_binding = nullptr;
    QWidget *m_chip = nullptr;
    QHBoxLayout *m_chipLayout = nullptr;
    QLabel *m_chipText = nullptr;
    QString m_chipStatus;
    WindowMoveDrag m_moveDrag;
    TopBarAction *m_settings = nullptr;
    TopBarAction *m_sidebar = nullptr;
    TopBarAction *m_filePanel = nullptr;
    WindowControls *m_windowControls = nullptr;
};
