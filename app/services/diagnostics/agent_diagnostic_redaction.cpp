#include "services/diagnostics/agent_diagnostic_redaction.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <cmath>
#include <initializer_list>

namespace {

// The patterns were written for ECMAScript, whose \s also covers the
// no-break and other Unicode spaces; PCRE's \s without Unicode properties
// is ASCII only, so "Bearer\u00a0<token>" would slip through. Every pattern
// below writes \s and gets this class in its place.
const QString kEcmaSpace = QStringLiteral(
    "\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}");

QRegularExpression pattern(QString text, bool caseInsensitive)
{
    text.replace(QStringLiteral("\\s"), kEcmaSpace);
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (caseInsensitive)
        options |= QRegularExpression::CaseInsensitiveOption;
    QRegularExpression expression(text, options);
    expression.optimize();
    return expression;
}

struct Replacement {
    QRegularExpression expression;
    QString replacement;
};

// Steps 3 to 10 of the cleaning, in order.
const std::vector<Replacement> &replacements()
{
    static const std::vector<Replacement> steps = [] {
        std::vector<Replacement> list;
        list.push_back({pattern(QStringLiteral("Bearer[\\s]+[A-Za-z0-9._~+/=-]+"), true),
                        QStringLiteral("Bearer [redacted]")});
        list.push_back({pattern(QStringLiteral("\\bsk-[A-Za-z0-9_-]{8,}\\b"), true), QStringLiteral("[redacted-key]")});
        list.push_back({pattern(QStringLiteral("\\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z]{2,}\\b"), true),
                        QStringLiteral("[redacted-email]")});
        list.push_back({pattern(QStringLiteral("\\bhttps?://[^\\s]+"), true), QStringLiteral("[redacted-url]")});
        // A path is taken whole when quoted after its root (C:\"Program Files")
        // and also when the quote opens before the root ("C:\Program Files\x"),
        // the usual way; otherwise up to a blank, comma or semicolon.
        list.push_back({pattern(QStringLiteral("\"(?:[A-Za-z]:\\\\|\\\\\\\\)[^\"]*\""
                                               "|'(?:[A-Za-z]:\\\\|\\\\\\\\)[^']*'"
                                               "|(?:[A-Za-z]:\\\\|\\\\\\\\)(?:\"[^\"]+\"|'[^']+'|[^\\s,;]+)"),
                                false),
                        QStringLiteral("[redacted-path]")});
        list.push_back({pattern(QStringLiteral("\"(?:/Users/|/home/)[^\"]*\""
                                               "|'(?:/Users/|/home/)[^']*'"
                                               "|(?:/Users/|/home/)(?:\"[^\"]+\"|'[^']+'|[^\\s,;]+)"),
                                false),
                        QStringLiteral("[redacted-path]")});
        list.push_back({pattern(QStringLiteral("\\beyJ[A-Za-z0-9_-]{12,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\b"),
                                false),
                        QStringLiteral("[redacted-token]")});
        list.push_back({pattern(QStringLiteral("\\b(api[_-]?key|password|secret|access[_-]?token|refresh[_-]?token)"
                                               "[\\s]*[:=][\\s]*[^\\s,;]+"),
                                true),
                        QStringLiteral("\\1=[redacted]")});
        return list;
    }();
    return steps;
}

// Any other "name: value" or "name=value" whose name is a secret, with the
// name and the value optionally quoted as in JSON text. A value that starts
// with "Bearer " was already handled and keeps the word before it.
QString redactSecretAssignments(const QString &text)
{
    static const QRegularExpression assignment = pattern(
        QStringLiteral("(?<![A-Za-z0-9_.\\-])([\"']?)([A-Za-z_][A-Za-z0-9_.\\-]*)\\1[\\s]*[:=][\\s]*(?!bearer[\\s])"
                       "(\"[^\"]*\"|'[^']*'|[^\\s,;]+)"),
        true);
    QString result;
    qsizetype copied = 0;
    qsizetype from = 0;
    while (from < text.size()) {
        const QRegularExpressionMatch match = assignment.match(text, from);
        if (!match.hasMatch())
            break;
        if (!AgentDiagnosticRedaction::isSecretName(match.captured(2))) {
            // The value may itself begin another pair ("a=token=x").
            from = match.capturedEnd(2);
            continue;
        }
        const QString quote = match.captured(1);
        result += QStringView(text).mid(copied, match.capturedStart() - copied);
        result += quote + match.captured(2) + quote + QStringLiteral("=[redacted]");
        copied = from = match.capturedEnd();
    }
    if (copied == 0)
        return text;
    result += QStringView(text).mid(copied);
    return result;
}

// "apiKey" -> api key, "APIKey" -> api key, "x-lease_token" -> x lease token,
// "oauth2Token" -> oauth 2 token.
QStringList keyWords(const QString &key)
{
    QStringList words;
    QString word;
    const auto flush = [&] {
        if (!word.isEmpty())
            words.append(word.toLower());
        word.clear();
    };
    for (qsizetype i = 0; i < key.size(); ++i) {
        const QChar c = key.at(i);
        if (!c.isLetterOrNumber()) {
            flush();
            continue;
        }
        if (!word.isEmpty()) {
            const QChar previous = key.at(i - 1);
            const QChar next = i + 1 < key.size() ? key.at(i + 1) : QChar();
            const bool lowerToUpper = (previous.isLower() || previous.isDigit()) && c.isUpper();
            const bool acronymEnd = previous.isUpper() && c.isUpper() && next.isLower();
            const bool letterDigit = previous.isLetter() != c.isLetter();
            if (lowerToUpper || acronymEnd || letterDigit)
                flush();
        }
        word.append(c);
    }
    flush();
    return words;
}

bool isOneOf(const QString &word, std::initializer_list<const char *> list)
{
    for (const char *item : list) {
        if (word == QLatin1String(item))
            return true;
    }
    return false;
}

bool containsAny(const QString &text, std::initializer_list<const char *> list)
{
    for (const char *item : list) {
        if (text.contains(QLatin1String(item)))
            return true;
    }
    return false;
}

// The part of `word` before `suffix`, or none when it does not end with it.
std::optional<QString> prefixBefore(const QString &word, const char *suffix)
{
    const QLatin1String end(suffix);
    if (!word.endsWith(end))
        return std::nullopt;
    return word.left(word.size() - end.size());
}

// Words after "token(s)" that make the name an amount rather than a secret.
bool isAmountWord(const QString &word)
{
    return isOneOf(word, {"count", "counts", "usage", "limit", "limits", "budget", "budgets", "length", "estimate",
                          "estimates", "estimated", "used", "remaining", "total", "totals", "max", "per"});
}

// Words before "tokens" that make it an amount (max_tokens, input_tokens).
bool isAmountQualifier(const QString &word)
{
    return isOneOf(word, {"max", "min", "input", "output", "total", "cached", "cache", "reasoning", "prompt",
                          "completion", "context", "remaining", "used", "num", "estimated", "billed"});
}

// Words before "key(s)" that make it a secret key; a bare "key" is only a
// name (a preference key, an idempotency key) and stays.
bool isSecretKeyQualifier(const QString &word)
{
    return isOneOf(word, {"api", "private", "access", "secret", "signing", "encryption", "aes", "master", "auth",
                          "client", "session", "license", "ssh"});
}

bool isTokenWordSecret(const QStringList &words, qsizetype i)
{
    const QString &word = words.at(i);
    const bool plural = word.endsWith(QLatin1String("tokens"));
    const auto stem = plural ? prefixBefore(word, "tokens") : prefixBefore(word, "token");
    if (!stem)
        return false;
    if (i + 1 < words.size() && isAmountWord(words.at(i + 1)))
        return false;
    if (plural) {
        if (!stem->isEmpty())
            return !isAmountQualifier(*stem);
        if (i > 0 && isAmountQualifier(words.at(i - 1)))
            return false;
    }
    return true;
}

bool isKeyWordSecret(const QStringList &words, qsizetype i)
{
    const QString &word = words.at(i);
    const auto stem = word.endsWith(QLatin1String("keys")) ? prefixBefore(word, "keys") : prefixBefore(word, "key");
    if (!stem)
        return false;
    if (!stem->isEmpty())
        return isSecretKeyQualifier(*stem);
    return i > 0 && isSecretKeyQualifier(words.at(i - 1));
}

QString nonFiniteText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
}

} // namespace

QString AgentDiagnosticRedaction::cleanText(const QString &text, int limit, const QString &userProfile)
{
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n\\t]+"));
    QString value = text;
    value.replace(lineBreaks, QStringLiteral(" "));
    value = value.trimmed();

    const QString profile = userProfile.trimmed();
    if (!profile.isEmpty())
        value.replace(profile, QStringLiteral("%USERPROFILE%"), Qt::CaseInsensitive);

    for (const Replacement &step : replacements())
        value.replace(step.expression, step.replacement);
    value = redactSecretAssignments(value);

    if (value.size() > limit)
        value = value.left(limit) + QStringLiteral("...");
    return value;
}

bool AgentDiagnosticRedaction::isSecretName(const QString &name)
{
    QString lowered = name.toLower();
    lowered.replace(QLatin1Char('-'), QLatin1Char('_'));
    const QStringList words = keyWords(name);
    const QString joined = words.join(QLatin1Char('_'));
    for (const QString &form : {lowered, joined}) {
        if (containsAny(form, {"password", "secret", "authorization", "credential", "api_key", "access_token",
                               "refresh_token", "passphrase", "passwd", "cookie"}))
            return true;
    }
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString &word = words.at(i);
        // Whole words only: "release" and "tickets_view" must not match by
        // accident of spelling.
        if (isOneOf(word, {"ticket", "tickets", "lease", "leases"}))
            return true;
        if (isTokenWordSecret(words, i) || isKeyWordSecret(words, i))
            return true;
    }
    return false;
}

bool AgentDiagnosticRedaction::isSensitiveKey(const QString &key)
{
    if (isSecretName(key))
        return true;
    QString lowered = key.toLower();
    lowered.replace(QLatin1Char('-'), QLatin1Char('_'));
    const QString joined = keyWords(key).join(QLatin1Char('_'));
    for (const QString &form : {lowered, joined}) {
        if (isOneOf(form, {"prompt", "content", "text", "output", "arguments", "file_contents"}))
            return true;
    }
    return false;
}

Json AgentDiagnosticRedaction::sanitizeMap(const Json &map, const QString &userProfile)
{
    Json result = Json::object();
    if (!map.is_object())
        return result;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QString key = cleanText(QString::fromStdString(it.key()), kKeyLimit, userProfile);
        if (key.isEmpty())
            continue;
        // Assigning to a key that is already there keeps its place and takes
        // the later value.
        result[json::key(key)] = isSensitiveKey(key) ? Json("[redacted]") : sanitizeValue(it.value(), userProfile);
    }
    return result;
}

Json AgentDiagnosticRedaction::sanitizeValue(const Json &value, const QString &userProfile)
{
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        return json::fromString(nonFiniteText(value.get<double>()));
    if (value.is_null() || value.is_number() || value.is_boolean())
        return value;
    if (value.is_string())
        return json::fromString(cleanText(QString::fromStdString(value.get<std::string>()), kDefaultTextLimit,
                                          userProfile));
    if (value.is_array()) {
        Json list = Json::array();
        for (const Json &item : value) {
            if (list.size() >= size_t(kListLimit))
                break;
            list.push_back(sanitizeValue(item, userProfile));
        }
        return list;
    }
    if (value.is_object())
        return sanitizeMap(value, userProfile);
    return json::fromString(cleanText(json::dumpText(value), kDefaultTextLimit, userProfile));
}
