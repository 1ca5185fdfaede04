#pragma once

#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

class ToviraLocalizationsContext;

// The small message dialog of the thread's link, image and file actions:
// the message and one "确定" button, modal to the context's window. Completes
// when the dialog is closed, or at once, showing nothing, when the context
// is gone. The localization is read before anything is awaited.
QCoro::Task<void> showDesktopFeedback(QPointer<QWidget> context, QString message, const ToviraLocalizationsContext &l10n);
