#include "providers/chat/message_row_memo.h"

#include "providers/chat/message_timeline.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

struct MemoEntry {
    std::string messageId;
    AccountMessageRow row;
    std::optional<PushMessage> message;
};

} // namespace

// In the order of the last read. A reload mostly brings the same rows in the
// same order, so each row is first matched against the entry where the last
// read had it, a walk along one vector; only a row found elsewhere looks its
// id up, in an index built on the first such row.
struct MessageRowMemo::Rows {
    std::vector<MemoEntry> entries;
};

MessageRowMemo::MessageRowMemo()
    : m_rows(std::make_unique<Rows>())
{
}

MessageRowMemo::~MessageRowMemo() = default;

QList<PushMessage> MessageRowMemo::read(const QString &sessionId, std::vector<AccountMessageRow> rows)
{
    if (sessionId != m_sessionId) {
        m_rows->entries.clear();
        m_sessionId = sessionId;
    }
    QList<PushMessage> messages;
    messages.reserve(qsizetype(rows.size()));
    std::vector<MemoEntry> &held = m_rows->entries;
    std::vector<MemoEntry> kept;
    kept.reserve(rows.size());
    // An entry is handed on once; a row meeting a taken one is converted.
    std::vector<bool> taken(held.size(), false);
    std::unordered_map<std::string_view, std::size_t> heldIndex;
    std::size_t expected = 0;
    const auto findHeld = [&](const std::string &key) -> std::optional<std::size_t> {
        if (expected < held.size() && held[expected].messageId == key)
            return expected;
        if (heldIndex.empty()) {
            heldIndex.reserve(held.size());
            // The first of a repeated id, as a page is read front to back.
            for (std::size_t i = 0; i < held.size(); ++i)
                heldIndex.emplace(held[i].messageId, i);
        }
        const auto found = heldIndex.find(key);
        if (found == heldIndex.end())
            return std::nullopt;
        return found->second;
    };
    for (AccountMessageRow &row : rows) {
        const auto id = row.is_object() ? row.find("message_id") : row.end();
        if (id == row.end() || !id->is_string()) {
            if (std::optional<PushMessage> message = message_timeline::messageFromRow(sessionId, row))
                messages.push_back(std::move(*message));
            continue;
        }
        const std::string &key = id->get_ref<const std::string &>();
        const std::optional<std::size_t> at = findHeld(key);
        if (at && !taken[*at] && held[*at].row == row) {
            taken[*at] = true;
            expected = *at + 1;
            MemoEntry &same = held[*at];
            if (same.message)
                messages.push_back(*same.message);
            // The id stays behind: the index looks at it.
            kept.push_back(MemoEntry{same.messageId, std::move(same.row), std::move(same.message)});
            continue;
        }
        if (at)
            expected = *at + 1;
        std::optional<PushMessage> message = message_timeline::messageFromRow(sessionId, row);
        if (message)
            messages.push_back(*message);
        std::string name = key;
        kept.push_back(MemoEntry{std::move(name), std::move(row), std::move(message)});
    }
    held = std::move(kept);
    return messages;
}
