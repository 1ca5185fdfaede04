#pragma once

#include "core/json.h"

#include <QtCore/QString>

// What the diagnostic log does to every text and field map before a record
// is kept: secrets, tokens, personal paths, e-mail addresses and URLs are
// replaced, and sizes are bounded. `userProfile` is the value of USERPROFILE
// at the time of the call (empty when unset).
//
// The cost of a text is bounded by its limit, not by its length: only a
// stretch a little longer than the limit is looked at, and one scan over it
// finds every secret, so a megabyte line from a child's standard error costs
// about as much as a short one.
class AgentDiagnosticRedaction {
public:
    static constexpr int kDefaultTextLimit = 512;
    static constexpr int kKeyLimit = 80;
    static constexpr int kListLimit = 20;
    // Lists and maps nested deeper than this (the field map itself is level
    // 1) are replaced by kTooDeep.
    static constexpr int kMaxDepth = 512;
    static constexpr const char *kTooDeep = "[nested-too-deep]";

    // One line, secrets replaced, cut to `limit` UTF-16 code units followed
    // by "..." when longer.
    static QString cleanText(const QString &text, int limit = kDefaultTextLimit, const QString &userProfile = {});

    // A field key whose value never reaches the log: one that names a secret
    // (isSecretName) or holds private content ("prompt", "content", ...).
    static bool isSensitiveKey(const QString &key);
    // A name that denotes a secret in any case style: passwords (also
    // "pass" and "pwd"), secrets, tokens (not token counts), API and private
    // keys, authorization ("auth", "bearer"), cookies, tickets, leases and
    // credentials.
    static bool isSecretName(const QString &name);

    // A copy of the map with cleaned keys, sensitive values replaced by
    // "[redacted]" and every value sanitised.
    static Json sanitizeMap(const Json &map, const QString &userProfile = {});
    static Json sanitizeValue(const Json &value, const QString &userProfile = {});
};
