/*
 * Wraps the cloud's storage report without interpreting its figures.
 */
#include "models/cloud_storage_details.h"

#include <nlohmann/json.hpp>

CloudStorageDetails CloudStorageDetails::fromJson(const Json &json)
{
    return CloudStorageDetails{JsonObject(json)};
}
