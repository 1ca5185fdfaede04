// Any document as a pulled sync batch and as a snapshot page. Parsing and
// validation may refuse it only with their own failures, and an event that
// parses must read back unchanged from the JSON it is staged as, or a staged
// snapshot would apply something other than what was verified.

#include "fuzz_support.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/sha256.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/snapshot_page.h"
#include "services/account_sync/sync_apply_errors.h"

#include <nlohmann/json.hpp>

namespace {

void checkStagedRoundTrip(const AccountSyncEvent &event)
{
    const std::optional<Json> staged = json::parse(json::dumpText(event.toCanonicalMap()));
    fuzzCheck(staged.has_value(), "a staged event is JSON");
    fuzzCheck(AccountSyncEvent::fromJson(*staged) == event, "a staged event reads back unchanged");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = fuzzBytes(data, size);
    try {
        const AccountSyncBatch batch = AccountSyncBatch::fromPullAnswer(body);
        for (const AccountSyncEvent &event : batch.events)
            checkStagedRoundTrip(event);
        AccountLocalDatabase::validateBatch(batch);
    } catch (const FormatError &) {
        // A malformed answer or batch, refused before anything would be
        // written.
    } catch (const SyncBatchValidationException &) {
        // A batch that fails its integrity checks, refused alike.
    } catch (const ArgumentError &) {
        // A number too large for a double reads as infinity, which the
        // canonical form refuses by design.
    }
    const SnapshotHandle handle{QStringLiteral("snap"), 300, QStringLiteral("p1"), QStringLiteral("next")};
    try {
        const SnapshotPage page = SnapshotPage::parse(body, sha256Hex(body), handle, 0, QStringLiteral("p1"));
        for (const AccountSyncEvent &event : page.entities)
            checkStagedRoundTrip(event);
    } catch (const FormatError &) {
        // A malformed page, refused.
    } catch (const SyncBatchValidationException &) {
        // A page that fails its integrity checks, refused.
    } catch (const ArgumentError &) {
        // A real that is not finite, which the canonical form refuses.
    }
    return 0;
}
