/*
 * Builds one history page from the cloud's answer, handing each message object to
 * PushMessage::fromJson; absent paging fields mean no further page.
 */
#include "models/message_history_page.h"

#include <nlohmann/json.hpp>

MessageHistoryPage MessageHistoryPage::fromJson(const Json &json, const Clock &clock)
{
    MessageHistoryPage page;
    if (const Json *messages = json::member(json, "messages"); messages && messages->is_array()) {
        for (const Json &element : *messages) {
            // An error raised for one message is not caught here, so it abandons the whole page.
            if (element.is_object())
                page.messages.append(PushMessage::fromJson(element, clock));
        }
    }
    page.hasMore = json::boolean(json, "has_more").value_or(false);
    page.nextSeq = json::integerLenient(json, "next_seq").value_or(0);
    return page;
}
