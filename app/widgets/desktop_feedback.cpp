/*
 * Builds a message dialog on the context's window and suspends the calling coroutine until
 * askDialog answers. Context and localization are used up before that one wait, so nothing after
 * it depends on them still being there.
 */
#include "widgets/desktop_feedback.h"

#include "dialogs/asked_dialog.h"
#include "l10n/tovira_localizations_context.h"
#include "theme/tovira_button_kind.h"

#include <QtWidgets/QDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace {

constexpr int kFeedbackMinimumWidth = 280;
constexpr int kFeedbackMargin = 20;

} // namespace

QCoro::Task<void> showDesktopFeedback(QPointer<QWidget> context, QString message, const ToviraLocalizationsContext &l10n)
{
    if (!context)
        co_return;
    auto *dialog = new QDialog(context->window());
    dialog->setObjectName(QStringLiteral("desktop_feedback_dialog"));
    dialog->setMinimumWidth(kFeedbackMinimumWidth);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(kFeedbackMargin, kFeedbackMargin, kFeedbackMargin, kFeedbackMargin / 2);
    layout->setSpacing(kFeedbackMargin / 2);
    auto *text = new QLabel(message, dialog);
    text->setObjectName(QStringLiteral("desktop_feedback_message"));
    text->setWordWrap(true);
    // A label guesses the format by default; with plain text, a message holding "<b>" shows those
    // characters instead of turning bold.
    text->setTextFormat(Qt::PlainText);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(text);
    // The row has no parent until addLayout hands it to the dialog's layout.
    auto *row = new QHBoxLayout;
    row->addStretch();
    auto *ok = new QPushButton(l10n.tr(QStringLiteral("确定")), dialog);
    ok->setObjectName(QStringLiteral("desktop_feedback_ok"));
    setToviraButtonKind(ok, ToviraButtonKind::text);
    // Enter then closes the message as a click does.
    ok->setDefault(true);
    row->addWidget(ok);
    layout->addLayout(row);
    // Accepting just ends the wait; the answer's value isn't read.
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);

    // Closed by its button or the window's close, or gone with the
    // context's window: either way the caller is released.
    const DialogAnswer closed = co_await askDialog(dialog);
}
