#include "services/account_sync/snapshot_stage_state.h"

#include "services/account_sync/sync_payload_readers.h"

SnapshotStageState SnapshotStageState::fromRow(const Json &row)
{
    const auto number = [&row](const char *column) {
        const Json *value = json::member(row, column);
        return value ? sync_payload::asInt(*value) : 0;
    };
    SnapshotStageState stage;
    stage.snapshotId = json::textForm(row, "snapshot_id");
    stage.throughSeq = number("through_seq");
    stage.nextToken = json::textForm(row, "next_token");
    stage.nextPageToken = json::textForm(row, "next_page_token");
    stage.pageCount = number("page_count");
    stage.entityCount = number("entity_count");
    stage.applyStarted = number("apply_started") == 1;
    stage.appliedOrdinal = number("applied_ordinal");
    return stage;
}
