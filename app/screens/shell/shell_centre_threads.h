#pragma once

#include "screens/shell/shell_centre_column.h"

#include <QtCore/QUrl>

class ApiService;
class Clock;
class DesktopAttachmentImageCache;
class FileActionService;
class MathTypesetter;
class ToviraFilePanelState;

// What a session's thread needs of the program.
struct ShellThreadParts {
    Clock &clock;
    MathTypesetter &typesetter;
    const ToviraLocalizationsContext &l10n;
    // None: file actions fail with the service's absence.
    FileActionService *fileActions = nullptr;
    QUrl apiBaseUrl;
    // None: image attachments are plain file tiles.
    ApiService *api = nullptr;
    DesktopAttachmentImageCache *imageCache = nullptr;
    // The user's private folder the image bytes pass through.
    QString imageTempFolder = {};
    // None: a file tile's download does nothing.
    ToviraFilePanelState *filePanel = nullptr;
};

// Makes the thread of a session's chat state, its edit action starting an
// edit in the composer, its image thumbnails kept in the given cache and
// opening the gallery over the thread's window, its file tiles downloading
// through the file panel. Everything given must outlive the threads.
ShellCentreColumn::ThreadFactory shellThreadFactory(ShellThreadParts parts, ToviraComposerState &composer);
