#pragma once

#include "core/json.h"

#include <QtCore/QString>

// The state of one computer-control run.
struct ComputerControlRunState {
    QString id;
    QString sessionId;
    QString commandId;
    QString workerId;
    // Trimmed and lower-cased.
    QString status;
    QString detail;
    qint64 stateSeq = 0;

    // Lenient: never throws. A fractional state_seq is truncated toward zero.
    static ComputerControlRunState fromJson(const Json &json);

    // "starting", "controlling", "awaiting_confirmation", "user_takeover" or
    // "stopping"; any other status, the empty one included, is not active.
    bool active() const;

    friend bool operator==(const ComputerControlRunState &, const ComputerControlRunState &) = default;
};
