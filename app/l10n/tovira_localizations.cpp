/*
 * Finds the English for a Chinese text and fills in its named values. text() tries the whole key
 * in the table, then the patterns, then the table's lead-ins, then the English half of a
 * two-language text, and otherwise keeps the key. Placeholders are filled last, so the lookup sees
 * them unfilled. After a lead-in, the failure's own text is translated by calling text() again on
 * the shorter rest. Table, patterns and lead-ins are function statics, built at first use and
 * shared by all instances.
 */
#include "l10n/tovira_localizations.h"

#include "core/json.h"

#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <vector>

Q_LOGGING_CATEGORY(lcToviraLocalizations, "tovira.l10n")

namespace {

// QLocale already maps deprecated language codes ("iw", "in", "ji") to their
// current ones, so the language enum is the mapped code.
bool localeSpeaksEnglish(const QLocale &locale)
{
    return locale.language() == QLocale::English;
}

// A missing or unreadable resource yields an empty table rather than an error, and the lookup then
// falls through to the patterns and the two-language texts.
QHash<QString, QString> loadEnglishTableFromResource()
{
    QHash<QString, QString> table;
    QFile file(QStringLiteral(":/l10n/english.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcToviraLocalizations) << "English table missing from the resources; texts stay Chinese";
        return table;
    }
    QString error;
    const std::optional<Json> document = json::parse(file.readAll(), &error);
    if (!document || !document->is_object()) {
        qCWarning(lcToviraLocalizations).noquote() << "English table unreadable; texts stay Chinese:" << error;
        return table;
    }
    table.reserve(int(document->size()));
    for (auto it = document->begin(); it != document->end(); ++it) {
        // A damaged entry is left out; its key then stays Chinese.
        if (const std::optional<QString> english = json::asString(it.value()))
            table.insert(QString::fromStdString(it.key()), *english);
    }
    return table;
}

// One shape of text with a variable part, and the function that builds its English from the
// captures.
struct ToviraEnglishPattern {
    QRegularExpression expression;
    std::function<QString(const QRegularExpressionMatch &)> english;
};

// The captured part goes in unchanged, and the suffix brings its own leading space: "3 次" with "
// runs" gives "3 runs".
ToviraEnglishPattern englishSuffixPattern(const char *pattern, const char *suffix)
{
    const QString tail = QString::fromUtf8(suffix);
    return {QRegularExpression(QString::fromUtf8(pattern)),
            [tail](const QRegularExpressionMatch &match) -> QString { return match.captured(1) + tail; }};
}

// The mirror case, with the space at the end of the prefix: "最低 50" gives "Minimum 50". The
// captured part is not translated.
ToviraEnglishPattern englishPrefixPattern(const char *pattern, const char *prefix)
{
    const QString head = QString::fromUtf8(prefix);
    return {QRegularExpression(QString::fromUtf8(pattern)),
            [head](const QRegularExpressionMatch &match) -> QString { return head + match.captured(1); }};
}

// A failure's lead-in and what went wrong after it: the rest in English too
// where the table has it (a failure the program put in its own words).
ToviraEnglishPattern englishLeadInPattern(const char *pattern, const char *prefix)
{
    // Unlike the plain prefix, what follows is looked up as a text of its own. That lookup runs at
    // match time, when the pattern list is already built, so the list's initialisation never
    // re-enters itself.
    const QString head = QString::fromUtf8(prefix);
    return {QRegularExpression(QString::fromUtf8(pattern)), [head](const QRegularExpressionMatch &match) -> QString {
                return head + ToviraLocalizations::english().text(match.captured(1));
            }};
}

// In the order they are tried; (\d+) is written [0-9]+ since \d would also
// take full-width and other non-ASCII digits.
const std::vector<ToviraEnglishPattern> &dynamicEnglishPatterns()
{
    // The first match wins, so a new pattern that overlaps an earlier one must stand ahead of it
    // to take effect.
    static const std::vector<ToviraEnglishPattern> patterns = [] {
        std::vector<ToviraEnglishPattern> list;
        list.push_back(englishSuffixPattern("(.+) 积分/次", " credits/use"));
        list.push_back(englishSuffixPattern("(.+) 积分", " credits"));
        list.push_back(englishSuffixPattern("([0-9]+) 人使用", " users"));
        list.push_back(englishSuffixPattern("([0-9]+) 人", " users"));
        list.push_back(englishSuffixPattern("([0-9]+) 次", " runs"));
        list.push_back(englishSuffixPattern("([0-9]+) 个附件", " attachments"));
        list.push_back(englishSuffixPattern("([0-9]+) 个文件操作", " file operations"));
        list.push_back(englishSuffixPattern("([0-9]+) 分钟前", " minutes ago"));
        list.push_back(englishSuffixPattern("([0-9]+) 小时前", " hours ago"));
        list.push_back(englishPrefixPattern("最近同步 (.+)", "Last synced "));
        list.push_back(englishSuffixPattern("已获取 ([0-9]+) 个模型", " models fetched"));
        list.push_back(englishSuffixPattern("(.+)（当前设备）", " (this device)"));
        list.push_back({QRegularExpression(QStringLiteral("(.+) · ([0-9]+) 天")),
                        [](const QRegularExpressionMatch &match) -> QString {
                            return match.captured(1) + QStringLiteral(" · ") + match.captured(2) + QStringLiteral(" days");
                        }});
        list.push_back({QRegularExpression(QString::fromUtf8("加载 (.+)…")),
                        [](const QRegularExpressionMatch &match) -> QString {
                            return QStringLiteral("Loading ") + match.captured(1) + QStringLiteral("...");
                        }});
        list.push_back(englishPrefixPattern("已转发到 (.+)", "Forwarded to "));
        list.push_back(englishPrefixPattern("收款信息 · (.+)", "Payout details · "));
        list.push_back(englishPrefixPattern("最低 (.+)", "Minimum "));
        list.push_back(englishPrefixPattern("最近申请 (.+)", "Latest request "));
        list.push_back(englishSuffixPattern("(.+) 已存在", " already exists"));
        // A failure's own text follows these lead-ins, in English where the
        // table has it, else as it came.
        list.push_back(englishLeadInPattern("消息已送达服务端，但执行失败: ([\\s\\S]+)",
                                            "The message reached the server, but running it failed: "));
        // [\s\S]+ also takes line breaks, which "." would not, so a failure of several lines still
        // matches.
        list.push_back(englishLeadInPattern("文件上传失败: ([\\s\\S]+)", "File upload failed: "));
        list.push_back(englishLeadInPattern("登录失败：([\\s\\S]+)", "Sign-in failed: "));
        list.push_back(englishLeadInPattern("连接失败：([\\s\\S]+)", "Connection failed: "));
        // (.*) lets the notice stand alone or carry a tail, which is appended untranslated.
        list.push_back(englishPrefixPattern("正在使用最近一次缓存(.*)", "Using the most recent cache"));
        list.push_back(englishPrefixPattern("云端暂不可用，正在使用本机保存(.*)", "Cloud data is unavailable. Using the local copy"));
        // The anchors wrap the pattern in a non-capturing group, so captured(1) and captured(2)
        // keep their numbers as written above.
        for (ToviraEnglishPattern &pattern : list) {
            // Whole keys only: "$" alone would also match before a final
            // line break.
            pattern.expression.setPattern(QRegularExpression::anchoredPattern(pattern.expression.pattern()));
            // Compiles the pattern here, once, rather than in the course of matching.
            pattern.expression.optimize();
        }
        return list;
    }();
    return patterns;
}

QString placeholderArgumentText(const QVariant &value)
{
    if (value.isNull() || !value.isValid())
        return {};
    return value.toString();
}

} // namespace

ToviraLocalizations::ToviraLocalizations()
    : ToviraLocalizations(QLocale(QLocale::Chinese, QLocale::China))
{
}

ToviraLocalizations::ToviraLocalizations(const QLocale &locale)
    : m_locale(locale)
    , m_english(localeSpeaksEnglish(locale))
{
}

ToviraLocalizations ToviraLocalizations::english()
{
    return ToviraLocalizations(QLocale(QLocale::English));
}

ToviraLocalizations ToviraLocalizations::chinese()
{
    return ToviraLocalizations();
}

bool ToviraLocalizations::isSupported(const QLocale &locale)
{
    return locale.language() == QLocale::Chinese || locale.language() == QLocale::English;
}

const QHash<QString, QString> &ToviraLocalizations::englishTable()
{
    // Loaded once per process, at the first lookup; an empty result after a failure is kept and
    // not tried again.
    static const QHash<QString, QString> table = loadEnglishTableFromResource();
    return table;
}

// The table's lead-ins: entries that end with a colon and stand before a
// failure's own text ("创建会话失败：" and what went wrong), longest first.
const std::vector<std::pair<QString, QString>> &englishLeadIns()
{
    static const std::vector<std::pair<QString, QString>> leadIns = [] {
        std::vector<std::pair<QString, QString>> found;
        const QHash<QString, QString> &table = ToviraLocalizations::englishTable();
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            // The size test keeps a key that is only the full-width colon from counting as a
            // lead-in.
            if (it.key().size() > 1 && (it.key().endsWith(u'：') || it.key().endsWith(QLatin1String(": "))))
                found.emplace_back(it.key(), it.value());
        }
        // With both "失败：" and "失败：原因：" in the table, the longer one must be tried first or it
        // would never be reached. The order among equal lengths does not matter, since a text can
        // start with only one of them.
        std::sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
        return found;
    }();
    return leadIns;
}

// Gives nothing when neither a pattern nor a lead-in fits, so that text() can go on to the
// two-language form.
std::optional<QString> ToviraLocalizations::dynamicEnglish(const QString &key)
{
    for (const ToviraEnglishPattern &pattern : dynamicEnglishPatterns()) {
        const QRegularExpressionMatch match = pattern.expression.match(key);
        if (match.hasMatch())
            return pattern.english(match);
    }
    // A lead-in of the table and a failure's text after it: the lead-in in
    // English, the rest in English where the table has it.
    for (const auto &[leadIn, english] : englishLeadIns()) {
        // The key must go on after the lead-in; a lead-in by itself is a table entry, which text()
        // has found already. Each lead-in has at least two characters, so the rest is shorter than
        // the key and the recursion ends.
        if (key.size() > leadIn.size() && key.startsWith(leadIn))
            return english + ToviraLocalizations::english().text(key.mid(leadIn.size()));
    }
    return std::nullopt;
}

std::optional<std::pair<QString, QString>> splitBilingualText(const QString &text)
{
    static const QRegularExpression han(QStringLiteral("[\\x{3400}-\\x{9FFF}]"));
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
    // The last separator splits, so the Chinese half may hold one itself. In "技能详情 / Skill
    // details" it stands at 4: the left half is the first four characters, and the right half
    // starts at 7, past the separator's three.
    const qsizetype bar = text.lastIndexOf(QStringLiteral(" / "));
    if (bar <= 0)
        return std::nullopt;
    QString chinese = text.left(bar);
    QString english = text.mid(bar + 3);
    // Leaves ordinary texts with a slash whole: "输入 / 输出" has Chinese on the right, and "数量 / 2"
    // has no Latin letter there.
    if (!chinese.contains(han) || english.contains(han) || !english.contains(latin))
        return std::nullopt;
    return std::pair{std::move(chinese), std::move(english)};
}

QString ToviraLocalizations::text(const QString &key, const ToviraTextArgs &args) const
{
    QString text = key;
    // A text written in both languages ("技能详情 / Skill details") shows
    // the half of the current language.
    const std::optional<std::pair<QString, QString>> bilingual = splitBilingualText(key);
    if (m_english) {
        const QHash<QString, QString> &table = englishTable();
        // An exact entry comes before the patterns, so a text whose English does not follow its
        // pattern can have its own entry in the table.
        if (const auto found = table.constFind(key); found != table.constEnd())
            text = found.value();
        else if (std::optional<QString> english = dynamicEnglish(key))
            text = std::move(*english);
        else if (bilingual)
            text = bilingual->second;
    } else if (bilingual) {
        // Every locale other than English takes the Chinese half.
        text = bilingual->first;
    }
    // The nested lookups pass no arguments, so placeholders in a translated rest survive until
    // this outer call fills them.
    return args.isEmpty() ? text : fillToviraPlaceholders(text, args);
}

QString fillToviraPlaceholders(const QString &text, const ToviraTextArgs &args)
{
    QString out;
    out.reserve(text.size());
    qsizetype position = 0;
    while (position < text.size()) {
        const qsizetype open = text.indexOf(u'{', position);
        if (open < 0)
            break;
        const qsizetype close = text.indexOf(u'}', open + 1);
        if (close < 0)
            break;
        const QStringView name = QStringView(text).mid(open + 1, close - open - 1);
        // When a name is given twice the first entry counts; one entry may fill several
        // placeholders.
        const auto argument = std::find_if(args.cbegin(), args.cend(), [&](const auto &pair) { return pair.first == name; });
        if (argument == args.cend()) {
            // Not ours: keep the "{" and look for a placeholder right after
            // it, so "{{name}" still fills "{name}".
            out += QStringView(text).mid(position, open + 1 - position);
            // With name "A", "{{name}" is read first as "{name", which is unknown: one "{" is
            // copied and the position becomes 1. The next round reads "name", and the result is
            // "{A".
            position = open + 1;
            continue;
        }
        out += QStringView(text).mid(position, open - position);
        out += placeholderArgumentText(argument->second);
        position = close + 1;
    }
    // Also copies, as written, the remainder from a "{" that is never closed.
    out += QStringView(text).mid(position);
    return out;
}
