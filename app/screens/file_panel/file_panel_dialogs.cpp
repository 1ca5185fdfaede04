/*
 * Asks the user for a save target, for files to pick and for a new entry's name, each as a
 * coroutine that resumes when its dialog is answered. A dismissed save or name question comes back
 * as nullopt, so callers can tell "nothing chosen" from a value. The name dialog is built apart
 * from being asked, and the object keeps hold of it so that its destructor can close it.
 */
#include "screens/file_panel/file_panel_dialogs.h"

#include "dialogs/asked_dialog.h"
#include "providers/file_panel/file_panel_names.h"

#include <QtCore/QFileInfo>
#include <QtWidgets/QDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <qcoro/qcorotask.h>

namespace {

constexpr int kFilePanelNameDialogWidth = 360;

} // namespace

FilePanelDialogs::FilePanelDialogs(QWidget *parent, Translate translate)
    : m_parent(parent)
    , m_translate(std::move(translate))
{
}

FilePanelDialogs::~FilePanelDialogs()
{
    // m_open is a QPointer, so a name dialog that is already deleted reads as null; one that still
    // exists is closed the way its cancel button closes it.
    if (m_open)
        m_open->reject();
}

// The strings are taken by value because a coroutine keeps its own copy of them across co_await,
// while a reference could outlive the caller's string.
QCoro::Task<std::optional<QString>> FilePanelDialogs::askSaveTarget(QString title, QString proposedName)
{
    const QString chosen = co_await askSaveFile(m_parent, m_translate(title), proposedName);
    if (chosen.isEmpty())
        co_return std::nullopt;
    co_return chosen;
}

QCoro::Task<QList<FilePanelPickedFile>> FilePanelDialogs::pickFiles()
{
    QList<FilePanelPickedFile> picked;
    const QStringList paths = co_await askOpenFiles(m_parent, m_translate(QStringLiteral("上传文件")));
    // The display name is the last part of the path: "/home/docs/a.txt" is listed as "a.txt", with
    // the full path beside it.
    for (const QString &path : paths)
        picked.push_back(FilePanelPickedFile{QFileInfo(path).fileName(), path});
    co_return picked;
}

QDialog *FilePanelDialogs::makeNameDialog(QWidget *parent, bool folder, const Translate &translate)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("file_panel_name_dialog"));
    dialog->setWindowTitle(translate(folder ? QStringLiteral("新建文件夹") : QStringLiteral("新建文件")));
    dialog->setFixedWidth(kFilePanelNameDialogWidth);
    auto *layout = new QVBoxLayout(dialog);
    auto *field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("file_panel_name_field"));
    field->setPlaceholderText(translate(QStringLiteral("名称")));
    layout->addWidget(field);
    auto *buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto *cancel = new QPushButton(translate(QStringLiteral("取消")), dialog);
    auto *create = new QPushButton(translate(QStringLiteral("创建")), dialog);
    create->setObjectName(QStringLiteral("file_panel_name_create"));
    // The field starts empty and textChanged fires only on a change, so the disabled start has to
    // be set by hand.
    create->setEnabled(false);
    // Enter belongs to the field: it creates with a valid name and does
    // nothing otherwise, never pressing a button of the dialog.
    cancel->setAutoDefault(false);
    create->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(create);
    layout->addLayout(buttons);
    QObject::connect(field, &QLineEdit::textChanged, create,
                     [create](const QString &text) { create->setEnabled(isValidWorkspaceEntryName(text)); });
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(create, &QPushButton::clicked, dialog, &QDialog::accept);
    // Return does not pass through the create button, so its enabled state does not guard this way
    // in and the name is checked again.
    QObject::connect(field, &QLineEdit::returnPressed, dialog, [dialog, field] {
        if (isValidWorkspaceEntryName(field->text()))
            dialog->accept();
    });
    field->setFocus();
    return dialog;
}

QCoro::Task<std::optional<QString>> FilePanelDialogs::askEntryName(bool folder)
{
    QDialog *dialog = makeNameDialog(m_parent, folder, m_translate);
    m_open = dialog;
    const DialogAnswer answer = co_await askDialog(dialog);
    if (!answer.accepted())
        co_return std::nullopt;
    // The lookup depends on the object name given in makeNameDialog; if the two differ, an
    // accepted name is returned as nullopt.
    auto *field = answer.dialog()->findChild<QLineEdit *>(QStringLiteral("file_panel_name_field"));
    if (!field)
        co_return std::nullopt;
    co_return field->text().trimmed();
}
