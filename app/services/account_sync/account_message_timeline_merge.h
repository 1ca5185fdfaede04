#pragma once

#include "models/push_message.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// Joins a session's authoritative timeline (the account database's copy)
// with what exists only on this device for now: the live output of turns
// this desktop runs, and composer attachments whose upload is not committed.
// A turn's final reply from the database supersedes its live messages and
// takes over the render identity of the live row, so the thread keeps the
// row in place. Pure: neither input changes.
//
// `settled`, when given, tells whether merging the same authoritative list
// into the result again would give the result back unchanged (nothing of
// this device's was joined, and nothing in the result would be taken for
// this device's). `authoritativeIsDistinct` says the caller has found
// hasDistinctMergeKeys true for the authoritative list, which then needs no
// dedupe of its own.
QList<PushMessage> mergeAccountMessageTimeline(const QList<PushMessage> &authoritative,
                                               const QList<PushMessage> &local, bool *settled = nullptr,
                                               bool authoritativeIsDistinct = false);

namespace account_timeline_merge {

// "pc", "ai" or "assistant", trimmed, any case.
bool isAssistantSender(const QString &sender);
// Session and turn (conversation id), joined with NUL and the final-chat
// suffix; none when either is blank.
std::optional<QString> turnKey(const PushMessage &message);
// The turn key of an assistant's final chat reply; none for anything else.
std::optional<QString> assistantFinalTurnKey(const PushMessage &message);
// The turn key of an assistant's live stream text in the chat.
std::optional<QString> streamTurnKey(const PushMessage &message);
// Live output of this worker: an activity line, or a message stamped with
// the worker that produced it.
bool isWorkerLocalMessage(const PushMessage &message);
// A file the user is sending from the composer, shown before its upload is
// committed.
bool isComposerOptimisticAttachment(const PushMessage &message);
// Whether a should replace b as the copy of the same message.
bool isNewer(const PushMessage &a, const PushMessage &b);
// One copy per final turn, logical identity and id; a newer copy takes the
// place of the first occurrence.
QList<PushMessage> dedupeAuthoritative(const QList<PushMessage> &messages);
// The first occurrence wins.
QList<PushMessage> dedupeCombined(const QList<PushMessage> &messages);
// Whether no two messages share a final turn, a logical identity or an id,
// and no final reply has a logical identity: in any order, neither dedupe
// above nor the one of the database copy then drops or replaces anything.
bool hasDistinctMergeKeys(const QList<PushMessage> &messages);
// Whether the two messages give the same keys to both dedupes above and to
// hasDistinctMergeKeys. A list whose messages each give the keys of the
// message at the same place of another list has that list's answer.
bool hasSameMergeKeys(const PushMessage &a, const PushMessage &b);

} // namespace account_timeline_merge
