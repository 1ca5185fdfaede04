#pragma once

#include "agent_kernel/kernel_turn.h"
#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

// What the ACP kernels share of a turn's prompt and of its answer.
namespace acp_prompt {

// One {"type": "image", "data": <Base64>, "mimeType"} block per image that
// exists and holds at least one byte (paths trimmed; missing, empty and
// unreadable ones are left out). The MIME type follows the lower-cased
// extension (png, jpg, jpeg, gif, webp), else `otherMimeType`.
void appendImageBlocks(Json &blocks, const QStringList &imagePaths, const QString &otherMimeType);

// One {"type": "resource_link", "uri", "name"} block per path that is not
// blank; the name is the path's last component.
void appendResourceBlocks(Json &blocks, const QStringList &filePaths);

// "file:///" and the path's segments (either slash separates them), each
// percent-encoded as a URI component.
QString fileUri(const QString &path);

// The turn's end from the answer to "session/prompt": "end_turn" (also when
// the stop reason is missing), "stop" and "completed" complete it,
// "cancelled" cancels it, any other reason fails it with "stopReason: "
// and the reason.
KernelTurnResult stopReasonResult(const Json &answer);

// Completes on a later turn of the event loop, after every event posted
// before it: the agent's last updates of a turn came before its answer, but
// the client hands them on a turn of the loop later than the answer.
QCoro::Task<void> afterPostedEvents();

} // namespace acp_prompt
