#include "support/kernel_test_views.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

std::vector<KernelEvent> eventsOfKind(const std::vector<KernelEvent> &events, KernelEventKind kind)
{
    std::vector<KernelEvent> found;
    for (const KernelEvent &event : events) {
        if (event.kind == kind)
            found.push_back(event);
    }
    return found;
}

std::vector<Json> recordsNamed(const std::vector<JsonObject> &records, const char *event)
{
    std::vector<Json> found;
    for (const JsonObject &record : records) {
        if (record.json().value("event", "") == event)
            found.push_back(record.json());
    }
    return found;
}

std::vector<Json> messagesWithMethod(const QStringList &lines, const char *method)
{
    std::vector<Json> messages;
    for (const QString &line : lines) {
        const Json message = Json::parse(line.toStdString(), nullptr, false);
        if (message.is_object() && message.value("method", "") == method)
            messages.push_back(message);
    }
    return messages;
}

QCoro::Task<QString> turnStartOutcome(QCoro::Task<KernelTurnHandle> start)
{
    std::exception_ptr failure;
    try {
        const KernelTurnHandle handle = co_await start;
        co_return QStringLiteral("started ") + handle.turnId;
    } catch (...) {
        failure = std::current_exception();
    }
    co_return errorMessage(failure);
}
