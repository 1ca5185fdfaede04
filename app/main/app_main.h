#pragma once

#include <QtCore/QStringList>

// The application's entry point. The runner has made the Qt application and
// hands over its arguments after the program name; this builds the
// composition roots, starts them, runs the event loop until the program is
// asked to quit and returns the process's exit code.
int appMain(const QStringList &arguments);
