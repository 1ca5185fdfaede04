/*
 * Builds the JSON answers to a kernel's approval requests, whose shape depends on the kernel and
 * the kind of request. Questions are read from the payload into a list, and the typed texts are
 * later matched to that list by position. The refusal reuses the same builders with no approval
 * and no texts, so it has the shape of an ordinary answer.
 */
#include "providers/shell/kernel_approval_answers.h"

#include "core/json.h"

namespace kernel_approval_answers {

// The kernel is tested before the kind, so a Devin permissions request also gets {"approved":
// ...}. Elsewhere a refused permissions request becomes {"permissions": {}, "scope": "turn"}: the
// empty map is what refuses.
JsonObject approvalResult(const KernelApprovalRequest &request, bool approved)
{
    Json answer = Json::object();
    if (request.kernel == AiKernel::devin) {
        answer["approved"] = approved;
    } else if (request.kind == KernelApprovalKind::permissions) {
        const Json *permissions = request.payload.value("permissions");
        answer["permissions"] =
            approved && permissions && permissions->is_object() ? *permissions : Json::object();
        answer["scope"] = "turn";
    } else {
        answer["decision"] = approved ? "accept" : "decline";
    }
    return JsonObject(std::move(answer));
}

JsonObject dynamicToolRefusal()
{
    Json answer = Json::object();
    answer["success"] = false;
    answer["contentItems"] = Json::array();
    return JsonObject(std::move(answer));
}

QList<ShellUserInputQuestion> userInputQuestions(const KernelApprovalRequest &request)
{
    QList<ShellUserInputQuestion> questions;
    const Json *list = request.payload.value("questions");
    if (!list || !list->is_array())
        return questions;
    for (const Json &item : *list) {
        // Skipped items shift the positions, so the texts must be collected against this filtered
        // list, not the raw payload.
        if (!item.is_object())
            continue;
        ShellUserInputQuestion question;
        question.id = json::textForm(item, "id");
        question.question = json::textForm(item, "question");
        const auto secret = item.find("isSecret");
        // The type is checked first because get<bool>() throws on another type; a text "true"
        // therefore counts as not secret.
        question.secret = secret != item.end() && secret->is_boolean() && secret->get<bool>();
        questions.push_back(question);
    }
    return questions;
}

JsonObject userInputAnswer(const QList<ShellUserInputQuestion> &questions, const std::optional<QStringList> &texts)
{
    Json answers = Json::object();
    for (qsizetype i = 0; i < questions.size(); ++i) {
        Json list = Json::array();
        // Questions beyond the end of the texts still get an entry. With ids "a" and "b" and the
        // one text "x", the result holds "a": ["x"] and "b": []. A field submitted blank gives
        // [""], which differs from no answer.
        if (texts && i < texts->size())
            list.push_back(texts->at(i).toStdString());
        Json entry = Json::object();
        entry["answers"] = std::move(list);
        answers[questions.at(i).id.toStdString()] = std::move(entry);
    }
    Json answer = Json::object();
    answer["answers"] = std::move(answers);
    return JsonObject(std::move(answer));
}

JsonObject refusal(const KernelApprovalRequest &request)
{
    if (request.kernel != AiKernel::devin) {
        if (request.kind == KernelApprovalKind::userInput)
            return userInputAnswer(userInputQuestions(request), std::nullopt);
        if (request.kind == KernelApprovalKind::dynamicTool)
            return dynamicToolRefusal();
    }
    return approvalResult(request, false);
}

} // namespace kernel_approval_answers
