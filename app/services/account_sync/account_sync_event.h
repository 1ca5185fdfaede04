#pragma once

#include "core/json.h"
#include "core/json_object.h"

#include <QtCore/QString>

#include <string>
#include <string_view>

// The strict readers of the sync envelope. Unlike the lenient readers of
// stored data they raise FormatError, because a batch or snapshot page that
// does not say exactly what it means must not be written at all.
namespace sync_envelope {

// An integer, a real without a fractional part, or the decimal text of an
// integer; anything else (a missing key and null included) raises
// "invalid <key>".
qint64 jsonInt(const Json &map, std::string_view key);
// The text form of the value; a missing key and null give the empty text.
// Nothing is trimmed. When required, an empty result raises "missing <key>".
QString jsonString(const Json &map, std::string_view key, bool required = true);
// A JSON boolean; anything else, a missing key included, raises
// "invalid <key>".
bool jsonBool(const Json &map, std::string_view key);

} // namespace sync_envelope

// The envelope of one change of the account's timeline. Pull batches and
// snapshot pages carry it alike; staged snapshot events are read back
// through it too.
struct AccountSyncEvent {
    qint64 protocolVersion = 0;
    qint64 schemaVersion = 0;
    QString eventId;
    QString eventType;
    qint64 accountSeq = 0;
    // Empty when the event carries none.
    QString sessionId;
    QString entityId;
    qint64 entityRevision = 0;
    // A device that does not know the type must stop rather than skip it.
    bool required = false;
    QString serverCreatedAt;
    // Describes the payload as it arrived, also after its private fields
    // were sealed.
    QString payloadSha256;
    JsonObject payload;

    // FormatError with the reader's message on a malformed event.
    static AccountSyncEvent fromJson(const Json &map);

    // The parsed fields under their wire keys, in wire order, numbers as
    // numbers; session_id only when it is not empty. What the batch digest
    // covers and how staged snapshot events are stored.
    Json toCanonicalMap() const;
    // The canonical JSON text (UTF-8) of that map, written without copying
    // the payload.
    std::string canonicalUtf8() const;
    // Lower-case hex SHA-256 of the canonical JSON of the value.
    static QString canonicalSha256(const Json &map);

    // One of the sixteen types this device writes.
    static bool isKnownType(const QString &type);

    friend bool operator==(const AccountSyncEvent &, const AccountSyncEvent &) = default;

private:
    // The canonical map without its payload.
    Json envelopeMap() const;
};
