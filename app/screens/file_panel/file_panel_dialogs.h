#pragma once

#include "providers/file_panel/file_panel_services.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>

class QDialog;

// The file panel's desktop dialogs: the save-file dialog, the multi-file
// picker and the new entry's name dialog, modal to the given window.
class FilePanelDialogs {
public:
    using Translate = std::function<QString(const QString &source)>;

    FilePanelDialogs(QWidget *parent, Translate translate);
    ~FilePanelDialogs();

    QCoro::Task<std::optional<QString>> askSaveTarget(QString title, QString proposedName);
    QCoro::Task<QList<FilePanelPickedFile>> pickFiles();
    QCoro::Task<std::optional<QString>> askEntryName(bool folder);

    // The name dialog as shown (for its tests): the field and the create
    // button under "file_panel_name_field" and "file_panel_name_create".
    static QDialog *makeNameDialog(QWidget *parent, bool folder, const Translate &translate);

private:
    QPointer<QWidget> m_parent;
    Translate m_translate;
    QPointer<QDialog> m_open;
};
