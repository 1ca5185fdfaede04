/*
 * Builds progress events and gives their kinds and phases as text. The short constructor hands
 * empty details to the full one, so the default time and the UTC conversion sit in one place.
 */
#include "agent_kernel/kernel_event.h"

#include "core/clock.h"
#include "core/json.h"

#include <array>

namespace {

// The order must follow KernelEventKind, whose values are the indexes; at() throws
// std::out_of_range for a value past the end.
constexpr std::array kEventKindNames{
    "turnStarted",   "agentDelta",   "agentMessage",     "reasoningDelta", "planDelta",
    "commandStarted", "commandOutput", "commandCompleted", "fileChange",     "diffUpdated",
    "toolStarted",   "toolCompleted", "approvalRequired", "error",          "turnCompleted",
};

} // namespace

QString enumName(KernelEventKind kind)
{
    return QString::fromLatin1(kEventKindNames.at(std::size_t(kind)));
}

QString enumText(KernelEventKind kind)
{
    return QStringLiteral("KernelEventKind.") + enumName(kind);
}

KernelEvent::KernelEvent(AiKernel kernel, KernelEventKind kind, QString sessionId, QString turnId)
    : KernelEvent(kernel, kind, std::move(sessionId), std::move(turnId), Details{})
{
}

KernelEvent::KernelEvent(AiKernel kernel, KernelEventKind kind, QString sessionId, QString turnId, Details details)
    : kernel{kernel}
    , kind{kind}
    , sessionId{std::move(sessionId)}
    , threadId{std::move(details.threadId)}
    , turnId{std::move(turnId)}
    , itemId{std::move(details.itemId)}
    , text{std::move(details.text)}
    , status{std::move(details.status)}
    , data{std::move(details.data)}
    , createdAt{details.createdAt ? details.createdAt->toUtc() : Clock::system().nowUtc()}
{
}

QString kernelEventPhase(const KernelEvent &event)
{
    // " Commentary " gives "commentary", while a phase of blanks alone gives "final_answer".
    const QString phase = json::text(event.data.json(), "phase").trimmed().toLower();
    return phase.isEmpty() ? QStringLiteral("final_answer") : phase;
}
