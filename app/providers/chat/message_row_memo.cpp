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
    // Where the row's message stands in the list the read gave; none for a
    // row that gives no message.
    std::optional<qsizetype> message;
};

// A row of a read, with the entry of the last read it matched.
struct MemoMatch {
    const std::string *messageId = nullptr;
    std::optional<std::size_t> held;
};

} // namespace

// In the order of the last read. A reload mostly brings the same rows in the
// same order, so each row is first matched against the entry where the last
// read had it, a walk along one vector; only a row found elsewhere looks its
// id up, in an index built on the first such row.
struct MessageRowMemo::Rows {
    std::vector<MemoEntry> entries;
    // What the last read gave. A read of the same rows gives this list
    // again, shared, so that whatever is built from it can tell it is the
    // same without comparing it.
    QList<PushMessage> messages;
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
        m_rows->messages.clear();
        m_sessionId = sessionId;
    }
    std::vector<MemoEntry> &held = m_rows->entries;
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
    std::vector<MemoMatch> matches(rows.size());
    bool unchanged = rows.size() == held.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const AccountMessageRow &row = rows[i];
        const auto id = row.is_object() ? row.find("message_id") : row.end();
        if (id == row.end() || !id->is_string()) {
            unchanged = false;
            continue;
        }
        const std::string &key = id->get_ref<const std::string &>();
        matches[i].messageId = &key;
        const std::optional<std::size_t> at = findHeld(key);
        if (at)
            expected = *at + 1;
        if (at && !taken[*at] && held[*at].row == row) {
            taken[*at] = true;
            matches[i].held = *at;
            unchanged = unchanged && *at == i;
        } else {
            unchanged = false;
        }
    }
    if (unchanged)
        return m_rows->messages;

    const QList<PushMessage> &heldMessages = m_rows->messages;
    QList<PushMessage> messages;
    messages.reserve(qsizetype(rows.size()));
    std::vector<MemoEntry> kept;
    kept.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        AccountMessageRow &row = rows[i];
        const MemoMatch &match = matches[i];
        if (!match.messageId) {
            if (std::optional<PushMessage> message = message_timeline::messageFromRow(sessionId, row))
                messages.push_back(std::move(*message));
            continue;
        }
        std::optional<qsizetype> at;
        if (match.held) {
            MemoEntry &same = held[*match.held];
            if (same.message) {
                at = messages.size();
                messages.push_back(heldMessages.at(*same.message));
            }
            // The id stays behind: the index looks at it.
            kept.push_back(MemoEntry{same.messageId, std::move(same.row), at});
            continue;
        }
        if (std::optional<PushMessage> message = message_timeline::messageFromRow(sessionId, row)) {
            at = messages.size();
            messages.push_back(std::move(*message));
        }
        // Copied before the row it points into moves.
        std::string name = *match.messageId;
        kept.push_back(MemoEntry{std::move(name), std::move(row), at});
    }
    held = std::move(kept);
    m_rows->messages = messages;
    return messages;
}
