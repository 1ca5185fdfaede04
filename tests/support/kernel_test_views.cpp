/*
 * Reduces message lines and the start of a turn to plain values a test can compare, and builds a
 * standard turn request.
 */
#include "support/kernel_test_views.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

std::vector<Json> messagesWithMethod(const QStringList &lines, const char *method)
{
    std::vector<Json> messages;
    for (const QString &line : lines) {
        // With exceptions switched off, a line that is not JSON gives a discarded value, which
        // is_object() then rejects.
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
    // A failed start thus becomes an ordinary result instead of an exception for the awaiting
    // test.
    co_return errorMessage(failure);
}

KernelTurnRequest helloTurn(const QString &sessionId, const QString &workingDirectory)
{
    KernelTurnRequest turn;
    turn.sessionId = sessionId;
    // Each request gets this same id; a test needing distinct commands must change it.
    turn.commandId = QStringLiteral("cmd-1");
    turn.text = QStringLiteral("Hello");
    turn.workingDirectory = workingDirectory;
    return turn;
}
