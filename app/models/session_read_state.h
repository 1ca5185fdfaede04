#pragma once

#include "core/json.h"

#include <QtCore/QString>

// The cloud's answer about a session's read marks.
struct SessionReadState {
    QString sessionId;
    qint64 readThroughSeq = 0;
    qint64 latestIncomingSeq = 0;
    qint64 unreadCount = 0;

    // Lenient: never throws; other keys are ignored.
    static SessionReadState fromJson(const Json &json);

    friend bool operator==(const SessionReadState &, const SessionReadState &) = default;
};
