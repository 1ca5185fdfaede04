#include "dialogs/asked_dialog.h"

#include "core/completer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtWidgets/QFileDialog>

DialogAnswer::DialogAnswer(QDialog *dialog, int result)
    : m_dialog(dialog)
    , m_result(result)
{
}

DialogAnswer::DialogAnswer(DialogAnswer &&other) noexcept
    : m_dialog(std::exchange(other.m_dialog, nullptr))
    , m_result(other.m_result)
{
}

DialogAnswer &DialogAnswer::operator=(DialogAnswer &&other) noexcept
{
    if (this != &other) {
        if (m_dialog)
            m_dialog->deleteLater();
        m_dialog = std::exchange(other.m_dialog, nullptr);
        m_result = other.m_result;
    }
    return *this;
}

DialogAnswer::~DialogAnswer()
{
    if (m_dialog) {
        m_dialog->hide();
        m_dialog->deleteLater();
    }
}

QCoro::Task<DialogAnswer> askDialog(QDialog *dialog)
{
    QPointer<QDialog> held(dialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    // The application outlives every dialog: the answer is queued to it, so
    // it arrives even when the dialog is gone by then, and only after the
    // event that answered has returned.
    QObject *loop = QCoreApplication::instance();
    const Completer<int> answered;
    auto answer = [loop, answered](int result) {
        QMetaObject::invokeMethod(loop, [answered, result] { answered.complete(result); }, Qt::QueuedConnection);
    };
    QObject::connect(dialog, &QDialog::finished, loop, answer);
    QObject::connect(dialog, &QObject::destroyed, loop, [answer] { answer(QDialog::Rejected); });
    dialog->open();
    const int result = co_await answered;
    co_return DialogAnswer(held.data(), result);
}

QCoro::Task<QString> askExistingFolder(QWidget *parent, QString title, QString startFolder)
{
    auto *picker = new QFileDialog(parent, title, startFolder);
    picker->setObjectName(QStringLiteral("folderPicker"));
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly, true);
    const DialogAnswer answer = co_await askDialog(picker);
    if (!answer.accepted())
        co_return QString();
    co_return static_cast<QFileDialog *>(answer.dialog())->selectedFiles().value(0).trimmed();
}

QCoro::Task<QStringList> askOpenFiles(QWidget *parent, QString title, QString nameFilter, bool many)
{
    auto *picker = new QFileDialog(parent, title);
    picker->setObjectName(QStringLiteral("filePicker"));
    picker->setFileMode(many ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (!nameFilter.isEmpty())
        picker->setNameFilter(nameFilter);
    const DialogAnswer answer = co_await askDialog(picker);
    if (!answer.accepted())
        co_return QStringList();
    co_return static_cast<QFileDialog *>(answer.dialog())->selectedFiles();
}

QCoro::Task<QString> askSaveFile(QWidget *parent, QString title, QString proposedName)
{
    auto *picker = new QFileDialog(parent, title, proposedName);
    picker->setObjectName(QStringLiteral("saveFilePicker"));
    picker->setAcceptMode(QFileDialog::AcceptSave);
    picker->setFileMode(QFileDialog::AnyFile);
    const DialogAnswer answer = co_await askDialog(picker);
    if (!answer.accepted())
        co_return QString();
    co_return static_cast<QFileDialog *>(answer.dialog())->selectedFiles().value(0).trimmed();
}
