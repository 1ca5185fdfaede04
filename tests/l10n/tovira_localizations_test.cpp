/*
 * Checks that Chinese source texts, which serve as their own lookup keys, come out right in both
 * languages, and that the app's sources leave no Chinese text without English. The first half runs
 * tables of cases through lookup, placeholder filling and locale choice, then follows a live
 * context while the language setting changes. The second half reads the app's sources as plain
 * text at run time and picks out string literals with regular expressions. Each of the three
 * larger scanners is first tried on a small sample whose result is known, then run over the real
 * folders. A scan that matched nothing would pass unnoticed, so the larger scans also check that
 * they found something.
 */
#include "l10n/tovira_localizations.h"
#include "l10n/tovira_localizations_context.h"

#include "core/preference_store.h"
#include "services/settings/locale_settings_service.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gtest/gtest.h>

#include <algorithm>

namespace localization_tests {

// One lookup and its result. The key and the expected text are UTF-8 bytes, so they must be read
// with QString::fromUtf8. The name becomes part of the test's name, so it must be unique within
// the table and hold only letters, digits and underscores.
struct TextCase {
    const char *name;
    bool english;
    const char *key;
    // Values by placeholder name, without the braces. A null QVariant fills its placeholder with
    // nothing, while a name that is not given leaves the placeholder as written.
    ToviraTextArgs args;
    const char *expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TextCase. Without it a failed case is printed as raw bytes.
void PrintTo(const TextCase &value, std::ostream *out)
{
    *out << value.name;
}

class LocalizedText : public ::testing::TestWithParam<TextCase> {};

// The order matters and two cases pin it. "最近申请 {status}" is found in the table with its
// placeholder still in it and gives "Latest request: 处理中". Filled first, it would be "最近申请 处理中",
// which a pattern turns into "Latest request 处理中", without the colon.
TEST_P(LocalizedText, TranslatesThenFillsPlaceholders)
{
    const TextCase &row = GetParam();
    const ToviraLocalizations l10n = row.english ? ToviraLocalizations::english() : ToviraLocalizations::chinese();
    EXPECT_EQ(l10n.text(QString::fromUtf8(row.key), row.args), QString::fromUtf8(row.expected));
}

const QString kPreview = QStringLiteral("hello");

// The filling goes over the key once, from left to right. In "{a}{{b}}" there is no value for a,
// so "{a}" stays; the next brace is plain text, "{b}" becomes "B", and the result is "{a}{B}". A
// value put in is not searched again: rule gives "{x}" and stays so, although x has a value too.
// Patterns must reach the true end of the text, so "12 分钟前" followed by a line break is not
// translated.
INSTANTIATE_TEST_SUITE_P(Cases, LocalizedText, ::testing::Values(
    TextCase{"chinese_keeps_key_and_fills", false, "正在编辑：{preview}", {{QStringLiteral("preview"), kPreview}}, "正在编辑：hello"},
    TextCase{"english_table_then_fill", true, "正在编辑：{preview}", {{QStringLiteral("preview"), kPreview}}, "Editing: hello"},
    TextCase{"english_plain_entry", true, "显示窗口", {}, "Show window"},
    TextCase{"english_line_break_entry", true, "暂无消息\n等待电脑端推送…", {}, "No messages yet\nWaiting for your computer..."},
    TextCase{"no_entry_no_pattern_stays_chinese", true, "完全没有的文字", {}, "完全没有的文字"},
    TextCase{"ascii_digits_minutes", true, "12 分钟前", {}, "12 minutes ago"},
    TextCase{"full_width_digits_stay_chinese", true, "１２ 分钟前", {}, "１２ 分钟前"},
    TextCase{"credits_per_use_before_credits", true, "1.5 积分/次", {}, "1.5 credits/use"},
    TextCase{"credits", true, "30 积分", {}, "30 credits"},
    TextCase{"users_of_a_skill", true, "8 人使用", {}, "8 users"},
    TextCase{"label_and_days", true, "试用 · 7 天", {}, "试用 · 7 days"},
    TextCase{"loading_with_name_in_key", true, "加载 a.txt…", {}, "Loading a.txt..."},
    TextCase{"this_device", true, "我的电脑（当前设备）", {}, "我的电脑 (this device)"},
    TextCase{"pattern_capture_untranslated", true, "最近申请 处理中", {}, "Latest request 处理中"},
    TextCase{"table_entry_with_status_argument", true, "最近申请 {status}", {{QStringLiteral("status"), QStringLiteral("处理中")}}, "Latest request: 处理中"},
    TextCase{"cloud_unavailable_alone_is_table", true, "云端暂不可用，正在使用本机保存", {}, "Cloud data is temporarily unavailable. Using the local copy."},
    TextCase{"cloud_unavailable_with_tail_is_pattern", true, "云端暂不可用，正在使用本机保存（3 条）", {}, "Cloud data is unavailable. Using the local copy（3 条）"},
    TextCase{"anchored_at_the_end_not_before_a_line_break", true, "12 分钟前\n", {}, "12 分钟前\n"},
    TextCase{"null_argument_removes_placeholder", true, "正在编辑：{preview}", {{QStringLiteral("preview"), QVariant()}}, "Editing: "},
    TextCase{"number_argument_uses_text_form", true, "已完成 {count} 个步骤", {{QStringLiteral("count"), 3}}, "3 steps completed"},
    TextCase{"inserted_value_never_scanned_again", false, "编辑 {rule}", {{QStringLiteral("rule"), QStringLiteral("{x}")}, {QStringLiteral("x"), QStringLiteral("boom")}}, "编辑 {x}"},
    TextCase{"unknown_placeholder_kept_next_one_filled", false, "{a}{{b}}", {{QStringLiteral("b"), QStringLiteral("B")}}, "{a}{B}"},
    TextCase{"unclosed_brace_kept", false, "x {count", {{QStringLiteral("count"), 1}}, "x {count"},
    TextCase{"bilingual_chinese_half", false, "技能详情 / Skill details", {}, "技能详情"},
    TextCase{"bilingual_table_entry", true, "完成 / Done", {}, "Done"},
    TextCase{"bilingual_english_half", true, "联网 api.example.com / Network api.example.com", {}, "Network api.example.com"},
    TextCase{"slash_inside_chinese_is_not_bilingual", false, "Claude 订阅（Pro / Max 套餐）", {}, "Claude 订阅（Pro / Max 套餐）"}),
    [](const ::testing::TestParamInfo<TextCase> &info) { return std::string(info.param.name); });

// Goes over the whole table, so a new entry is checked without adding a case here. The checks are
// expectations rather than assertions, so one run names all the bad entries.
TEST(ToviraLocalizations, TableHoldsEveryEntryOnce)
{
    const QHash<QString, QString> &table = ToviraLocalizations::englishTable();
    // At least the entries the first screens were written with; each screen
    // adds its own.
    EXPECT_GE(table.size(), 563);
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        EXPECT_FALSE(it.value().isEmpty()) << it.key().toStdString();
        // A key that ends in the single ellipsis character must have an English text ending in
        // three full stops, as in "加载 a.txt…" and "Loading a.txt...".
        if (it.key().endsWith(u'…')) {
            EXPECT_TRUE(it.value().endsWith(QStringLiteral("..."))) << it.key().toStdString();
        }
        // Placeholders survive the translation, so the fill step finds them.
        static const QRegularExpression placeholder(QStringLiteral("\\{[A-Za-z]+\\}"));
        // Lists and not sets: a placeholder used twice in the key has to appear twice in the
        // English text as well.
        QStringList keyNames;
        for (const auto &match : placeholder.globalMatch(it.key()))
            keyNames.append(match.captured());
        QStringList textNames;
        for (const auto &match : placeholder.globalMatch(it.value()))
            textNames.append(match.captured());
        // Sorted because English may need another word order. "{a} {b}" and "{b} {a}" pass, while
        // a missing, added or misspelt name fails.
        keyNames.sort();
        textNames.sort();
        EXPECT_EQ(keyNames, textNames) << it.key().toStdString();
        // An English text that still holds Chinese shows Chinese in English.
        EXPECT_FALSE(it.value().contains(QRegularExpression(QStringLiteral("[\\x{3400}-\\x{9FFF}]")))) << it.key().toStdString();
    }
}

// Two separate questions about one locale: whether its texts are English, and whether the program
// has texts for it at all. French answers no to both.
struct LocaleCase {
    const char *name;
    QLocale locale;
    bool english;
    bool supported;
};

class LocaleOfLocalizations : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleOfLocalizations, EnglishOnlyForTheEnglishLanguage)
{
    EXPECT_EQ(ToviraLocalizations(GetParam().locale).isEnglish(), GetParam().english);
    EXPECT_EQ(ToviraLocalizations::isSupported(GetParam().locale), GetParam().supported);
}

// The language decides and the territory does not: en_GB and en_US behave alike, and so do zh_CN
// and zh_TW.
INSTANTIATE_TEST_SUITE_P(Cases, LocaleOfLocalizations, ::testing::Values(
    LocaleCase{"british", QLocale(QStringLiteral("en_GB")), true, true},
    LocaleCase{"american", QLocale(QStringLiteral("en_US")), true, true},
    LocaleCase{"chinese", QLocale(QStringLiteral("zh_CN")), false, true},
    LocaleCase{"taiwan", QLocale(QStringLiteral("zh_TW")), false, true},
    LocaleCase{"french", QLocale(QStringLiteral("fr_FR")), false, false}),
    [](const ::testing::TestParamInfo<LocaleCase> &info) { return std::string(info.param.name); });

TEST(ToviraLocalizations, DefaultIsSimplifiedChinese)
{
    const ToviraLocalizations l10n;
    EXPECT_FALSE(l10n.isEnglish());
    EXPECT_EQ(l10n.locale().language(), QLocale::Chinese);
    EXPECT_EQ(l10n.locale().territory(), QLocale::China);
    // In Chinese the key is its own text, so a lookup gives it back unchanged.
    EXPECT_EQ(l10n.text(QStringLiteral("退出")), QStringLiteral("退出"));
}

// A language setting together with the system's locale. The system's name counts only in system
// mode; the first two cases set it against the chosen mode to show that the mode wins.
struct ModeCase {
    const char *name;
    ToviraLocaleMode mode;
    const char *system;
    bool english;
};

class LocaleModeResolution : public ::testing::TestWithParam<ModeCase> {};

TEST_P(LocaleModeResolution, SystemModeIsChineseOnlyForAChineseSystem)
{
    const ModeCase &row = GetParam();
    // The system's locale is passed in, so the result does not depend on the machine that runs the
    // test.
    EXPECT_EQ(ToviraLocalizationsContext::resolve(row.mode, QLocale(QString::fromLatin1(row.system))).isEnglish(), row.english);
}

// Here French gives English, although a ToviraLocalizations made directly from fr_FR is not
// English. Turning a system that is not Chinese into English is the work of resolve, and code that
// skips it gets the other answer.
INSTANTIATE_TEST_SUITE_P(Cases, LocaleModeResolution, ::testing::Values(
    ModeCase{"english_mode_on_chinese_system", ToviraLocaleMode::en, "zh_CN", true},
    ModeCase{"chinese_mode_on_english_system", ToviraLocaleMode::zhCn, "en_US", false},
    ModeCase{"system_chinese", ToviraLocaleMode::system, "zh_TW", false},
    ModeCase{"system_french_is_english", ToviraLocaleMode::system, "fr_FR", true},
    ModeCase{"system_c_locale_is_english", ToviraLocaleMode::system, "C", true}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

TEST(ToviraLocalizationsContext, FollowsTheLanguageSettingAndSignalsOnlyRealChanges)
{
    // Each object is built on the one before it, so this order has to stay; they are destroyed in
    // reverse.
    MemoryPreferenceStore preferences;
    LocaleSettingsService settings(preferences);
    ToviraLocalizationsContext context(settings, QLocale(QStringLiteral("zh_CN")));
    int changes = 0;
    QObject::connect(&context, &ToviraLocalizationsContext::localeChanged, [&] { ++changes; });

    // No mode has been set yet, so the result rests on the default setting together with the
    // Chinese system locale given above.
    EXPECT_EQ(context.tr(QStringLiteral("退出")), QStringLiteral("退出"));
    // The new language must be in force when setMode returns: the checks below run without an
    // event loop in between.
    settings.setMode(ToviraLocaleMode::en);
    EXPECT_EQ(context.tr(QStringLiteral("退出")), QStringLiteral("Quit"));
    EXPECT_EQ(changes, 1);
    // The system here is Chinese: back to the texts as keys.
    settings.setMode(ToviraLocaleMode::system);
    EXPECT_EQ(context.tr(QStringLiteral("退出")), QStringLiteral("退出"));
    // Going from system to zhCn changes the setting but not the language, which is Chinese both
    // times. The count therefore stays at 2: one signal for the change to English and one for the
    // change back.
    settings.setMode(ToviraLocaleMode::zhCn);
    EXPECT_EQ(changes, 2);
}

// The literal keys the sources pass whole to a lookup: tr(...) or
// .text(...) with one string literal as the whole first argument.
QSet<QString> lookupKeysIn(const QString &source)
{
    // Group 1 holds a literal inside QStringLiteral or QString::fromUtf8, group 2 one written as
    // u"..."_s. The comma or parenthesis required at the end makes the literal the whole argument:
    // in tr(QStringLiteral("最近同步 ") + when) a plus follows, so the call is passed over.
    static const QRegularExpression call(QStringLiteral(
        R"re(\b(?:tr|text)\(\s*(?:(?:QStringLiteral|QString::fromUtf8)\(\s*"((?:[^"\\]|\\.)*)"\s*\)|u"((?:[^"\\]|\\.)*)"_s)\s*[,)])re"));
    QSet<QString> keys;
    for (const QRegularExpressionMatch &match : call.globalMatch(source)) {
        QString key = match.hasCaptured(1) ? match.captured(1) : match.captured(2);
        // The source spells a line break as a backslash and an n, while the table's key holds a
        // real line break. Without this step a key such as "暂无消息\n等待电脑端推送…" would be reported as
        // having no English.
        key.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
        key.replace(QStringLiteral("\\\""), QStringLiteral("\""));
        key.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        keys.insert(key);
    }
    return keys;
}

// A lookup that finds neither an entry nor a pattern returns its key, so an unchanged text counts
// as missing. A key that only a pattern translates counts as having English.
bool hasEnglish(const QString &key)
{
    return ToviraLocalizations::english().text(key) != key;
}

TEST(ToviraLocalizationsCoverage, FindsLookupCallsAndTheirMissingKeys)
{
    // Three calls: a plain one, one with arguments after the key, and one whose literal is joined
    // to a value. The third must not appear in the result, since its literal is not the whole key.
    const QSet<QString> keys = lookupKeysIn(QString::fromUtf8(
        "m_l10n.tr(QStringLiteral(\"退出\"));\n"
        "label->setText(l10n.text(u\"没有这个键\"_s, {{u\"a\"_s, 1}}));\n"
        "tr(QStringLiteral(\"最近同步 \") + when);\n"));
    EXPECT_EQ(keys, (QSet<QString>{QStringLiteral("退出"), QStringLiteral("没有这个键")}));
    EXPECT_TRUE(hasEnglish(QStringLiteral("退出")));
    EXPECT_FALSE(hasEnglish(QStringLiteral("没有这个键")));
}

TEST(ToviraLocalizationsCoverage, EveryTextTheSourcesLookUpHasEnglish)
{
    QSet<QString> used;
    // The path is built into the test when it is compiled, but the files are read when it runs, so
    // the source tree has to be there at that time.
    QDirIterator files(QStringLiteral(TOVIRA_TEST_SOURCE_DIR "/../app"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        // Stops at a file that cannot be read, because going on would leave its texts unchecked.
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        for (const QString &key : lookupKeysIn(QString::fromUtf8(file.readAll()))) {
            used.insert(key);
            EXPECT_TRUE(hasEnglish(key)) << "no English text for \"" << key.toStdString() << "\" used in "
                                         << file.fileName().toStdString();
        }
    }
    // The shared elements look texts up, so a scan that finds nothing is
    // broken rather than clean.
    EXPECT_TRUE(used.contains(QStringLiteral("草稿")));
}

// The Chinese texts written in a source, with literals next to each other
// joined as the compiler joins them; comment lines are left out.
QStringList chineseLiteralsIn(const QString &source)
{
    // Takes out lines that hold nothing but a comment. A comment after code on the same line
    // stays, and a Chinese text in quotes there is read as a literal.
    static const QRegularExpression commentLine(QStringLiteral(R"re(^\s*//.*$)re"),
                                                QRegularExpression::MultilineOption);
    // A quote mark written as a character, '"' or '\"', would otherwise be taken for the start of
    // a string, and the quotes after it would be paired wrongly.
    static const QRegularExpression quoteCharacter(QStringLiteral(R"re('\\?"')re"));
    // One or more literals with only white space between them. Comment lines are removed before
    // this is applied, so literals with such a line between them still count as one text.
    static const QRegularExpression run(QStringLiteral(R"re("(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*)re"));
    static const QRegularExpression piece(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
    // Chinese characters only. A literal with nothing but Chinese punctuation, such as "：", does
    // not count as a Chinese text.
    static const QRegularExpression han(QStringLiteral("[\\x{3400}-\\x{9FFF}]"));
    QString code = source;
    code.remove(commentLine);
    code.remove(quoteCharacter);
    QStringList texts;
    for (const QRegularExpressionMatch &match : run.globalMatch(code)) {
        QString text;
        // The run still has the quotes and the white space between its literals, so it is taken
        // apart again and only the contents are joined: "第一段" and "第二段" on two lines become
        // "第一段第二段".
        for (const QRegularExpressionMatch &part : piece.globalMatch(match.captured()))
            text += part.captured(1);
        text.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
        text.replace(QStringLiteral("\\\""), QStringLiteral("\""));
        text.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        if (text.contains(han))
            texts << text;
    }
    return texts;
}

// Whether a text written in a source reaches an English user in English:
// by its table entry, as one of the texts written in both languages, or as
// the fixed part of a text that a pattern translates once a number or a
// name is put before or after it.
bool showsEnglish(const QString &text)
{
    static const QRegularExpression han(QStringLiteral("[\\x{3400}-\\x{9FFF}]"));
    const ToviraLocalizations english = ToviraLocalizations::english();
    // The digit stands in for the value that the program adds. " 分钟前" alone matches nothing, but
    // "1 分钟前" becomes "1 minutes ago", which holds no Chinese, so the text passes. A text that is
    // translated only in part still holds Chinese and does not pass.
    for (const QString &shown : {english.text(text), english.text(QStringLiteral("1") + text),
                                 english.text(text + QStringLiteral("1"))}) {
        if (!shown.contains(han))
            return true;
    }
    return false;
}

TEST(ToviraLocalizationsCoverage, FindsChineseLiteralsAndTellsWhichStayChinese)
{
    // The sample has a comment line, a literal in two pieces, a quote character ahead of a string
    // and a text without Chinese. If the quote character were not removed, the strings after it
    // would be read from the wrong quote.
    const QStringList texts = chineseLiteralsIn(QString::fromUtf8(
        "// 注释里的文字\n"
        "label->setText(QStringLiteral(\"退出\"));\n"
        "const QString a = QStringLiteral(\"第一段\"\n    \"第二段\");\n"
        "if (c == '\"') x = QStringLiteral(\"plain\");\n"
        "QString b = QString::number(n) + QStringLiteral(\" 分钟前\");\n"));
    EXPECT_EQ(texts, (QStringList{QStringLiteral("退出"), QStringLiteral("第一段第二段"), QStringLiteral(" 分钟前")}));
    EXPECT_TRUE(showsEnglish(QStringLiteral("退出")));
    EXPECT_TRUE(showsEnglish(QStringLiteral(" 分钟前")));
    EXPECT_TRUE(showsEnglish(QStringLiteral("技能详情 / Skill details")));
    EXPECT_FALSE(showsEnglish(QStringLiteral("第一段第二段")));
}

// A Chinese text written next to a "+": a fixed part joined to a value (or
// to another text) outside the localization, so that one language's prefix
// stays whatever the other part is. Comment lines are left out.
QStringList builtChineseTextsIn(const QString &source)
{
    static const QRegularExpression commentLine(QStringLiteral(R"re(^\s*//.*$)re"),
                                                QRegularExpression::MultilineOption);
    // "+" (or "+="), perhaps calls' names and parentheses, then a literal
    // holding Chinese; or a literal holding Chinese, its closing
    // parentheses, then "+".
    static const QRegularExpression joinedAfter(QStringLiteral(
        R"re(\+=?\s*(?:[A-Za-z_][\w:.>-]*\s*\(\s*)*u?"(?:[^"\\\n]|\\.)*[\x{3400}-\x{9FFF}](?:[^"\\\n]|\\.)*")re"));
    // The check after the plus keeps "++" from counting as a join. Several closing parentheses may
    // come before the plus, so text(QStringLiteral("目标版本 ")) + version is found although the
    // literal went through a lookup first.
    static const QRegularExpression joinedBefore(QStringLiteral(
        R"re("(?:[^"\\\n]|\\.)*[\x{3400}-\x{9FFF}](?:[^"\\\n]|\\.)*"\s*(?:_s)?\s*\)*\s*\+(?!\+))re"));
    QString code = source;
    code.remove(commentLine);
    QStringList found;
    // One pattern goes over the whole source before the other starts, so the results are grouped
    // by pattern and not in source order. A literal with a plus on both sides is listed twice.
    for (const QRegularExpression *pattern : {&joinedAfter, &joinedBefore}) {
        // Simplified so that a join written over several lines is reported on one.
        for (const QRegularExpressionMatch &match : pattern->globalMatch(code))
            found << match.captured().simplified();
    }
    return found;
}

TEST(ToviraLocalizationsCoverage, FindsChineseTextsJoinedToAValue)
{
    const QStringList built = builtChineseTextsIn(QString::fromUtf8(
        "// \"注释\" + x\n"
        "status = QStringLiteral(\"保存失败：\") + error;\n"
        "title = name + QStringLiteral(\"（当前设备）\");\n"
        "line = text(QStringLiteral(\"目标版本 \")) + version;\n"
        "ok = tr(QStringLiteral(\"保存失败：{error}\"), {{QStringLiteral(\"error\"), error}});\n"
        "joined = first + QStringLiteral(\" · \") + second;\n"
        "++count; label = QStringLiteral(\"已保存\");\n"));
    // The title's text comes first although it is second in the sample, because texts after a plus
    // are gathered first. Its match ends at the closing quote, hence the missing parenthesis. The
    // " · " has no Chinese character and the placeholder call has no plus, so neither is listed.
    EXPECT_EQ(built, (QStringList{QStringLiteral("+ QStringLiteral(\"（当前设备）\""),
                                  QStringLiteral("\"保存失败：\") +"), QStringLiteral("\"目标版本 \")) +")}));
}

// The sources whose Chinese texts the user reads: the views, the start
// canvas's prompts that go into the composer as they are, and the settings
// pages' states, whose texts their pages look up.
QList<std::pair<QString, QString>> userTextSources()
{
    const QString root = QStringLiteral(TOVIRA_TEST_SOURCE_DIR "/../app/");
    // Pairs of a file's path and its content; the path is kept for the failure messages.
    QList<std::pair<QString, QString>> sources;
    for (const QString &folder : {QStringLiteral("screens"), QStringLiteral("widgets"), QStringLiteral("dialogs"),
                                  QStringLiteral("providers/centre"), QStringLiteral("providers/settings")}) {
        QDirIterator files(root + folder, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            // An expectation, because GoogleTest's ASSERT macros work only in functions that
            // return void. A file that does not open still fails the calling test.
            EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
            sources.append({file.fileName(), QString::fromUtf8(file.readAll())});
        }
    }
    return sources;
}

// Every Chinese text that the user reads reaches an English user in English,
// and none is joined to a value outside the localization (it goes in whole,
// with the value as a placeholder's argument).
TEST(ToviraLocalizationsCoverage, NoChineseTextOfTheViewsStaysChineseInEnglish)
{
    const QList<std::pair<QString, QString>> sources = userTextSources();
    for (const auto &[path, source] : sources) {
        for (const QString &text : chineseLiteralsIn(source))
            EXPECT_TRUE(showsEnglish(text)) << "\"" << text.toStdString() << "\" stays Chinese in English, in "
                                            << path.toStdString();
        for (const QString &joined : builtChineseTextsIn(source))
            ADD_FAILURE() << joined.toStdString() << " joins a Chinese text to a value, in " << path.toStdString();
    }
    // A folder that is renamed or missing gives no files and no failure in the loop above. This
    // lower bound catches a scan that has lost most of its sources.
    EXPECT_GT(sources.size(), 50);
}

// QLatin1String reads its bytes as Latin-1: made of a Chinese text's UTF-8
// bytes it equals no text the program holds, so a comparison with it never
// matches.
TEST(ToviraLocalizationsCoverage, NoLatin1TextHoldsNonAsciiBytes)
{
    static const QRegularExpression latin1(QStringLiteral(R"re(QLatin1String\(\s*"((?:[^"\\]|\\.)*)")re"));
    QDirIterator files(QStringLiteral(TOVIRA_TEST_SOURCE_DIR "/../app"), {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        for (const QRegularExpressionMatch &match : latin1.globalMatch(QString::fromUtf8(file.readAll()))) {
            const QString text = match.captured(1);
            // Below 0x80 Latin-1 and UTF-8 use the same single byte, so such texts compare
            // correctly. A character like "退" is three bytes in UTF-8 and would be read as three
            // unrelated Latin-1 characters.
            EXPECT_TRUE(std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; }))
                << text.toStdString() << " in " << file.fileName().toStdString();
        }
    }
}

} // namespace localization_tests
