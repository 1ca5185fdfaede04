#pragma once

#include "screens/shell/shell_centre_column.h"

#include <QtCore/QString>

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
    // Opens, shows and copies the thread's files; a cloud file is first
    // downloaded through the API client into its cache.
    FileActionService &fileActions;
    ApiService &api;
    // A file tile's download.
    ToviraFilePanelState &filePanel;
    // None: image attachments are plain file tiles.
    DesktopAttachmentImageCache *imageCache = nullptr;
    // The user's private folder the image bytes pass through.
    QString imageTempFolder = {};
};

// Makes the thread of a session's chat state, its edit action starting an
// edit in the composer, its image thumbnails kept in the given cache and
// opening the gallery over the thread's window, its file tiles downloading
// through the file panel, and what fails told in the feedback dialog.
// Everything given must outlive the threads.
ShellCentreColumn::ThreadFactory shellThreadFactory(ShellThreadParts parts, ToviraComposerState &composer);
