#pragma once

#include "agent_kernel/kernel_turn.h"
#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

// What the ACP adapters share of a turn's prompt and its answer.

// The prompt of a turn or a steering input: one text block, then an image
// block for each image path (trimmed) whose file exists and is not empty,
// then a "resource_link" (a file URI and the last name) for each non-blank
// file path. An image's MIME type follows its lower-cased extension (png,
// jpg, jpeg, gif, webp), else `otherImageType`.
Json acpPromptBlocks(const QString &text, const QStringList &imagePaths, const QStringList &filePaths,
                     const QString &otherImageType = QStringLiteral("application/octet-stream"));

// The turn result of a "session/prompt" answer's "stopReason" ("end_turn"
// when absent): "end_turn", "stop" and "completed" complete, "cancelled"
// cancels, any other reason fails with "stopReason: <reason>".
KernelTurnResult acpStopReasonResult(const Json &answer);

// Completes on a later turn of the event loop, after every event posted
// before it: the client hands on an agent's updates a turn later than the
// answer that followed them.
QCoro::Task<void> afterPostedAcpEvents();
