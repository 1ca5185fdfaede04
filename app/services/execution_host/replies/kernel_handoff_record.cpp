/*
 * Checks a hand-off value in stages and turns it into a record: null, shape and size, identity,
 * each exchange in order, and last the history boundary. Each stage relies on the one before it
 * and has its own error text. The accessors read straight from the kept payload and leave the
 * checking to parse().
 */
#include "services/execution_host/replies/kernel_handoff_record.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

namespace {

const QString kInvalidPayload = QStringLiteral("Invalid kernel handoff payload");
const QString kInvalidIdentity = QStringLiteral("Invalid kernel handoff identity");
const QString kInvalidExchange = QStringLiteral("Invalid handoff exchange");
const QString kInvalidOrder = QStringLiteral("Invalid handoff message order");
const QString kInvalidBoundary = QStringLiteral("Invalid handoff history boundary");

bool isKernelWireName(const QString &name)
{
    for (const AiKernel kernel : kAllAiKernels) {
        if (AiKernelLabel::wireName(kernel) == name)
            return true;
    }
    return false;
}

// None for a missing member as well as for one that is not a whole number, so callers treat both
// alike.
std::optional<qint64> wholeNumber(const Json &object, std::string_view key)
{
    const Json *value = json::member(object, key);
    return value ? json::asInteger(*value) : std::nullopt;
}

bool hasValidIdentity(const Json &object, const QString &sessionId, AiKernel targetKernel)
{
    // An empty optional is unequal to every value, so a missing member fails these comparisons
    // just as a wrong one does.
    if (wholeNumber(object, "version") != 1)
        return false;
    if (json::string(object, "session_id") != sessionId)
        return false;
    const QString target = AiKernelLabel::wireName(targetKernel);
    if (json::string(object, "target_kernel") != target)
        return false;
    const std::optional<QString> source = json::string(object, "source_kernel");
    // The source must be a known kernel other than the target; a hand-off from a kernel to itself
    // is refused.
    if (!source || !isKernelWireName(*source) || *source == target)
        return false;
    const Json *history = json::member(object, "history");
    if (!history || !history->is_array() || qsizetype(history->size()) > KernelHandoffRecord::kMaxExchanges)
        return false;
    // Only its presence as a whole number matters here; parse() compares the value once it knows
    // the last exchange.
    if (!wholeNumber(object, "through_seq"))
        return false;
    const Json *branch = json::member(object, "branch_seq");
    // Absent and null both mean no edit branch, which branchSeq() reports as 0. A negative number
    // is refused.
    if (branch && !branch->is_null()) {
        const std::optional<qint64> branchSeq = json::asInteger(*branch);
        if (!branchSeq || *branchSeq < 0)
            return false;
    }
    return true;
}

} // namespace

QString KernelHandoffRecord::sourceKernel() const
{
    return json::text(payload.json(), "source_kernel");
}

qint64 KernelHandoffRecord::branchSeq() const
{
    return json::integerOr(payload.json(), "branch_seq", 0);
}

std::optional<KernelHandoffRecord> KernelHandoffRecord::parse(const Json &value, const QString &sessionId,
                                                              AiKernel targetKernel)
{
    if (value.is_null())
        return std::nullopt;
    // Measures the value encoded again, so whitespace in the text it was parsed from does not
    // count.
    if (!value.is_object() || json::dump(value).size() > kMaxEncodedBytes)
        throw FormatError(kInvalidPayload);
    // Must precede the loop, since at("history") throws when the member is missing.
    if (!hasValidIdentity(value, sessionId, targetKernel))
        throw FormatError(kInvalidIdentity);

    KernelHandoffRecord record;
    // Starting at 0 forces the first user_seq to be at least 1.
    qint64 last = 0;
    for (const Json &entry : value.at("history")) {
        if (!entry.is_object())
            throw FormatError(kInvalidExchange);
        const std::optional<qint64> userSeq = wholeNumber(entry, "user_seq");
        const std::optional<qint64> assistantSeq = wholeNumber(entry, "assistant_seq");
        // Sequence numbers must rise strictly within and across exchanges, but gaps are fine: 7
        // and 8 followed by 9 and 12 passes, while a second exchange starting at 8 fails because 8
        // < 8 is false.
        if (!json::string(entry, "user") || !json::string(entry, "assistant") || !userSeq || !assistantSeq
            || !(last < *userSeq && *userSeq < *assistantSeq)) {
            throw FormatError(kInvalidOrder);
        }
        last = *assistantSeq;
        record.history.push_back(JsonObject(entry));
    }
    // The boundary is the last assistant_seq, 12 for exchanges 7, 8 and 9, 12. With an empty
    // history it must be 0.
    if (wholeNumber(value, "through_seq") != last)
        throw FormatError(kInvalidBoundary);

    record.payload = JsonObject(value);
    return record;
}
