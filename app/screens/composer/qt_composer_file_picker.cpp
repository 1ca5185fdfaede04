#include "screens/composer/qt_composer_file_picker.h"

#include <QtCore/QFileInfo>
#include <QtWidgets/QFileDialog>

#include <qcoro/qcorosignal.h>

QCoro::Task<QList<ComposerPickedFile>> QtComposerFilePicker::pickFiles(bool images)
{
    // Window-modal and awaited, so the event loop keeps running while the
    // user chooses.
    QPointer<QFileDialog> dialog = new QFileDialog(m_parent.data());
    dialog->setFileMode(QFileDialog::ExistingFiles);
    if (images)
        dialog->setNameFilter(QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    QList<ComposerPickedFile> picked;
    if (!dialog)
        co_return picked;
    if (result != QDialog::Accepted) {
        dialog->deleteLater();
        co_return picked;
    }
    for (const QString &path : dialog->selectedFiles())
        picked.append(ComposerPickedFile{QFileInfo(path).fileName(), path, {}});
    dialog->deleteLater();
    co_return picked;
}
