#pragma once

#include "agent_kernel/kernel_approval_request.h"
#include "core/json_object.h"
#include "providers/shell/shell_services.h"

#include <QtCore/QList>
#include <QtCore/QStringList>

#include <optional>

// The answer maps every kernel approval gets from this system.
namespace kernel_approval_answers {

// The answer of an approval dialog: the Devin kernel's {"approved"},
// permissions with the payload's own map (empty when refused) and the
// scope "turn", else {"decision": "accept" | "decline"}.
JsonObject approvalResult(const KernelApprovalRequest &request, bool approved);
// What a dynamic-tool request gets at once.
JsonObject dynamicToolRefusal();
// The payload's "questions" list, its map items only.
QList<ShellUserInputQuestion> userInputQuestions(const KernelApprovalRequest &request);
// {"answers": {id: {"answers": [text]}}} with the texts as typed, or empty
// lists when the user gave none.
JsonObject userInputAnswer(const QList<ShellUserInputQuestion> &questions,
                           const std::optional<QStringList> &texts);
// What a request still open when the screen goes away is answered.
JsonObject refusal(const KernelApprovalRequest &request);

} // namespace kernel_approval_answers
