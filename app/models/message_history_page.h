#pragma once

#include "core/json.h"
#include "models/push_message.h"

#include <QtCore/QList>

class Clock;

// One page of a session's messages as the cloud lists them.
struct MessageHistoryPage {
    QList<PushMessage> messages;
    bool hasMore = false;
    // The sequence number to ask after for the next page; 0 when the answer
    // holds none.
    qint64 nextSeq = 0;

    // Every object of "messages" in order, unfiltered; other elements are
    // skipped. A message of the wrong shape raises FormatError.
    static MessageHistoryPage fromJson(const Json &json, const Clock &clock);

    friend bool operator==(const MessageHistoryPage &, const MessageHistoryPage &) = default;
};
