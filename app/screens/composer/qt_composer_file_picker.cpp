/*
 * Asks the user for files and returns the name and path of each; no paths from the dialog give an
 * empty list.
 */
#include "screens/composer/qt_composer_file_picker.h"

#include "dialogs/asked_dialog.h"

#include <QtCore/QFileInfo>

QCoro::Task<QList<ComposerPickedFile>> QtComposerFilePicker::pickFiles(bool images)
{
    const QString filter =
        images ? m_l10n.tr(QStringLiteral("图片 ({patterns})"),
                           {{QStringLiteral("patterns"), QStringLiteral("*.png *.jpg *.jpeg *.gif *.webp *.bmp")}})
               : QString();
    // The members are read before the wait; once the dialog answers, only locals are used.
    const QStringList paths = co_await askOpenFiles(m_parent.data(), QString(), filter);
    QList<ComposerPickedFile> picked;
    for (const QString &path : paths)
        picked.append(ComposerPickedFile{QFileInfo(path).fileName(), path, {}});
    co_return picked;
}
