#pragma once

#include <QtCore/QString>

class QProcess;

// The parts of starting a child process that only one kind of system has;
// everything else about a child goes through QProcess as it stands. Both
// must be called before the process starts.

// Gives a child started on Windows this text as its command line after the
// program name, in place of the argument list, which QProcess would quote by
// the C runtime's rules: for the shell, whose own rules differ. Elsewhere a
// program takes its arguments as a list, and this raises a StateError.
void setNativeCommandLine(QProcess &process, const QString &text);

// Starts the child apart from the application: on Windows without the
// application's console and in a process group of its own, elsewhere in a
// session of its own, so that it neither gets the signals of the
// application's console or terminal nor ends with them.
void startApartFromApplication(QProcess &process);

// Starts the child as the leader of a process group of its own (on Windows
// a new process group), so that the whole group can be ended at once, and
// ties it to the application: on Linux the child is killed when the
// application dies, also when it crashes.
void startAsGroupEndingWithApplication(QProcess &process);
