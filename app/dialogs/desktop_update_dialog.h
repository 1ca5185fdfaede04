#pragma once

#include "services/desktop_update/app_update_info.h"

#include <QtWidgets/QDialog>

class DesktopUpdateService;
class QScrollArea;
class QHBoxLayout;
class ToviraLocalizationsContext;

// Presents one available desktop update and drives it: version, size and
// changes, the download's progress, the hand-off, and a retry after a
// failure. Rebuilt on every change of the service, so it always shows the
// service's current state. A forced update, and a download, verification or
// installation in progress, cannot be dismissed.
class DesktopUpdateDialog : public QDialog {
    Q_OBJECT

public:
    DesktopUpdateDialog(DesktopUpdateService &service, AppUpdateInfo update, ToviraLocalizationsContext &l10n,
                        QWidget *parent = nullptr);

    // Whether "稍后再说" and the back action may close the dialog now.
    bool canDismiss() const;

    void reject() override;

private:
    void rebuild();
    void pressPrimary();

    DesktopUpdateService &m_service;
    AppUpdateInfo m_update;
    ToviraLocalizationsContext &m_l10n;
    QScrollArea *m_scroll = nullptr;
    QHBoxLayout *m_actions = nullptr;
};
