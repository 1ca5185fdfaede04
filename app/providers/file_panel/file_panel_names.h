#pragma once

#include "models/push_message.h"

#include <QtCore/QString>

#include <exception>

// The last segment of a name from outside ("\" read as "/"), made safe as a
// file name on every system: reserved and control characters become "_",
// trailing dots and blanks go, a device name gets "_" in front. Empty, "."
// and ".." give "kelvra-file".
QString safeFileName(const QString &name);
// Whether the trimmed text may name a new workspace file or folder.
bool isValidWorkspaceEntryName(const QString &text);

// The keys under which the panel keeps one download's state.
QString filePanelWorkspaceDownloadKey(const QString &sessionId, const QString &entryPath);
QString filePanelFileDownloadKey(const PushMessage &message);

// A failure as the panel shows it: its text form without the kinds' names
// ("Exception: ", "Bad state: ", "FormatException: ") that lead it, however
// many times a failure passed on through the cloud repeats them; a text of
// the cloud's the program knows ("session not found") in its own words.
QString filePanelErrorText(const std::exception_ptr &failure);
QString filePanelErrorText(const QString &textForm);
