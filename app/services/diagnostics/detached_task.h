#pragma once

#include "core/lifetime.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

class AgentDiagnosticLogService;

// Starts work that nobody awaits. The task checks its owner's lifetime after
// every await itself; what this adds is that a failure escaping it is not
// lost: it is recorded in the diagnostic log as an error record of
// `component` and `event` with the failure's text in "error". A failure that
// arrives after the owner is gone is the owner's teardown ending the work and
// is not recorded (the log is only known to live as long as its owner).
void startDetached(AgentDiagnosticLogService &log, LifetimeToken owner, QString component, QString event,
                   QCoro::Task<void> task);
