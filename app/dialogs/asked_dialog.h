#pragma once

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QDialog>

#include <qcoro/qcorotask.h>

// What a dialog answered. The dialog stays alive, hidden, while this value
// lives, so that the code that asked can read its fields; the event loop
// deletes it afterwards. dialog() is null when the dialog went away with its
// parent before it was answered: the result is then QDialog::Rejected and
// nothing of it may be read.
class DialogAnswer {
public:
    DialogAnswer(QDialog *dialog, int result);
    DialogAnswer(DialogAnswer &&other) noexcept;
    DialogAnswer &operator=(DialogAnswer &&other) noexcept;
    DialogAnswer(const DialogAnswer &) = delete;
    DialogAnswer &operator=(const DialogAnswer &) = delete;
    ~DialogAnswer();

    int result() const { return m_result; }
    // Answered with Accepted, and still there to be read.
    bool accepted() const { return m_dialog && m_result == QDialog::Accepted; }
    QDialog *dialog() const { return m_dialog.data(); }

private:
    QPointer<QDialog> m_dialog;
    int m_result = QDialog::Rejected;
};

// How a dialog may be closed besides its own buttons and keys.
enum class DialogDismissal {
    // Only by its own controls.
    ownControls,
    // Also by a click on the window under it, answered as its cancel.
    outsideClick,
};

// The one way the program asks a dialog and waits for its answer. The
// dialog is shown without an event loop of its own, is never deleted on
// close, and has one owner: its parent (the returned answer only deletes it
// later if it is still there). The window under it takes no input while it
// is open: the dialog is window-modal, or, when an outside click closes it,
// the window is covered by a layer that takes the mouse and the keys and
// answers a click as the dialog's cancel. The asking code resumes from the
// event loop, never inside the dialog's own signal, so a view that rebuilds
// on the answer never deletes a widget inside that widget's event.
QCoro::Task<DialogAnswer> askDialog(QDialog *dialog, DialogDismissal dismissal = DialogDismissal::ownControls);

// The platform's folder picker asked the same way: the chosen folder, or
// empty when the user cancelled. It starts in the given folder, else in the
// user's home.
QCoro::Task<QString> askExistingFolder(QWidget *parent, QString title, QString startFolder = {});
// The platform's save dialog: the chosen path, or empty. The name is
// proposed in the user's downloads folder (the home when there is none).
QCoro::Task<QString> askSaveFile(QWidget *parent, QString title, QString proposedName);
// The platform's file picker for existing files, starting in the user's
// home: the chosen paths, or none.
QCoro::Task<QStringList> askOpenFiles(QWidget *parent, QString title, QString nameFilter = {}, bool many = true);
