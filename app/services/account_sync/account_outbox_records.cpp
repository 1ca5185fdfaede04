/*
 * Copies one outbox row, given as JSON keyed by column name, into a plain value; the lease columns
 * go along so that lease() can name the row's holder without another read.
 */
#include "services/account_sync/account_outbox_records.h"

#include "services/account_sync/sync_payload_readers.h"

ClaimedOutboxItem ClaimedOutboxItem::fromRow(const Json &row)
{
    const auto text = [&row](const char *column) { return json::textForm(row, column); };
    ClaimedOutboxItem item;
    item.eventId = text("event_id");
    item.kind = text("kind");
    item.sessionId = text("session_id");
    item.clientTurnId = text("client_turn_id");
    item.payloadCipher = text("payload_cipher");
    item.payloadSha256 = text("payload_sha256");
    item.attemptCount = sync_payload::asInt(row, "attempt_count");
    item.leaseOwner = text("lease_owner");
    item.leaseBootId = text("lease_boot_id");
    return item;
}
