// Any JSON document through the two canonical forms: the cloud's (whose hash
// both sides compare) and the durable agent-event store's own (whose hash
// and sealed text it keeps). Each form must be JSON that reads back to the
// same form, or a payload would change its hash after one trip through the
// store or the wire.

#include "fuzz_support.h"

#include "core/errors.h"
#include "core/json.h"
#include "services/cloud/canonical_json.h"
#include "services/execution_host/agent_events/durable_agent_event_store.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::optional<Json> value = json::parse(fuzzBytes(data, size));
    if (!value)
        return 0;

    const QString stored = DurableAgentEventStore::canonicalJson(*value);
    const std::optional<Json> storedAgain = json::parse(stored);
    fuzzCheck(storedAgain.has_value(), "the store's canonical form is JSON");
    fuzzCheck(DurableAgentEventStore::canonicalJson(*storedAgain) == stored,
              "the store's canonical form reads back to itself");

    QString cloud;
    try {
        cloud = canonicalGoJson(*value);
    } catch (const ArgumentError &) {
        // A number too large for a double reads as infinity, which the
        // cloud's form refuses by design.
        return 0;
    }
    const std::optional<Json> cloudAgain = json::parse(cloud);
    fuzzCheck(cloudAgain.has_value(), "the cloud's canonical form is JSON");
    fuzzCheck(canonicalGoJson(*cloudAgain) == cloud, "the cloud's canonical form reads back to itself");
    return 0;
}
