#pragma once

#include "core/date_time.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

// A new turn the user sends.
struct AccountTurnRequest {
    qint64 agentProfileRevision = 1;
    QStringList attachmentIds;
    DateTime clientCreatedAt;
    QString clientTurnId;
    QString editedFromMessageId;
    QString kernelType;
    QString modelId;
    QString modelSource;
    QString reasoningEffort;
    QString sessionId;
    // The skills the message names; the cloud hands them to the agent.
    QStringList skillIds;
    QString text;
    // A reply said in a voice call: its agent may speak.
    bool voiceMode = false;
};

// An input into a running turn.
struct AccountTurnInputRequest {
    QStringList attachmentIds;
    DateTime clientCreatedAt;
    QString clientInputId;
    QString kernelType;
    QString modelId;
    QString modelSource;
    QString reasoningEffort;
    QString sessionId;
    bool startNewTurnOnSelectionChange = false;
    QString text;
    // The server's id of the running turn.
    QString turnId;
};
