#pragma once

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

// Awaits a service's start. A failure is one console line, "[startup] " +
// name + " failed: " + the failure's type name, and stops nothing else: the
// returned task always completes normally.
QCoro::Task<void> runDeferredService(QString name, QCoro::Task<void> start);
