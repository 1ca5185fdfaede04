/*
 * Copies a staging row into a plain struct without rejecting anything, so a missing or unreadable
 * number becomes 0 instead of an error.
 */
#include "services/account_sync/snapshot_stage_state.h"

#include "services/account_sync/sync_payload_readers.h"

SnapshotStageState SnapshotStageState::fromRow(const Json &row)
{
    SnapshotStageState stage;
    stage.snapshotId = json::textForm(row, "snapshot_id");
    stage.throughSeq = sync_payload::asInt(row, "through_seq");
    stage.nextToken = json::textForm(row, "next_token");
    stage.nextPageToken = json::textForm(row, "next_page_token");
    stage.pageCount = sync_payload::asInt(row, "page_count");
    stage.entityCount = sync_payload::asInt(row, "entity_count");
    // Only 1 counts as started; 0, 2 or a missing value read as false.
    stage.applyStarted = sync_payload::asInt(row, "apply_started") == 1;
    stage.appliedOrdinal = sync_payload::asInt(row, "applied_ordinal");
    return stage;
}
