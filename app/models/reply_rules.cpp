/*
 * Holds the reply rule document: reading and writing it, picking the rules that apply, and
 * checking names and making ids for new rules. The order of a group is settled by
 * normalizeRules(), which runs on reading, on writing and whenever enabled rules are asked for.
 * The lists in memory may therefore be unsorted between those points, for instance after
 * copyWith(). The contents by name feed mention expansion, which is why names may not hold
 * characters that would cut a mention short.
 */
#include "models/reply_rules.h"

#include "core/clock.h"

#include <QtCore/QSet>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A JSON number as an integer, reals truncated toward zero (and held to the
// 64-bit range); text and every other type give none.
std::optional<qint64> truncatedNumber(const Json *value)
{
    if (!value)
        return std::nullopt;
    // Tested before the signed case because is_number_integer() is also true for unsigned numbers;
    // reading one above the signed maximum as qint64 would not keep its value.
    if (value->is_number_unsigned()) {
        const auto number = value->get<quint64>();
        return number > quint64(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                    : qint64(number);
    }
    if (value->is_number_integer())
        return value->get<qint64>();
    if (value->is_number_float()) {
        const double number = std::trunc(value->get<double>());
        // NaN and the infinities have no integer form and must be ruled out before the cast. For
        // finite numbers, 2.9 becomes 2 and -2.9 becomes -2.
        if (!std::isfinite(number))
            return std::nullopt;
        // As a double this limit is 2^63, one more than the largest qint64, so the comparison has
        // to include equality: casting that value would be undefined.
        if (number >= 9223372036854775807.0)
            return std::numeric_limits<qint64>::max();
        if (number <= -9223372036854775808.0)
            return std::numeric_limits<qint64>::min();
        return qint64(number);
    }
    return std::nullopt;
}

QString trimmedString(const Json &object, std::string_view key)
{
    return json::string(object, key).value_or(QString()).trimmed();
}

// Only false and a numeric zero switch a rule off. A missing flag, null and even the text "false"
// leave it on.
bool enabledFlag(const Json *value)
{
    if (!value)
        return true;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_number_float())
        return value->get<double>() != 0.0;
    if (value->is_number())
        return !(value->is_number_unsigned() ? value->get<quint64>() == 0 : value->get<qint64>() == 0);
    return true;
}

// A value that is missing or not a list gives an empty group instead of an error, so one bad group
// does not cost the other.
QList<ReplyRuleItem> rulesFrom(const Json *value)
{
    QList<ReplyRuleItem> rules;
    if (!value || !value->is_array())
        return rules;
    for (const Json &element : *value) {
        if (element.is_object())
            rules.append(ReplyRuleItem::fromJson(element));
    }
    return normalizeRules(std::move(rules));
}

// Normalises again when writing, so the stored positions run from 0 without gaps even if the list
// was replaced or edited since it was read.
Json rulesJson(const QList<ReplyRuleItem> &rules)
{
    Json list = Json::array();
    for (const ReplyRuleItem &rule : normalizeRules(rules))
        list.push_back(rule.toJson());
    return list;
}

QList<ReplyRuleItem> enabledOf(const QList<ReplyRuleItem> &rules)
{
    QList<ReplyRuleItem> enabled;
    // The loop works on its own sorted copy, so moving rules out of it leaves the caller's list
    // alone. Numbering happens before filtering: if the middle one of three rules is disabled, the
    // result has orders 0 and 2.
    for (ReplyRuleItem &rule : normalizeRules(rules)) {
        if (rule.enabled)
            enabled.append(std::move(rule));
    }
    return enabled;
}

} // namespace

ReplyRuleItem ReplyRuleItem::fromJson(const Json &json)
{
    ReplyRuleItem rule;
    rule.id = trimmedString(json, "id");
    rule.name = trimmedString(json, "name");
    rule.content = trimmedString(json, "content");
    rule.enabled = enabledFlag(json::member(json, "enabled"));
    rule.order = truncatedNumber(json::member(json, "order")).value_or(0);
    return rule;
}

Json ReplyRuleItem::toJson() const
{
    Json object = Json::object();
    object["id"] = json::fromString(id);
    object["name"] = json::fromString(name);
    object["content"] = json::fromString(content);
    object["enabled"] = enabled;
    object["order"] = order;
    return object;
}

// Takes the new values as given, neither trimmed nor checked, unlike those that pass through
// fromJson().
ReplyRuleItem ReplyRuleItem::copyWith(const Changes &changes) const
{
    ReplyRuleItem copy = *this;
    if (changes.name)
        copy.name = *changes.name;
    if (changes.content)
        copy.content = *changes.content;
    if (changes.enabled)
        copy.enabled = *changes.enabled;
    if (changes.order)
        copy.order = *changes.order;
    return copy;
}

bool isReplyRuleSpace(QChar c)
{
    switch (c.unicode()) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return c.unicode() >= 0x2000 && c.unicode() <= 0x200A;
    }
}

QList<ReplyRuleItem> normalizeRules(QList<ReplyRuleItem> rules)
{
    // The sort is stable, so rules equal in both order and name keep their incoming sequence,
    // which decides which of them wins in enabledOptionalContentByName(). Rules b, a and c with
    // orders 5, 5 and 2 come out as c, a, b.
    std::stable_sort(rules.begin(), rules.end(), [](const ReplyRuleItem &a, const ReplyRuleItem &b) {
        if (a.order != b.order)
            return a.order < b.order;
        return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
    });
    // Renumbering must follow the sort, since it overwrites the values the sort compares.
    for (qsizetype i = 0; i < rules.size(); ++i)
        rules[i].order = i;
    return rules;
}

ReplyRules ReplyRules::fromJson(const Json &json)
{
    ReplyRules rules;
    if (!json.is_object())
        return rules;
    rules.version = truncatedNumber(json::member(json, "version")).value_or(1);
    rules.fixedRules = rulesFrom(json::member(json, "fixed_rules"));
    rules.optionalRules = rulesFrom(json::member(json, "optional_rules"));
    return rules;
}

Json ReplyRules::toJson() const
{
    Json object = Json::object();
    object["version"] = version;
    object["fixed_rules"] = rulesJson(fixedRules);
    object["optional_rules"] = rulesJson(optionalRules);
    return object;
}

// Replaced lists are stored without normalising; the enabled getters and toJson() do that on their
// own copies.
ReplyRules ReplyRules::copyWith(const Changes &changes) const
{
    ReplyRules copy = *this;
    if (changes.fixedRules)
        copy.fixedRules = *changes.fixedRules;
    if (changes.optionalRules)
        copy.optionalRules = *changes.optionalRules;
    return copy;
}

QList<ReplyRuleItem> ReplyRules::enabledFixedRules() const
{
    return enabledOf(fixedRules);
}

QList<ReplyRuleItem> ReplyRules::enabledOptionalRules() const
{
    return enabledOf(optionalRules);
}

QHash<QString, QString> ReplyRules::enabledOptionalContentByName() const
{
    // Keys are trimmed because expandOptionalRules() trims the typed name before its lookup.
    // insert() overwrites an existing key, which makes the later rule win.
    QHash<QString, QString> contents;
    for (const ReplyRuleItem &rule : enabledOptionalRules())
        contents.insert(rule.name.trimmed(), rule.content);
    return contents;
}

std::optional<QString> validateReplyRuleName(const QString &name, const QList<ReplyRuleItem> &rules,
                                             const std::optional<QString> &editingId)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("规则名称不能为空");
    if (trimmed.contains(QLatin1Char('@')))
        return QStringLiteral("规则名称不能包含 @");
    // White space ends a mention during expansion, so a name containing it could not be found
    // again. The outer spaces are already gone here, and only inner ones fail.
    if (std::any_of(trimmed.cbegin(), trimmed.cend(), isReplyRuleSpace))
        return QStringLiteral("规则名称不能包含空格");
    const QString folded = trimmed.toLower();
    for (const ReplyRuleItem &rule : rules) {
        // Without this skip, saving a rule under its unchanged name would report it as its own
        // duplicate.
        if (editingId && rule.id == *editingId)
            continue;
        if (rule.name.trimmed().toLower() == folded)
            return QStringLiteral("规则名称不能重复");
    }
    return std::nullopt;
}

QString nextReplyRuleId(const QString &prefix, const QList<ReplyRuleItem> &rules, const Clock &clock)
{
    const QString trimmed = prefix.trimmed();
    const QString first = (trimmed.isEmpty() ? QStringLiteral("rule") : trimmed) + QLatin1Char('_')
        + QString::number(clock.now().millisecondsSinceEpoch());
    // Uniqueness is checked against the given list only. If "fixed_1000" and "fixed_1000_1" are
    // taken at millisecond 1000, the prefix "fixed" gives "fixed_1000_2".
    QSet<QString> taken;
    for (const ReplyRuleItem &rule : rules)
        taken.insert(rule.id);
    QString candidate = first;
    for (qint64 n = 1; taken.contains(candidate); ++n)
        candidate = first + QLatin1Char('_') + QString::number(n);
    return candidate;
}

QString nextReplyRuleId(const QString &prefix, const QList<ReplyRuleItem> &rules)
{
    return nextReplyRuleId(prefix, rules, Clock::system());
}
