#pragma once

#include "core/json.h"

#include <QtCore/QString>

// An open request for the user's approval.
struct AgentApprovalItem {
    QString id;
    QString sessionId;
    QString title;
    QString detail;
    // Trimmed but kept in the cloud's case.
    QString status;

    // Lenient: never throws.
    static AgentApprovalItem fromJson(const Json &json);

    friend bool operator==(const AgentApprovalItem &, const AgentApprovalItem &) = default;
};
