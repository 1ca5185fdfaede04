#pragma once

#include "agent_kernel/kernel_event.h"
#include "core/errors.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// What a runner needs to know of an attempt that failed.
struct KernelAttemptRecoveryCheckpoint {
    bool hadSideEffect = false;
    bool overflowed = false;
    // The answer text so far.
    QString partialText{};
    bool notStreamed = false;

    friend bool operator==(const KernelAttemptRecoveryCheckpoint &, const KernelAttemptRecoveryCheckpoint &) = default;
};

// One attempt of a turn whose response events the kernel event relay holds
// back until the runner knows whether the attempt may be run again in a
// fresh agent session. Keyed in the relay by the attempt's trimmed turn id.
struct QuarantinedKernelAttempt {
    // The accounted size one attempt may hold; a held event counts its texts,
    // its data as compact JSON and 128 bytes on top.
    static constexpr qint64 kBufferLimitBytes = 1'048'576;

    // Decides what an overflow does: a first attempt goes live, a recovery
    // attempt stays held and fails its commit.
    bool recoveryAttempt = false;
    // The held response events in arrival order.
    QList<KernelEvent> events{};
    qint64 bufferedBytes = 0;
    bool overflowed = false;
    // Turned into a live attempt by an overflow: nothing is held any more.
    bool streamed = false;
    // A command, tool, file change or approval of the turn was shown.
    bool hadSideEffect = false;

    // Notes a side effect; true when the event is shown at once: the attempt
    // streams, or the event is no response.
    bool showsAtOnce(const KernelEvent &event);
    // Holds a response event and gives the events to show now: none while
    // the buffer takes it and none after an overflow; when a first attempt
    // outgrows its buffer, the held events and this one, and from then on
    // the attempt streams.
    QList<KernelEvent> holdResponse(KernelEvent event);
    // The checkpoint of the attempt; a streamed attempt's answer text is the
    // final reply the relay has already shown.
    KernelAttemptRecoveryCheckpoint toCheckpoint(const QString &shownFinalText) const;
};

// The commit of a held recovery attempt that outgrew its buffer.
class KernelAttemptBufferOverflow : public AppError {
public:
    KernelAttemptBufferOverflow(QString turnId, qint64 limitBytes);

    const QString &turnId() const noexcept { return m_turnId; }
    qint64 limitBytes() const noexcept { return m_limitBytes; }

private:
    QString m_turnId;
    qint64 m_limitBytes;
};

// An event with an effect outside the conversation: it is shown at once and
// makes the attempt unrecoverable.
bool isRecoverySideEffect(const KernelEvent &event);
// An event that would show the attempt's answer or outcome: a non-commentary
// agent delta or message, an error or the turn's completion.
bool quarantineResponseEvent(const KernelEvent &event);
// The accounted size of a held event; none when it cannot be computed, which
// counts as an overflow.
std::optional<qint64> heldKernelEventSize(const KernelEvent &event);
// The answer text of held events: each item's last whole message (by item
// id, else thread id), then the delta text of items that only streamed, each
// trimmed, the empty ones dropped, joined by a blank line.
QString heldPartialText(const QList<KernelEvent> &events);
