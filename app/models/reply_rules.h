#pragma once

#include "core/json.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

class Clock;

// One reply rule. Fixed rules are appended to every outgoing message;
// optional rules are mentioned as "@name" and replaced by their content.
struct ReplyRuleItem {
    QString id;
    QString name;
    QString content;
    // Disabled rules stay in the document but are never applied.
    bool enabled = true;
    // Position within the group; 0, 1, 2, ... once normalised.
    qint64 order = 0;

    // Lenient: texts trimmed (another type gives ""), "enabled" a boolean or
    // a number other than 0 (anything else is true), "order" a number
    // truncated toward zero (anything else is 0).
    static ReplyRuleItem fromJson(const Json &json);
    // {"id", "name", "content", "enabled", "order"}.
    Json toJson() const;

    // The id never changes.
    struct Changes {
        std::optional<QString> name{};
        std::optional<QString> content{};
        std::optional<bool> enabled{};
        std::optional<qint64> order{};
    };
    ReplyRuleItem copyWith(const Changes &changes) const;

    friend bool operator==(const ReplyRuleItem &, const ReplyRuleItem &) = default;
};

// The white space of the rule patterns and name checks: that of ECMAScript's
// "\s" (with U+00A0, U+3000 and U+FEFF; without U+0085, which trimming
// removes nonetheless).
bool isReplyRuleSpace(QChar c);

// Sorted by order, then by name (UTF-16 code units, case-sensitive), and
// renumbered 0, 1, 2, ...
QList<ReplyRuleItem> normalizeRules(QList<ReplyRuleItem> rules);

// The reply rules of one scope. The default value is the empty document,
// which stands wherever no rules are known.
struct ReplyRules {
    qint64 version = 1;
    QList<ReplyRuleItem> fixedRules;
    QList<ReplyRuleItem> optionalRules;

    // Lenient; null or any non-object gives the empty document. Both lists
    // come out normalised; array elements that are not objects are skipped.
    static ReplyRules fromJson(const Json &json);
    // {"version", "fixed_rules", "optional_rules"}, both lists normalised.
    Json toJson() const;

    // Lists left unset are copied; the version is kept.
    struct Changes {
        std::optional<QList<ReplyRuleItem>> fixedRules{};
        std::optional<QList<ReplyRuleItem>> optionalRules{};
    };
    ReplyRules copyWith(const Changes &changes) const;

    // The enabled rules of a group, in normalised order.
    QList<ReplyRuleItem> enabledFixedRules() const;
    QList<ReplyRuleItem> enabledOptionalRules() const;
    // Trimmed name -> content of the enabled optional rules; of two rules
    // with the same name the later one in normalised order wins.
    QHash<QString, QString> enabledOptionalContentByName() const;

    friend bool operator==(const ReplyRules &, const ReplyRules &) = default;
};

// The name is trimmed first; gives the first failing check's text
// ("规则名称不能为空", "规则名称不能包含 @", "规则名称不能包含空格",
// "规则名称不能重复") or none when the name is valid. A duplicate is another
// rule of the group (one whose id differs from editingId; every rule when
// creating) with the same name trimmed and lower-cased.
std::optional<QString> validateReplyRuleName(const QString &name, const QList<ReplyRuleItem> &rules,
                                             const std::optional<QString> &editingId);

// prefix (trimmed, "rule" when blank) + "_" + the wall-clock milliseconds,
// then "_1", "_2", ... appended while the id is taken within the group.
QString nextReplyRuleId(const QString &prefix, const QList<ReplyRuleItem> &rules, const Clock &clock);
// On the system clock.
QString nextReplyRuleId(const QString &prefix, const QList<ReplyRuleItem> &rules);
