/*
 * Passes a file to the system's default program or to the clipboard, and asks the user before a
 * program is run. The methods don't call one another: the question only returns an answer, and
 * opening doesn't ask, so the caller has to put them in order. Failure comes back as a value,
 * either an error text or false.
 */
#include "widgets/desktop_file_actions.h"

#include "dialogs/asked_dialog.h"
#include "l10n/tovira_localizations_context.h"
#include "theme/tovira_button_kind.h"

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace {

constexpr int kExecutableQuestionWidth = 360;
constexpr int kExecutableQuestionMargin = 20;

} // namespace

DesktopFileActions::DesktopFileActions(QPointer<QWidget> context, const ToviraLocalizationsContext &l10n)
    : m_context(std::move(context))
    , m_l10n(l10n)
{
}

// An empty string means the system took the request, not that the program went on to show the
// file.
QString DesktopFileActions::openWithDefaultApplication(const QString &path)
{
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        return {};
    return QStringLiteral("The system could not open ") + path;
}

bool DesktopFileActions::copyFileToClipboard(const QString &path)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    const QUrl url = QUrl::fromLocalFile(path);
    auto *data = new QMimeData;
    data->setUrls({url});
    data->setData(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + url.toEncoded());
    // The clipboard now owns the data, so it must not be deleted or used through this pointer
    // again.
    clipboard->setMimeData(data);
    // The clipboard takes the data, or leaves what it held: read it back.
    const QMimeData *held = clipboard->mimeData();
    return held && held->urls() == QList<QUrl>{url};
}

// True comes only from an accepted dialog; cancelling counts as a no, as does a context that is
// already gone.
QCoro::Task<bool> DesktopFileActions::confirmOpenExecutable(QString path)
{
    if (!m_context)
        co_return false;
    auto *dialog = new QDialog(m_context->window());
    dialog->setObjectName(QStringLiteral("open_executable_dialog"));
    dialog->setMinimumWidth(kExecutableQuestionWidth);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(kExecutableQuestionMargin, kExecutableQuestionMargin, kExecutableQuestionMargin,
                               kExecutableQuestionMargin / 2);
    layout->setSpacing(kExecutableQuestionMargin / 2);
    auto *question = new QLabel(m_l10n.tr(QStringLiteral("这个文件会作为程序运行。确定要打开吗？")), dialog);
    question->setObjectName(QStringLiteral("open_executable_question"));
    question->setWordWrap(true);
    layout->addWidget(question);
    // The whole path, so that the user sees what would run.
    auto *location = new QLabel(path, dialog);
    location->setObjectName(QStringLiteral("open_executable_path"));
    location->setWordWrap(true);
    location->setTextFormat(Qt::PlainText);
    location->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(location);
    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *cancel = new QPushButton(m_l10n.tr(QStringLiteral("取消")), dialog);
    cancel->setObjectName(QStringLiteral("open_executable_cancel"));
    setToviraButtonKind(cancel, ToviraButtonKind::text);
    auto *open = new QPushButton(m_l10n.tr(QStringLiteral("仍然打开")), dialog);
    open->setObjectName(QStringLiteral("open_executable_open"));
    setToviraButtonKind(open, ToviraButtonKind::text);
    // Buttons in a dialog are auto-default, so a focused one would take Enter. With that off,
    // Enter goes to the default button, cancel, even while this one has the focus.
    open->setAutoDefault(false);
    cancel->setDefault(true);
    row->addWidget(cancel);
    row->addWidget(open);
    layout->addLayout(row);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(open, &QPushButton::clicked, dialog, &QDialog::accept);

    // Space presses the focused button, so the focus starts on cancel as well.
    cancel->setFocus();
    const DialogAnswer answer = co_await askDialog(dialog);
    co_return answer.result() == QDialog::Accepted;
}
