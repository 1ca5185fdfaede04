#pragma once

#include "core/json_object.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

// The Devin agent's requests to read and write text files, served only
// inside the folders of its session (the working folder and the runtime
// workspace roots).
//
// A path is taken only when it is absolute and has no ".." segment. Its
// deepest existing part is resolved through its symbolic links and the rest
// appended, so a link anywhere on the way, also above a file that does not
// exist yet, counts where it leads. The result must equal a root (resolved
// the same way) or lie below it; letter case is ignored only where the
// system's paths ignore it.
struct DevinWorkspaceFiles {
    static constexpr qint64 kReadLimit = qint64(16) * 1024 * 1024;

    // What an agent's file request is answered with: a result, or an error
    // code and message.
    struct Answer {
        std::optional<JsonObject> result{};
        qint64 errorCode = 0;
        QString errorMessage{};
        // The confined path that was written, for the change event.
        QString path{};
    };

    // The resolved path, in the system's own spelling; none when the path is
    // refused.
    static std::optional<QString> confine(const QStringList &roots, const QString &path);
    // {"content"}: the whole file as UTF-8 text, at most kReadLimit bytes.
    static Answer read(const QStringList &roots, const QString &path);
    // Creates the missing folders (checked again once they exist) and
    // replaces the file with the text as UTF-8; the result is {}.
    static Answer write(const QStringList &roots, const QString &path, const QString &content);
};
