#include "screens/shell/shell_message_dialogs.h"

#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace {

constexpr int kShellDialogWidth = 520;

// Escape and a click outside do not close it: only its buttons answer.
class ShellModalDialog final : public QDialog {
public:
    using QDialog::QDialog;

protected:
    void reject() override {}
};

QDialogButtonBox *shellDialogButtons(QDialog *dialog, const QString &refuse, const QString &accept)
{
    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *no = buttons->addButton(refuse, QDialogButtonBox::RejectRole);
    QPushButton *yes = buttons->addButton(accept, QDialogButtonBox::AcceptRole);
    QObject::connect(no, &QPushButton::clicked, dialog, [dialog] { dialog->done(QDialog::Rejected); });
    QObject::connect(yes, &QPushButton::clicked, dialog, [dialog] { dialog->done(QDialog::Accepted); });
    return buttons;
}

} // namespace

ShellMessageDialogs::ShellMessageDialogs(QWidget *parent, Translate translate)
    : m_parent(parent)
    , m_translate(std::move(translate))
{
}

ShellMessageDialogs::~ShellMessageDialogs()
{
    closeAll();
}

QCoro::Task<std::optional<bool>> ShellMessageDialogs::askApproval(QString title, QString detail)
{
    QPointer<QDialog> dialog = new ShellModalDialog(m_parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("kernelApprovalDialog"));
    dialog->setWindowTitle(title);
    auto *layout = new QVBoxLayout(dialog);
    auto *body = new QLabel(detail, dialog);
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    body->setMaximumWidth(kShellDialogWidth);
    layout->addWidget(body);
    layout->addWidget(shellDialogButtons(dialog, m_translate(QStringLiteral("拒绝")), m_translate(QStringLiteral("允许"))));
    m_open = dialog;
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    co_return result == QDialog::Accepted;
}

QCoro::Task<std::optional<QStringList>> ShellMessageDialogs::askUserInput(QString title,
                                                                          QList<ShellUserInputQuestion> questions)
{
    QPointer<QDialog> dialog = new ShellModalDialog(m_parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("kernelUserInputDialog"));
    dialog->setWindowTitle(title);
    dialog->setFixedWidth(kShellDialogWidth);
    auto *layout = new QVBoxLayout(dialog);
    QList<QPointer<QLineEdit>> fields;
    for (const ShellUserInputQuestion &question : questions) {
        layout->addWidget(new QLabel(question.question, dialog));
        auto *field = new QLineEdit(dialog);
        if (question.secret)
            field->setEchoMode(QLineEdit::Password);
        layout->addWidget(field);
        fields.push_back(field);
    }
    layout->addWidget(shellDialogButtons(dialog, m_translate(QStringLiteral("取消")), m_translate(QStringLiteral("提交"))));
    m_open = dialog;
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    QStringList texts;
    for (const QPointer<QLineEdit> &field : fields)
        texts.push_back(field ? field->text() : QString());
    co_return texts;
}

void ShellMessageDialogs::closeAll()
{
    if (m_open)
        m_open->done(QDialog::Rejected);
}
