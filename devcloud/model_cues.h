#pragma once

#include "devcloud/fake_model_server.h"

#include "core/json.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

// What the fake model does without a script: it follows plain cues in the
// user's latest message, the way a model follows an instruction, with the
// tools the agent program offers it, so that the real program does the
// acting. Without a cue it answers "Hello from the fake model.".
//
//   run <<<COMMAND>>>  (or run "COMMAND", run `COMMAND`)
//   file named NAME with <<<TEXT>>>  (or marker: WORD; a plain name, no folder)
//   send file NAME  (caption "…" optional; "send a file named NAME" writes it first)
//   propose folder /ABSOLUTE/PATH  (as the chat's project; quoted when it has spaces)
//   ask approval to "STEP"
//   long reply  (streams for two minutes: stop it or steer it)
//   reply with exactly <<<TEXT>>>  (or one word: the closing text)
//
// The steps run in that order: approval, write, run, send, propose; then the
// closing text.
namespace model_cues {

// The cues of one message; empty where the message has none.
struct ModelCues {
    QString approvalStep;
    QString fileName;
    QString fileText;
    QString command;
    QString sendFile;
    QString caption;
    QString projectFolder;
    bool longReply = false;
    QString reply;

    bool any() const;
    friend bool operator==(const ModelCues &, const ModelCues &) = default;
};

ModelCues readModelCues(const QString &text);

enum class WireApi { responses, chatCompletions };

// What one model call says: the user's latest message, the outputs of the
// tool calls made since, and the tools on offer with their argument schemas.
struct ModelExchange {
    QString userText;
    QStringList toolOutputs;
    QHash<QString, Json> tools;
};

ModelExchange readModelExchange(WireApi api, const Json &body);

// The next reply of the agent's loop: the next tool call of the cues' plan,
// else the closing text.
FakeModelReply cueReply(const ModelExchange &exchange);

} // namespace model_cues
