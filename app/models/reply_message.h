#pragma once

#include <QtCore/QHash>
#include <QtCore/QString>

#include <optional>

struct ReplyRules;

// Replaces every "@name" that white space follows by the content of the
// enabled optional rule of that exact name. The name runs up to the first
// white space, "@" or "#"; a mention at the very end of the text, or of an
// unknown name, stays as typed. Inserted contents are not scanned again.
QString expandOptionalRules(const QString &text, const QHash<QString, QString> &contentByName);

// The outgoing message: the text with its mentions expanded and trimmed,
// then each enabled fixed rule's trimmed, non-empty content, all separated
// by one blank line.
QString buildReplyMessage(const QString &text, const ReplyRules &rules);

// The "@" mention that the caret stands in.
struct ReplyMentionMatch {
    // Index of the "@".
    qsizetype start = 0;
    // Where the mention token ends (exclusive): the first tab, line feed,
    // carriage return, space, "#" or "@" from the caret on, or the text end.
    qsizetype end = 0;
    // The text between the "@" and the caret.
    QString query;

    friend bool operator==(const ReplyMentionMatch &, const ReplyMentionMatch &) = default;
};

// None when the caret is outside 0..length, or when a tab, line feed,
// carriage return, space or "#" (or the text start) comes before any "@"
// to the caret's left.
std::optional<ReplyMentionMatch> findActiveReplyMention(const QString &text, qsizetype caret);

// The text with the mention replaced by "@" + name, followed by one space
// unless the rest already begins with a tab, line feed, carriage return or
// space. The caret belongs at the result's length minus the rest's length.
QString insertReplyRuleToken(const ReplyMentionMatch &mention, const QString &ruleName, const QString &text);
