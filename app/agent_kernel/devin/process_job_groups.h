#pragma once

#include "agent_kernel/devin/process_job_group_request.h"

#include <QtDBus/QDBusConnection>

#include <qcoro/qcorotask.h>

// Readies the system's side of the process jobs, once per process and
// ahead of the first agent. Where the system holds a job's tree in a
// control group of its own but the application's group cannot be divided
// (a session started over SSH or on a text console, whose group belongs to
// the system), it asks the user's service manager (a systemd user session,
// on the bus given) for a group of the user's own delegated to the
// application, and moves the application into it; the jobs made afterwards
// hold their trees there, whatever their processes do. Gives whether jobs
// have control groups from now on. Never fails: without a service manager
// the jobs hold their trees as before. Windows, whose job objects hold every
// tree, asks nothing.
QCoro::Task<bool> prepareProcessJobGroups(QDBusConnection bus = QDBusConnection::sessionBus());

