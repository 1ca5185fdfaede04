// The held attempts of the kernel event relay: what counts as a response or
// a side effect, how a held event is sized and what an attempt holds, shows
// and tells a runner.
#include "services/execution_host/relay/quarantined_kernel_attempt.h"

#include "core/json.h"

#include <QtCore/QHash>
#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

#include <utility>

// The base is initialised before the members, so the message reads turnId before it is moved from.
KernelAttemptBufferOverflow::KernelAttemptBufferOverflow(QString turnId, qint64 limitBytes)
    : AppError(QStringLiteral("kernel_attempt_buffer_overflow: turn ") + turnId + QStringLiteral(" exceeded ")
               + QString::number(limitBytes) + QStringLiteral(" bytes"))
    , m_turnId(std::move(turnId))
    , m_limitBytes(limitBytes)
{
}

bool isRecoverySideEffect(const KernelEvent &event)
{
    switch (event.kind) {
    case KernelEventKind::commandStarted:
    case KernelEventKind::commandOutput:
    case KernelEventKind::commandCompleted:
    case KernelEventKind::toolStarted:
    case KernelEventKind::toolCompleted:
    case KernelEventKind::fileChange:
    case KernelEventKind::diffUpdated:
    case KernelEventKind::approvalRequired:
        return true;
    default:
        return false;
    }
}

// Picks the events that an attempt holds back. Commentary does not count as a response, so it can
// be shown while the outcome is still open.
bool quarantineResponseEvent(const KernelEvent &event)
{
    switch (event.kind) {
    case KernelEventKind::agentDelta:
    case KernelEventKind::agentMessage:
        return kernelEventPhase(event) != u"commentary";
    case KernelEventKind::error:
    case KernelEventKind::turnCompleted:
        return true;
    default:
        return false;
    }
}

std::optional<qint64> heldKernelEventSize(const KernelEvent &event)
{
    try {
        const QByteArray data = json::dump(event.data.json());
        const QString ids = event.sessionId + event.threadId + event.turnId + event.itemId + event.status;
        // Sizes are UTF-8 bytes, not characters. With "hé" (3 bytes), data written in 2 bytes and
        // ids of 10, the event counts 143; the fixed 128 makes even an empty event use up part of
        // the limit.
        return qint64(event.text.toUtf8().size()) + data.size() + ids.toUtf8().size() + 128;
    } catch (const std::exception &) {
        // A data map the writer refuses cannot be accounted; the caller
        // treats that as an overflow rather than hold an unknown amount.
        return std::nullopt;
    }
}

QString heldPartialText(const QList<KernelEvent> &events)
{
    QStringList completeOrder;
    QHash<QString, QString> complete;
    QStringList deltaOrder;
    QHash<QString, QString> deltas;
    for (const KernelEvent &event : events) {
        if (event.kind != KernelEventKind::agentMessage && event.kind != KernelEventKind::agentDelta)
            continue;
        // Text without an item id is gathered under its thread.
        const QString key = event.itemId.isEmpty() ? event.threadId : event.itemId;
        if (event.kind == KernelEventKind::agentMessage) {
            if (!complete.contains(key))
                completeOrder.append(key);
            // A later whole message for the same key replaces the text but keeps its first place
            // in the order.
            complete.insert(key, event.text);
        } else {
            if (!deltas.contains(key))
                deltaOrder.append(key);
            deltas[key] += event.text;
        }
    }
    QStringList parts;
    const auto add = [&parts](const QString &text) {
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty())
            parts.append(trimmed);
    };
    for (const QString &key : completeOrder)
        add(complete.value(key));
    for (const QString &key : deltaOrder) {
        // The whole message supersedes its deltas. Deltas "Hel" for a and "x" for b, then message
        // "Hello" for a, give "Hello", a blank line and "x": whole messages come first, whatever
        // the order of arrival.
        if (!complete.contains(key))
            add(deltas.value(key));
    }
    return parts.join(QStringLiteral("\n\n"));
}

// Not a pure query: it also records side effects, even once the attempt streams, and the
// checkpoint reports them.
bool QuarantinedKernelAttempt::showsAtOnce(const KernelEvent &event)
{
    if (isRecoverySideEffect(event))
        hadSideEffect = true;
    return streamed || !quarantineResponseEvent(event);
}

QList<KernelEvent> QuarantinedKernelAttempt::holdResponse(KernelEvent event)
{
    // After an overflow nothing more is held; in a recovery attempt the event is dropped.
    if (overflowed)
        return {};
    const std::optional<qint64> size = heldKernelEventSize(event);
    // An event that fills the buffer exactly to the limit still fits; one without a size does not.
    if (size && bufferedBytes + *size <= kBufferLimitBytes) {
        bufferedBytes += *size;
        events.append(std::move(event));
        return {};
    }
    overflowed = true;
    // A recovery attempt stays unshown. The events held so far remain, so their partial text can
    // still go into the checkpoint.
    if (recoveryAttempt)
        return {};
    // Any other attempt switches to streaming and gives back what it held, in order, with the
    // event that did not fit at the end, so no text is lost.
    streamed = true;
    bufferedBytes = 0;
    QList<KernelEvent> shown = std::exchange(events, {});
    shown.append(std::move(event));
    return shown;
}

KernelAttemptRecoveryCheckpoint QuarantinedKernelAttempt::toCheckpoint(const QString &shownFinalText) const
{
    // Once streamed, the held list has been emptied, so the partial text has to come from what the
    // caller has shown.
    return {.hadSideEffect = hadSideEffect,
            .overflowed = overflowed,
            .partialText = streamed ? shownFinalText : heldPartialText(events),
            .notStreamed = !streamed};
}
