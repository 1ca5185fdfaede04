#pragma once

#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <variant>

// One file of the agents' outbox, ready to send.
struct OpenCodeOutboxFile {
    // Absolute.
    QString path{};
    // Never empty.
    QString caption{};

    friend bool operator==(const OpenCodeOutboxFile &, const OpenCodeOutboxFile &) = default;
};

// An outbox entry left in place, and why; for the log.
struct OpenCodeOutboxSkip {
    QString entryFolder{};
    QString reason{};
};

struct OpenCodeOutboxFlushOptions {
    // Only the entries whose folder name and id are both in the set; none
    // takes every entry.
    std::optional<QStringList> entryIds{};
    // Told of every entry that holds something but is left for later.
    std::function<void(const OpenCodeOutboxSkip &)> skipped{};
};

// The agents' file outbox, "<working folder>/.kelvra/outbox/<entry>/
// manifest.json": one folder per file, written by the agent, emptied here
// once its file has been sent. It holds no state.
class OpenCodeFileOutboxService {
public:
    using SendFile = std::function<QCoro::Task<void>(OpenCodeOutboxFile file)>;

    // Sends each ready entry through `send`, one at a time, and removes its
    // folder; the number sent. An entry whose manifest is missing, unreadable
    // or not a JSON object, or whose file is not there, stays for a later
    // flush and the flush goes on, so one broken entry never blocks the
    // others. A failing send, or a folder that cannot be removed, ends the
    // flush with that failure; that entry and the later ones stay.
    QCoro::Task<int> flush(QString workingFolder, SendFile send, OpenCodeOutboxFlushOptions options = {}) const;

    // The last segment of the name with the characters no file name may hold
    // made "_"; "" for an empty name, "." and "..".
    static QString safeFileName(const QString &name);
    // The file a manifest's project-relative source path names, with its
    // links resolved, when it is a plain file that stays inside the working
    // folder also after resolving links; absolute paths and anything that
    // climbs out give none.
    static std::optional<QString> resolveSourceFile(const QString &workingFolder, const QString &sourcePath);
};

// The manifest of an outbox entry as a JSON object, or why it cannot be
// read: absent, too large, not UTF-8 JSON, or not an object. Used by the
// file and the binding-proposal outboxes alike.
std::variant<Json, QString> readOutboxManifest(const QString &path);
