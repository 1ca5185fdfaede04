#pragma once

#include "services/computer_control/computer_control_overlay_channel.h"

#include <QtCore/QRect>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <memory>

class OverlayWindowPlatform;
class ToviraLocalizationsContext;

// The always-on-top bar shown while an agent controls this computer: the
// run's status, a take-over (or hand-back) button and a stop button, and
// the global stop hot key. It never takes the focus, lets clicks outside
// its buttons through where the system allows, and keeps only the run id
// and status on display; every decision is the application's, reached
// over the channel.
class ComputerControlOverlayWindow : public QWidget {
    Q_OBJECT
public:
    ComputerControlOverlayWindow(ComputerControlOverlayChannel &channel, const ToviraLocalizationsContext &l10n,
                                 std::unique_ptr<OverlayWindowPlatform> platform, QWidget *parent = nullptr);
    ~ComputerControlOverlayWindow() override;

    ComputerControlOverlayChannel::Answer handleMethodCall(const QString &method, const QVariant &arguments);
    void sendAction(const QString &action);
    QString statusText() const;
    // The first button's label: take over, or hand back once the user has
    // taken over.
    QString takeOverLabel() const;

    const QString &runId() const { return m_runId; }
    const QString &status() const { return m_status; }
    // Client rectangles in device pixels; empty when the button is absent.
    const QRect &takeOverRect() const { return m_takeOverRect; }
    const QRect &stopRect() const { return m_stopRect; }
    bool hotKeyGrabbed() const { return m_hotKeyGrabbed; }

    // Where the bar goes on a work area, both in device pixels: centred,
    // or at the left edge when the area is narrower than the bar.
    static QPoint placementIn(const QRect &workArea);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void applyUpdate(const QVariant &arguments);
    void hideBar();
    void place();

    ComputerControlOverlayChannel &m_channel;
    const ToviraLocalizationsContext &m_l10n;
    std::unique_ptr<OverlayWindowPlatform> m_platform;
    QString m_runId;
    QString m_status;
    QRect m_takeOverRect;
    QRect m_stopRect;
    bool m_created = false;
    bool m_hotKeyGrabbed = false;
};
