#include "dialogs/asked_dialog.h"

#include "core/completer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QEvent>
#include <QtCore/QMetaObject>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QWidget>

#include <memory>
#include <utility>

namespace {

// Where a picker starts unless told: the user's home, never the folder the
// program happened to be started from.
QString homeFolder()
{
    return QDir::homePath();
}

QString downloadsFolder()
{
    const QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    return !downloads.isEmpty() && QFileInfo(downloads).isDir() ? downloads : homeFolder();
}

// Lies over the window under a dialog that an outside click closes, taking
// that window's mouse and keys as modality would. A click on it (pressed and
// released on it) and Escape reject the dialog. It paints nothing.
class OutsideClickLayer : public QWidget {
public:
    OutsideClickLayer(QWidget *window, QDialog *dialog)
        : QWidget(window)
        , m_dialog(dialog)
        , m_focusBefore(window->focusWidget())
    {
        setObjectName(QStringLiteral("dialogOutsideClickLayer"));
        setFocusPolicy(Qt::StrongFocus);
        setGeometry(window->rect());
        window->installEventFilter(this);
        show();
        raise();
        setFocus(Qt::OtherFocusReason);
    }

    ~OutsideClickLayer() override
    {
        if (m_focusBefore)
            m_focusBefore->setFocus(Qt::OtherFocusReason);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent()) {
            if (event->type() == QEvent::Resize)
                setGeometry(parentWidget()->rect());
            // A widget the window adds meanwhile goes under the layer.
            else if (event->type() == QEvent::ChildAdded)
                QMetaObject::invokeMethod(this, &QWidget::raise, Qt::QueuedConnection);
        }
        return false;
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        m_pressed = event->button() == Qt::LeftButton;
        event->accept();
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        event->accept();
        if (std::exchange(m_pressed, false) && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            dismiss();
    }

    void mouseDoubleClickEvent(QMouseEvent *event) override { event->accept(); }
    void wheelEvent(QWheelEvent *event) override { event->accept(); }
    void contextMenuEvent(QContextMenuEvent *event) override { event->accept(); }

    void keyPressEvent(QKeyEvent *event) override
    {
        event->accept();
        if (event->key() == Qt::Key_Escape)
            dismiss();
    }

    void keyReleaseEvent(QKeyEvent *event) override { event->accept(); }

private:
    void dismiss()
    {
        if (m_dialog && m_dialog->isVisible())
            m_dialog->reject();
    }

    QPointer<QDialog> m_dialog;
    QPointer<QWidget> m_focusBefore;
    bool m_pressed = false;
};

// What the picker's user chose, kept as the choice is made. The answer
// reaches its awaiter a turn of the loop later, and meanwhile the picker
// goes on reacting to its folder's listing, which can change what it would
// report by then (a typed path of another folder reads as that folder).
std::shared_ptr<QStringList> choiceOf(QFileDialog *picker)
{
    auto chosen = std::make_shared<QStringList>();
    QObject::connect(picker, &QFileDialog::filesSelected, picker,
                     [chosen](const QStringList &files) { *chosen = files; });
    return chosen;
}

} // namespace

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

QCoro::Task<DialogAnswer> askDialog(QDialog *dialog, DialogDismissal dismissal)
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
    QWidget *under = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    if (dismissal == DialogDismissal::outsideClick && under) {
        // A modal dialog's window gets no clicks at all: the layer takes
        // them instead, and goes when the dialog is answered.
        auto *layer = new OutsideClickLayer(under, dialog);
        QObject::connect(dialog, &QDialog::finished, layer, &QObject::deleteLater);
        QObject::connect(dialog, &QObject::destroyed, layer, &QObject::deleteLater);
        dialog->setWindowModality(Qt::NonModal);
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
    } else {
        dialog->open();
    }
    const int result = co_await answered;
    co_return DialogAnswer(held.data(), result);
}

QCoro::Task<QString> askExistingFolder(QWidget *parent, QString title, QString startFolder)
{
    auto *picker = new QFileDialog(parent, title, startFolder.trimmed().isEmpty() ? homeFolder() : startFolder);
    picker->setObjectName(QStringLiteral("folderPicker"));
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly, true);
    const std::shared_ptr<QStringList> chosen = choiceOf(picker);
    const DialogAnswer answer = co_await askDialog(picker);
    if (!answer.accepted())
        co_return QString();
    co_return chosen->value(0).trimmed();
}

QCoro::Task<QStringList> askOpenFiles(QWidget *parent, QString title, QString nameFilter, bool many)
{
    auto *picker = new QFileDialog(parent, title, homeFolder());
    picker->setObjectName(QStringLiteral("filePicker"));
    picker->setFileMode(many ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (!nameFilter.isEmpty())
        picker->setNameFilter(nameFilter);
    const std::shared_ptr<QStringList> chosen = choiceOf(picker);
    const DialogAnswer answer = co_await askDialog(picker);
    if (!answer.accepted())
        co_return QStringList();
    co_return *chosen;
}

QCoro::Task<QString> askSaveFile(QWidget *parent, QString title, QString proposedName)
{
    auto *picker = new QFileDialog(parent, title, QDir(downloadsFolder()).filePath(proposedName));
    picker->setObjectName(QStringLiteral("saveFilePicker"));
    picker->setAcceptMode(QFileDialog::AcceptSave);
    picker->setFileMode(QFileDialog::AnyFile);
    const std::shared_ptr<QStringList> chosen = choiceOf(picker);
    const DialogAnswer answer = co_await askDialog(picker);
    if (!answer.accepted())
        co_return QString();
    co_return chosen->value(0).trimmed();
}
