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
    const Json *attempts = json::member(row, "attempt_count");
    item.attemptCount = attempts ? sync_payload::asInt(*attempts) : 0;
    item.leaseOwner = text("lease_owner");
    item.leaseBootId = text("lease_boot_id");
    return item;
}
