/*
 * Checks reading, normalising, writing, naming and numbering of reply rules. Lenient JSON reading
 * produces ReplyRuleItem values, normalising sorts them and renumbers them from 0, and toJson
 * writes that form back with a fixed key order. The remaining tests build groups in memory to
 * check the enabled views, name validation and id creation. Id creation reads a VirtualClock, so
 * its expected text can be computed exactly.
 */
#include "models/reply_rules.h"

#include "core/json.h"
#include "core/virtual_clock.h"

#include "support/json_fixture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The parameters are not in field order: order comes before enabled and content here, but is the
// last field of the struct. Keep the two apart when adding a field.
ReplyRuleItem rule(const char *id, const char *name, qint64 order, bool enabled = true, const char *content = "")
{
    return ReplyRuleItem{QString::fromUtf8(id), QString::fromUtf8(name), QString::fromUtf8(content), enabled, order};
}

// Each rule is rendered as "name:order", so one list comparison checks both the sequence and the
// numbers.
QStringList namesOf(const QList<ReplyRuleItem> &rules)
{
    QStringList names;
    for (const ReplyRuleItem &item : rules)
        names << item.name + QLatin1Char(':') + QString::number(item.order);
    return names;
}

} // namespace

TEST(ReplyRuleItemTest, ReadsEveryFieldLeniently)
{
    struct Case {
        const char *json;
        ReplyRuleItem expected;
    };
    // Text is trimmed, including the ideographic space, and values that are not strings read as
    // empty. Only the boolean false or a numeric zero disables a rule; null, the string "false"
    // and other numbers leave it enabled. The order is cut towards zero, so 3.9 gives 3 and -2.7
    // gives -2. Numbers too large for qint64 stop at its maximum, and values that are not numbers,
    // such as "4" or true, give 0.
    const Case cases[] = {
        {R"({})", rule("", "", 0, true)},
        {R"({"id": " r1 ", "name": "\u3000greet\t", "content": "\n Hello \n", "enabled": false, "order": 3})",
         rule("r1", "greet", 3, false, "Hello")},
        {R"({"id": 5, "name": ["x"], "content": null, "enabled": null, "order": "4"})", rule("", "", 0, true)},
        {R"({"enabled": 0, "order": 3.9})", rule("", "", 3, false)},
        {R"({"enabled": 0.0, "order": -2.7})", rule("", "", -2, false)},
        {R"({"enabled": 2, "order": 1e300})", rule("", "", std::numeric_limits<qint64>::max(), true)},
        {R"({"enabled": "false", "order": 18446744073709551615})", rule("", "", std::numeric_limits<qint64>::max(), true)},
        {R"({"enabled": -1.5, "order": true})", rule("", "", 0, true)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ReplyRuleItem::fromJson(jsonFixture(c.json)), c.expected) << c.json;

    // Comparing the dumped text rather than the parsed value also fixes the key order.
    EXPECT_EQ(json::dumpText(rule("r1", "n", 2, false, "c").toJson()),
              QStringLiteral(R"({"id":"r1","name":"n","content":"c","enabled":false,"order":2})"));
    // Fields left out of the initialiser keep their old values, here the id, content and order.
    const ReplyRuleItem changed = rule("r1", "n", 2).copyWith({.name = QStringLiteral("m"), .enabled = false});
    EXPECT_EQ(changed, rule("r1", "m", 2, false));
}

TEST(ReplyRulesTest, NormalisesByOrderThenNameAndRenumbers)
{
    // "z" leads with order 2, the tie at 5 is settled by name, and the old numbers are replaced by
    // positions 0, 1 and 2.
    EXPECT_EQ(namesOf(normalizeRules({rule("1", "b", 5), rule("2", "a", 5), rule("3", "z", 2)})),
              (QStringList{QStringLiteral("z:0"), QStringLiteral("a:1"), QStringLiteral("b:2")}));
    // Names compare by code unit and case: "B" (U+0042) sorts before "a".
    EXPECT_EQ(namesOf(normalizeRules({rule("1", "a", -1), rule("2", "B", -1), rule("3", "c", -7)})),
              (QStringList{QStringLiteral("c:0"), QStringLiteral("B:1"), QStringLiteral("a:2")}));
    EXPECT_TRUE(normalizeRules({}).isEmpty());
}

TEST(ReplyRulesTest, ReadsTheDocumentLenientlyAndWritesItNormalised)
{
    const ReplyRules empty;
    // A root that is not an object, or a group that is not an array, reads as the default rules
    // instead of throwing.
    for (const char *text : {"null", "[]", "\"rules\"", "{}", R"({"fixed_rules": {}, "optional_rules": "x"})"})
        EXPECT_EQ(ReplyRules::fromJson(jsonFixture(text)), empty) << text;

    struct VersionCase {
        const char *json;
        qint64 version;
    };
    // Reals are truncated, so 2.9 gives 2, while text and null fall back to version 1 even when
    // the text holds a number.
    const VersionCase versions[] = {
        {R"({"version": 3})", 3}, {R"({"version": 2.9})", 2}, {R"({"version": "3"})", 1}, {R"({"version": null})", 1}};
    for (const VersionCase &c : versions)
        EXPECT_EQ(ReplyRules::fromJson(jsonFixture(c.json)).version, c.version) << c.json;

    // The entries 3 and null are dropped before renumbering, so they leave no gaps. Both fixed
    // rules have order 5, which makes the name decide: "a" gets 0 and "b" gets 1, although "b"
    // comes first in the input.
    const ReplyRules rules = ReplyRules::fromJson(jsonFixture(R"({
        "version": 7,
        "fixed_rules": [{"id": "f2", "name": "b", "content": "B", "order": 5}, 3, null,
                        {"id": "f1", "name": "a", "content": "A", "order": 5}],
        "optional_rules": [{"id": "o1", "name": "x", "content": "X", "enabled": false, "order": 9}],
        "extra": true})"));
    EXPECT_EQ(rules.version, 7);
    EXPECT_EQ(namesOf(rules.fixedRules), (QStringList{QStringLiteral("a:0"), QStringLiteral("b:1")}));
    // The unknown key "extra" does not survive the round trip, and the lone optional rule goes
    // from order 9 to 0.
    EXPECT_EQ(json::dumpText(rules.toJson()),
              QStringLiteral(R"({"version":7,"fixed_rules":[)"
                             R"({"id":"f1","name":"a","content":"A","enabled":true,"order":0},)"
                             R"({"id":"f2","name":"b","content":"B","enabled":true,"order":1}],)"
                             R"("optional_rules":[{"id":"o1","name":"x","content":"X","enabled":false,"order":0}]})"));

    // Lists set directly are normalised on the way out; the version stays.
    const ReplyRules changed = rules.copyWith({.optionalRules = QList<ReplyRuleItem>{rule("o2", "y", 4), rule("o3", "x", 4)}});
    EXPECT_EQ(changed.version, 7);
    EXPECT_EQ(changed.fixedRules, rules.fixedRules);
    // Both new rules have order 4, so "x" comes first and takes 0, and "y" takes 1.
    EXPECT_EQ(ReplyRules::fromJson(changed.toJson()).optionalRules,
              (QList<ReplyRuleItem>{rule("o3", "x", 0), rule("o2", "y", 1)}));
    EXPECT_EQ(json::dumpText(empty.toJson()), QStringLiteral(R"({"version":1,"fixed_rules":[],"optional_rules":[]})"));
}

TEST(ReplyRulesTest, EnabledRulesAndOptionalContentsByName)
{
    ReplyRules rules;
    // The enabled view sorts by order but does not renumber: leaving out "off" at 0 still gives 1
    // and 2.
    rules.fixedRules = {rule("f1", "late", 2, true), rule("f2", "off", 0, false), rule("f3", "early", 1, true)};
    // Names are trimmed before they become keys, so " dup " and "dup" collide and the later rule's
    // content wins. Letter case still counts, which makes "Dup" a key of its own.
    rules.optionalRules = {rule("o1", " dup ", 0, true, "first"), rule("o2", "dup", 1, true, "second"),
                           rule("o3", "Dup", 2, true, "other case"), rule("o4", "hidden", 3, false, "never")};
    EXPECT_EQ(namesOf(rules.enabledFixedRules()), (QStringList{QStringLiteral("early:1"), QStringLiteral("late:2")}));
    // Rules with colliding names both count here; they merge only in the lookup by name below.
    EXPECT_EQ(rules.enabledOptionalRules().size(), 3);

    const QHash<QString, QString> contents = rules.enabledOptionalContentByName();
    EXPECT_EQ(contents.size(), 2);
    EXPECT_EQ(contents.value(QStringLiteral("dup")), QStringLiteral("second"));
    EXPECT_EQ(contents.value(QStringLiteral("Dup")), QStringLiteral("other case"));
    EXPECT_FALSE(contents.contains(QStringLiteral("hidden")));
}

TEST(ReplyRulesTest, ValidatesRuleNamesInOrder)
{
    // The padded second name shows that names already in the group are trimmed for the duplicate
    // check as well.
    const QList<ReplyRuleItem> group{rule("r1", "Greet", 0), rule("r2", " sign#off ", 1)};
    struct Case {
        const char *name;
        std::optional<QString> editingId;
        std::optional<QString> error;
    };
    // The name is trimmed first, then checked for being empty, for "@", for inner whitespace and
    // finally for duplicates; the first failure decides the message. "a @b" breaks two rules and
    // reports the "@". Duplicates ignore letter case, but the rule being edited is skipped, so
    // "GREET" is accepted for r1 while "SIGN#OFF" still clashes with r2.
    const Case cases[] = {
        {"", std::nullopt, QStringLiteral("规则名称不能为空")},
        {" \u3000 ", std::nullopt, QStringLiteral("规则名称不能为空")},
        {"a @b", std::nullopt, QStringLiteral("规则名称不能包含 @")},
        {"a b", std::nullopt, QStringLiteral("规则名称不能包含空格")},
        {"a\u00a0b", std::nullopt, QStringLiteral("规则名称不能包含空格")},
        {"a\u3000b", std::nullopt, QStringLiteral("规则名称不能包含空格")},
        {" greet ", std::nullopt, QStringLiteral("规则名称不能重复")},
        {"SIGN#OFF", QStringLiteral("r1"), QStringLiteral("规则名称不能重复")},
        {"GREET", QStringLiteral("r1"), std::nullopt},
        {"tag#1", std::nullopt, std::nullopt},
        {" 总结 ", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(validateReplyRuleName(QString::fromUtf8(c.name), group, c.editingId), c.error) << c.name;
}

TEST(ReplyRulesTest, NewRuleIdsAreFreeWithinTheGroup)
{
    VirtualClock clock;
    // The clock is advanced only at the end, so the ids before that share one millisecond value
    // and collide on purpose.
    const QString millis = QString::number(clock.now().millisecondsSinceEpoch());
    QList<ReplyRuleItem> group;
    const QString first = nextReplyRuleId(QStringLiteral(" fixed "), group, clock);
    EXPECT_EQ(first, QStringLiteral("fixed_") + millis);
    // The helper takes a C string, so the generated id is assigned after the rule is appended.
    group.append(rule("", "a", 0));
    group.last().id = first;
    // The plain id is now taken, so a counter starting at 1 is added; with that one taken too, the
    // next call moves on to 2.
    const QString second = nextReplyRuleId(QStringLiteral("fixed"), group, clock);
    EXPECT_EQ(second, QStringLiteral("fixed_") + millis + QStringLiteral("_1"));
    group.append(rule("", "b", 1));
    group.last().id = second;
    EXPECT_EQ(nextReplyRuleId(QStringLiteral("fixed"), group, clock), QStringLiteral("fixed_") + millis + QStringLiteral("_2"));

    // A prefix that is blank after trimming becomes "rule", and no id in the group clashes with
    // it.
    EXPECT_EQ(nextReplyRuleId(QStringLiteral("  "), group, clock), QStringLiteral("rule_") + millis);
    clock.advance(std::chrono::milliseconds(1));
    // A new millisecond gives a free base id, so the counter disappears although the older ids are
    // still in the group.
    EXPECT_EQ(nextReplyRuleId(QStringLiteral("fixed"), group, clock),
              QStringLiteral("fixed_") + QString::number(clock.now().millisecondsSinceEpoch()));
}
