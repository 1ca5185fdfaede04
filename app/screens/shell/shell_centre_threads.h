#pragma once

#include "screens/shell/shell_centre_column.h"

#include <QtCore/QUrl>

class Clock;
class FileActionService;
class MathTypesetter;

// What a session's thread needs of the program.
struct ShellThreadParts {
    Clock &clock;
    MathTypesetter &typesetter;
    const ToviraLocalizationsContext &l10n;
    // None: file actions fail with the service's absence.
    FileActionService *fileActions = nullptr;
    QUrl apiBaseUrl;
};

// Makes the thread of a session's chat state, its edit action starting an
// edit in the composer. Everything given must outlive the threads.
ShellCentreColumn::ThreadFactory shellThreadFactory(ShellThreadParts parts, ToviraComposerState &composer);
