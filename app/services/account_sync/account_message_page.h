#pragma once

#include "core/json.h"

#include <QtCore/QString>

#include <optional>
#include <vector>

// One row of a page: every column of the message, the columns of one of its
// attachments (attachment_id, attachment_file_name, attachment_mime_type,
// attachment_sha256, attachment_byte_size, attachment_state,
// attachment_local_path, attachment_metadata_json) and `body`, the opened
// message text.
using AccountMessageRow = Json;

// Which page of a session to read: the newest without a cursor, else the one
// before the cursor.
struct AccountMessagePageRequest {
    std::optional<qint64> beforeCreatedAt;
    QString beforeMessageId;
    // Skips the cached newest page.
    bool forceFresh = false;
};

// One page of a session's thread, oldest row first.
struct AccountMessagePage {
    std::vector<AccountMessageRow> rows;
    // Older history exists before this page.
    bool hasMore = false;
    // The cursor of the next older page, when hasMore.
    std::optional<qint64> nextBeforeCreatedAt;
    QString nextBeforeMessageId;

    // The cached form: {rows, has_more, next_before_created_at,
    // next_before_message_id}.
    Json toCacheJson() const;
    // None for a value that is not an object or whose rows are not a list;
    // FormatError "cached message row must be an object" for a row that is
    // not an object.
    static std::optional<AccountMessagePage> fromCacheJson(const Json &value);

    friend bool operator==(const AccountMessagePage &, const AccountMessagePage &) = default;
};
