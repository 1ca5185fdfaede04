/*
 * Sorts one line of a peer's output into a JsonRpcIncoming, with the dialect deciding the doubtful
 * cases. The line is trimmed and parsed first, and text that is not a JSON object ends there as
 * invalid with a reason. An object is then tried as a message with a method, and only without a
 * usable one as an answer. Nothing is kept between calls, so whether a request with the answer's
 * id is pending is left to the caller.
 */
#include "agent_kernel/jsonrpc/json_rpc_incoming.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace {

JsonRpcIncoming invalidMessage(QString reason)
{
    JsonRpcIncoming incoming;
    incoming.kind = JsonRpcIncoming::Kind::invalid;
    incoming.reason = std::move(reason);
    return incoming;
}

// Giving none does not refuse the message: fromMessage goes on to read it as an answer.
std::optional<QString> methodOf(const Json &message, JsonRpcDialect::MethodRule rule)
{
    const Json *method = json::member(message, "method");
    if (!method)
        return std::nullopt;
    if (rule == JsonRpcDialect::MethodRule::string)
        return json::asString(*method);
    std::optional<QString> text = json::asTextForm(*method);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

std::optional<qint64> decimalOf(const QString &text)
{
    bool ok = false;
    const qint64 number = text.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(number) : std::nullopt;
}

// Request ids are positive, so an id that does not fit is no request's.
std::optional<qint64> requestIdOf(const Json &id, JsonRpcDialect::IdMatch rule)
{
    // This test comes first because is_number_integer is also true for unsigned numbers:
    // 9223372036854775808 would otherwise reach the signed conversion below and turn negative.
    if (id.is_number_unsigned()) {
        const auto number = id.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(number);
    }
    if (id.is_number_integer())
        return id.get<qint64>();
    // Looser than the rule below: the text is trimmed and need not be in its shortest form, so
    // "07" answers request 7.
    if (rule == JsonRpcDialect::IdMatch::integerOrText) {
        const std::optional<QString> text = json::asTextForm(id);
        return text ? decimalOf(text->trimmed()) : std::nullopt;
    }
    // A real's or any other value's text form is never plain digits; a
    // string matches when it is exactly the digits of its number.
    const std::optional<QString> text = json::asString(id);
    if (!text)
        return std::nullopt;
    const std::optional<qint64> number = decimalOf(*text);
    // Writing the number back must give the same text: "07" reads as 7, is written as "7" and so
    // matches no request.
    if (!number || QString::number(*number) != *text)
        return std::nullopt;
    return number;
}

} // namespace

JsonRpcIncoming JsonRpcIncoming::read(const QString &line, const JsonRpcDialect &dialect)
{
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty())
        return {};
    QString error;
    std::optional<Json> message = json::parse(trimmed.toUtf8(), &error);
    if (!message)
        return invalidMessage(std::move(error));
    if (!message->is_object())
        return invalidMessage(QStringLiteral("message is not an object"));
    return fromMessage(std::move(*message), dialect);
}

JsonRpcIncoming JsonRpcIncoming::fromMessage(Json message, const JsonRpcDialect &dialect)
{
    JsonRpcIncoming incoming;
    // These iterators stay good to the end: the moves below empty member values but erase no
    // member.
    const auto end = message.end();
    const auto id = message.find("id");
    const bool hasId = id != end;
    const bool nullId = hasId && id->is_null();

    if (std::optional<QString> method = methodOf(message, dialect.method)) {
        // Leaves as skipped, the kind a new JsonRpcIncoming starts with, so the caller gets no
        // reason.
        if (nullId && !dialect.nullIdIsNotification)
            return incoming;
        incoming.method = std::move(*method);
        if (const auto params = message.find("params"); params != end)
            incoming.params = JsonObject(std::move(*params));
        if (hasId && !nullId) {
            incoming.kind = Kind::serverRequest;
            incoming.id = JsonValue(std::move(*id));
        } else {
            incoming.kind = Kind::notification;
        }
        return incoming;
    }

    if (!hasId || nullId)
        return invalidMessage(QStringLiteral("message has no method or id"));
    const auto result = message.find("result");
    const auto error = message.find("error");
    // Checked before the id, so a message with neither outcome is dropped whatever its id holds.
    if (result == end && error == end && dialect.dropsResponseWithoutOutcome)
        return incoming;
    const std::optional<qint64> requestId = requestIdOf(*id, dialect.idMatch);
    if (!requestId)
        return incoming;
    incoming.kind = Kind::response;
    incoming.requestId = *requestId;
    // The dialect matters for {"id":7,"error":null,"result":1}: with onlyErrorObjectsFail the null
    // is passed over and request 7 gets 1, without it the request fails.
    if (error != end && (!dialect.onlyErrorObjectsFail || error->is_object())) {
        incoming.isError = true;
        incoming.value = JsonValue(std::move(*error));
    } else if (result != end) {
        incoming.value = JsonValue(std::move(*result));
    }
    return incoming;
}
