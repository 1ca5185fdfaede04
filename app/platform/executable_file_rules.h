#pragma once

#include <QtCore/QString>

// Whether a file would run as a program when opened with the system's
// default handler. The agents choose file names and contents, so a file of
// theirs that runs asks the user first.

// Windows: an extension of the PATHEXT list (its default when the variable
// is empty) or one of .lnk .url .hta .msi .scr .ps1 .vbs .js .jar .reg;
// compared without case.
bool isWindowsExecutableName(const QString &fileName, const QString &pathExt);

// Elsewhere: any execute permission bit, or the ending .desktop, .sh or
// .AppImage (without case).
bool isPosixExecutable(const QString &fileName, bool hasExecuteBit);
