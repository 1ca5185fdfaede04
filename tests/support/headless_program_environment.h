#pragma once

#include <QtCore/QProcessEnvironment>

class TempDir;

// The environment of the normal program run headless in the folder: HOME,
// the XDG folders and the temporary folder (TMPDIR) inside it, offscreen, no
// display or session bus, none of the self-tests' switches or the machine's
// headless token. For runInEnvironment (loopback_program.h).
QProcessEnvironment headlessProgramEnvironment(const TempDir &folder);

// Takes out what of the machine's session a program started by a test must
// not see: its display and session bus, the self-tests' switches and the
// headless token.
void removeMachineSession(QProcessEnvironment &environment);
