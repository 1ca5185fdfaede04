/*
 * Turns one JSON answer into a page of file messages, in the array's order, plus the cursor for
 * the next page.
 */
#include "models/session_file_page.h"

#include <nlohmann/json.hpp>

SessionFilePage SessionFilePage::fromJson(const Json &json, const Clock &clock)
{
    SessionFilePage page;
    if (const Json *files = json::member(json, "files"); files && files->is_array()) {
        for (const Json &element : *files) {
            if (!element.is_object())
                continue;
            PushMessage message = PushMessage::fromJson(element, clock);
            // The page may hold fewer entries than the array, even none while hasMore is true.
            if (message.isFile())
                page.files.append(std::move(message));
        }
    }
    page.hasMore = json::boolean(json, "has_more").value_or(false);
    page.nextBefore = json::textForm(json, "next_before").trimmed();
    page.nextBeforeId = json::textForm(json, "next_before_id").trimmed();
    return page;
}
