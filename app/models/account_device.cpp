/*
 * Converts one device record between JSON and a struct of seven texts. Reading gives every member
 * a text, so an incomplete record still yields a device; writing emits all seven as JSON strings,
 * so a key that was absent or null when read comes back as an empty string.
 */
#include "models/account_device.h"

#include <nlohmann/json.hpp>

AccountDevice AccountDevice::fromJson(const Json &json)
{
    AccountDevice device;
    device.id = json::textForm(json, "id");
    device.name = json::textForm(json, "name");
    device.platform = json::textForm(json, "platform");
    device.kind = json::textForm(json, "kind");
    device.appVersion = json::textForm(json, "app_version");
    device.createdAt = json::textForm(json, "created_at");
    device.lastSeen = json::textForm(json, "last_seen");
    return device;
}

Json AccountDevice::toJson() const
{
    Json object = Json::object();
    object["id"] = json::fromString(id);
    object["name"] = json::fromString(name);
    object["platform"] = json::fromString(platform);
    object["kind"] = json::fromString(kind);
    object["app_version"] = json::fromString(appVersion);
    object["created_at"] = json::fromString(createdAt);
    object["last_seen"] = json::fromString(lastSeen);
    return object;
}
