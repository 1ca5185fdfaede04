/*
 * Supplies the behaviour of the turn types: the names of failure kinds, the success test, and the
 * making of a native session's prompt text between two cancellation checks.
 */
#include "agent_kernel/kernel_turn.h"

#include <array>

namespace {

constexpr std::array kFailureKindNames{"none", "contextOverflow", "cancelled", "other"};

void throwIfCancelledBy(const std::function<bool()> &isCancelled)
{
    // An unset isCancelled means not cancelled; calling an empty std::function would throw
    // std::bad_function_call.
    if (isCancelled && isCancelled())
        throw KernelTurnCancelledException();
}

// A free coroutine over copies: the builder object, and anything it captured,
// must live until its task has finished.
QCoro::Task<QString> buildNativeSessionText(std::function<bool()> isCancelled,
                                            KernelTurnRequest::ContextTextBuilder builder, QString nativeSessionId,
                                            QString text)
{
    throwIfCancelledBy(isCancelled);
    QString result;
    if (builder)
        result = co_await builder(std::move(nativeSessionId), std::move(text));
    else
        result = std::move(text);
    // The turn can be cancelled while the builder is suspended; its text is then dropped.
    throwIfCancelledBy(isCancelled);
    co_return result;
}

} // namespace

QString enumName(KernelFailureKind kind)
{
    return QString::fromLatin1(kFailureKindNames.at(std::size_t(kind)));
}

QString enumText(KernelFailureKind kind)
{
    return QStringLiteral("KernelFailureKind.") + enumName(kind);
}

const char *KernelTurnCancelledException::what() const noexcept
{
    return "Agent task cancelled before model execution";
}

QString KernelTurnCancelledException::message() const
{
    return QString::fromLatin1(what());
}

bool KernelTurnResult::succeeded() const
{
    // Only this exact word counts, whatever failureKind says.
    return status == QLatin1String("completed");
}

void KernelTurnRequest::throwIfCancelled() const
{
    throwIfCancelledBy(isCancelled);
}

QCoro::Task<QString> KernelTurnRequest::textForNativeSession(QString nativeSessionId) const
{
    // Not a coroutine itself: it hands over copies, so that no suspended frame refers to this
    // request.
    return buildNativeSessionText(isCancelled, contextTextBuilder, std::move(nativeSessionId), text);
}
