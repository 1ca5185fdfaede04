/*
 * Converts a page of message rows to the JSON form kept in the cache and back, so that a page
 * written by one method can be read by the other.
 */
#include "services/account_sync/account_message_page.h"

#include "core/errors.h"
#include "services/account_sync/sync_payload_readers.h"

#include <nlohmann/json.hpp>

Json AccountMessagePage::toCacheJson() const
{
    Json rowList = Json::array();
    for (const AccountMessageRow &row : rows)
        rowList.push_back(row);
    Json page = Json::object();
    page["rows"] = std::move(rowList);
    page["has_more"] = hasMore;
    // Without a cursor an explicit null is written, which reading turns back into no value.
    page["next_before_created_at"] = nextBeforeCreatedAt ? Json(*nextBeforeCreatedAt) : Json(nullptr);
    page["next_before_message_id"] = json::fromString(nextBeforeMessageId);
    return page;
}

std::optional<AccountMessagePage> AccountMessagePage::fromCacheJson(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    const Json *rowList = json::member(value, "rows");
    if (!rowList || !rowList->is_array())
        return std::nullopt;
    AccountMessagePage page;
    for (const Json &row : *rowList) {
        // A bad container gives none, but a bad row throws, so callers must handle both.
        if (!row.is_object())
            throw FormatError(QStringLiteral("cached message row must be an object"));
        page.rows.push_back(row);
    }
    const Json *hasMore = json::member(value, "has_more");
    // A missing or non-boolean flag reads as false, meaning no older history.
    page.hasMore = hasMore && hasMore->is_boolean() && hasMore->get<bool>();
    const Json *createdAt = json::member(value, "next_before_created_at");
    if (createdAt && !createdAt->is_null())
        page.nextBeforeCreatedAt = sync_payload::asInt(*createdAt);
    page.nextBeforeMessageId = json::textForm(value, "next_before_message_id");
    return page;
}
