#pragma once

#include "core/json.h"
#include "models/push_message.h"

#include <QtCore/QList>
#include <QtCore/QString>

class Clock;

// One page of a session's file list, newest first; nextBefore and
// nextBeforeId together are the cursor of the next, older page.
struct SessionFilePage {
    QList<PushMessage> files;
    bool hasMore = false;
    QString nextBefore;
    QString nextBeforeId;

    // Only file messages (type "file" with a file id) are kept; elements
    // that are not objects are skipped. A message of the wrong shape raises
    // FormatError, as for any cloud message.
    static SessionFilePage fromJson(const Json &json, const Clock &clock);

    friend bool operator==(const SessionFilePage &, const SessionFilePage &) = default;
};
