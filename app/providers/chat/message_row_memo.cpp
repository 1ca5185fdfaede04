#include "providers/chat/message_row_memo.h"

#include "providers/chat/message_timeline.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <unordered_map>

namespace {

struct MemoEntry {
    AccountMessageRow row;
    std::optional<PushMessage> message;
};

} // namespace

// By the row's message_id text; rows without one are not kept.
struct MessageRowMemo::Rows {
    std::unordered_map<std::string, MemoEntry> byMessageId;
};

MessageRowMemo::MessageRowMemo()
    : m_rows(std::make_unique<Rows>())
{
}

MessageRowMemo::~MessageRowMemo() = default;

QList<PushMessage> MessageRowMemo::read(const QString &sessionId, std::vector<AccountMessageRow> rows)
{
    if (sessionId != m_sessionId) {
        m_rows->byMessageId.clear();
        m_sessionId = sessionId;
    }
    QList<PushMessage> messages;
    messages.reserve(qsizetype(rows.size()));
    std::unordered_map<std::string, MemoEntry> &held = m_rows->byMessageId;
    std::unordered_map<std::string, MemoEntry> kept;
    kept.reserve(rows.size());
    for (AccountMessageRow &row : rows) {
        const auto id = row.is_object() ? row.find("message_id") : row.end();
        if (id == row.end() || !id->is_string()) {
            if (std::optional<PushMessage> message = message_timeline::messageFromRow(sessionId, row))
                messages.push_back(std::move(*message));
            continue;
        }
        const std::string &key = id->get_ref<const std::string &>();
        // A repeated id within one page is converted each time.
        if (kept.contains(key)) {
            if (std::optional<PushMessage> message = message_timeline::messageFromRow(sessionId, row))
                messages.push_back(std::move(*message));
            continue;
        }
        if (const auto same = held.find(key); same != held.end() && same->second.row == row) {
            auto node = held.extract(same);
            if (node.mapped().message)
                messages.push_back(*node.mapped().message);
            kept.insert(std::move(node));
            continue;
        }
        std::optional<PushMessage> message = message_timeline::messageFromRow(sessionId, row);
        if (message)
            messages.push_back(*message);
        std::string name = key;
        kept.emplace(std::move(name), MemoEntry{std::move(row), std::move(message)});
    }
    held = std::move(kept);
    return messages;
}
