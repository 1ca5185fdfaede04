#pragma once

#include "services/desktop/file_action_service.h"

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

class ToviraLocalizationsContext;

// The file actions that need the desktop: the system's default program, the
// clipboard, and the question before a file that would run is opened.
class DesktopFileActions final : public FileActionDesktop {
public:
    // The question is modal to the context's window; the localization must
    // outlive the object.
    DesktopFileActions(QPointer<QWidget> context, const ToviraLocalizationsContext &l10n);

    QString openWithDefaultApplication(const QString &path) override;
    // File URLs, with the GNOME file managers' "copy" form beside them, so
    // that a paste in a file manager copies the file.
    bool copyFileToClipboard(const QString &path) override;
    // Cancelled when the context is gone.
    QCoro::Task<bool> confirmOpenExecutable(QString path) override;

private:
    QPointer<QWidget> m_context;
    const ToviraLocalizationsContext &m_l10n;
};
