#pragma once

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

// Ends Codex app servers started from the managed versions folder whose parent
// is not a running instance of the application. Each gives the number ended
// and never fails (0 instead).
namespace codex_stale_app_servers {

// Windows: one PowerShell pass over all processes, killed after 8 s. The
// folder reaches the script through the child's environment, never through
// the command text.
QCoro::Task<int> stopWithPowerShell(QString versionsFolder);
// Linux: the same rule over /proc, with the program names without ".exe".
QCoro::Task<int> stopFromProcScan(QString versionsFolder);

} // namespace codex_stale_app_servers
