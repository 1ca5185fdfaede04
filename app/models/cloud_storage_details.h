#pragma once

#include "core/json.h"
#include "core/json_object.h"

// The storage figures of a session's cloud machine, as the cloud reports
// them. Kept as the cloud's object until a screen needs typed figures.
struct CloudStorageDetails {
    JsonObject storage;

    // Accepts any JSON object; never throws.
    static CloudStorageDetails fromJson(const Json &json);

    friend bool operator==(const CloudStorageDetails &, const CloudStorageDetails &) = default;
};
