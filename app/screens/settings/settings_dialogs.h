#pragma once

#include "providers/settings/settings_prompts.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QDialog;
class QLabel;
class QPushButton;
class ToviraLocalizationsContext;

// A modal settings dialog with its title as heading, in a vertical layout;
// the caller owns it.
QDialog *makeSettingsDialog(QWidget *parent, const QString &title);
// A close button at the end of the dialog's title row; a click answers the
// dialog as cancelled.
QPushButton *addSettingsDialogCloseButton(QDialog *dialog, const QString &tooltip);
// A wrapped text line appended to the dialog's layout.
QLabel *addSettingsDialogText(QDialog *dialog, const QString &text);

// The settings' prompts as modal dialogs over the given window.
class DialogSettingsPrompts : public SettingsPrompts {
public:
    DialogSettingsPrompts(QWidget *parent, ToviraLocalizationsContext &l10n);

    QCoro::Task<bool> confirm(QString title, QString text, ToviraTextArgs textArgs, QStringList details,
                              QString cancelLabel, QString confirmLabel, bool destructive) override;
    QCoro::Task<std::optional<QString>> askAccountDeletionPassword() override;
    QCoro::Task<void> showMessage(QString title, QString text) override;
    QCoro::Task<std::optional<QString>> pickFolder() override;
    QCoro::Task<std::optional<ToviraLocaleMode>> chooseLanguage(ToviraLocaleMode current) override;
    QCoro::Task<void> showUpdateDialog(DesktopUpdateChecker *checker, AppUpdateInfo update) override;

private:
    QPointer<QWidget> m_parent;
    ToviraLocalizationsContext &m_l10n;
};
