#include "services/diagnostics/agent_diagnostic_redaction.h"

#include <QtCore/QHash>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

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

// Keys whose values are what the user wrote or the agent produced.
bool holdsPrivateContent(const QString &key)
{
    QString lowered = key.toLower();
    lowered.replace(QLatin1Char('-'), QLatin1Char('_'));
    const QString joined = keyWords(key).join(QLatin1Char('_'));
    for (const QString &form : {lowered, joined}) {
        if (isOneOf(form, {"prompt", "content", "text", "output", "arguments", "file_contents"}))
            return true;
    }
    return false;
}

// The words of a command line before an option that may name its program:
// nearest first, options left out. Empty when the option has no program
// before it.
using ProgramWords = std::vector<QStringView>;

// The program as named on a command line: a path, and ".exe" on Windows.
QStringView programName(QStringView word)
{
    const qsizetype slash = std::max(word.lastIndexOf(u'/'), word.lastIndexOf(u'\\'));
    QStringView name = word.mid(slash + 1);
    if (name.endsWith(u".exe", Qt::CaseInsensitive))
        name.chop(4);
    return name;
}

bool hasWord(const ProgramWords &words, const char16_t *wanted)
{
    for (QStringView word : words) {
        if (programName(word).compare(QStringView(wanted), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Programs that read a secret from an option whose name alone says nothing:
// "sshpass -p <password> ssh host", "mysql -h db -u root -p<password>",
// "curl -u user:<password>", "docker login -p <password>". The program may
// stand anywhere before the option on its command line; `subcommand`, when
// set, must stand there too. `option` is the whole option, dashes included.
bool isProgramSecretOption(const ProgramWords &words, QStringView option)
{
    struct Entry {
        const char16_t *program;
        const char16_t *option;
        const char16_t *subcommand = nullptr;
    };
    static constexpr Entry kEntries[] = {
        {u"sshpass", u"-p"},         {u"mysql", u"-p"},           {u"mysqldump", u"-p"},
        {u"mysqladmin", u"-p"},      {u"mysqlimport", u"-p"},     {u"mysqlshow", u"-p"},
        {u"mysqlcheck", u"-p"},      {u"mysqlpump", u"-p"},       {u"mysqlslap", u"-p"},
        {u"mariadb", u"-p"},         {u"mariadb-dump", u"-p"},    {u"mariadb-admin", u"-p"},
        {u"curl", u"-u"},            {u"curl", u"--user"},        {u"curl", u"-U"},
        {u"curl", u"--proxy-user"},  {u"redis-cli", u"-a"},       {u"zip", u"-P"},
        {u"7z", u"-p"},              {u"7za", u"-p"},             {u"7zz", u"-p"},
        {u"docker", u"-p", u"login"}, {u"podman", u"-p", u"login"}, {u"helm", u"-p", u"login"},
    };
    // Without a program before it ("-p <password> mysql", or arguments
    // listed without their program) the option may be any program's, and
    // "-p" is the password of the commonest: a port or a folder flag lost to
    // the redaction costs less than a password kept.
    if (words.empty())
        return option == u"-p";
    for (const Entry &entry : kEntries) {
        if (option != QStringView(entry.option) || !hasWord(words, entry.program))
            continue;
        if (!entry.subcommand || hasWord(words, entry.subcommand))
            return true;
    }
    return false;
}

// An option whose next argument is a secret: a long one whose name is a
// secret's ("--api-key", "-password"), or one that the command's program
// reads a secret from. `option` is the whole argument, dashes included.
bool isSecretOption(QStringView option, const ProgramWords &words)
{
    qsizetype dashes = 0;
    while (dashes < option.size() && option.at(dashes) == u'-')
        ++dashes;
    if (dashes == 0 || dashes == option.size() || option.contains(u'='))
        return false;
    if (dashes <= 2 && isProgramSecretOption(words, option))
        return true;
    return AgentDiagnosticRedaction::isSecretName(option.mid(dashes).toString());
}

QString nonFiniteText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
}

namespace diagnostic_scan {

// How far past the limit a text is looked at before it is cut: a secret
// that the cut splits must still be recognised. When the replacements
// shrink the text so much that less than this is left past the limit, the
// stretch is doubled and scanned again.
constexpr qsizetype kCutMargin = 1024;

// ECMAScript's \s: ASCII blanks and the Unicode spaces ("Bearer\u00a0<token>"
// must not slip through).
bool isBlank(char16_t c)
{
    switch (c) {
    case u'\t':
    case u'\n':
    case 0x0B:
    case u'\f':
    case u'\r':
    case u' ':
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

bool isLineBreak(char16_t c)
{
    return c == u'\r' || c == u'\n' || c == u'\t';
}

bool isAsciiLetter(char16_t c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isAsciiDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// \w and \b of the patterns: ASCII only.
bool isWord(char16_t c)
{
    return isAsciiLetter(c) || isAsciiDigit(c) || c == u'_';
}

// A key as it appears in "key=value" text.
bool isNameChar(char16_t c)
{
    return isWord(c) || c == u'.' || c == u'-';
}

// The alphabet of "sk-" keys and of the three parts of a JSON Web Token.
bool isKeyChar(char16_t c)
{
    return isWord(c) || c == u'-';
}

bool isBearerChar(char16_t c)
{
    return isWord(c) || c == u'.' || c == u'~' || c == u'+' || c == u'/' || c == u'=' || c == u'-';
}

bool isEmailLocalChar(char16_t c)
{
    return isWord(c) || c == u'.' || c == u'%' || c == u'+' || c == u'-';
}

bool isEmailDomainChar(char16_t c)
{
    return isAsciiLetter(c) || isAsciiDigit(c) || c == u'.' || c == u'-';
}

bool isUrlSchemeChar(char16_t c)
{
    return isAsciiLetter(c) || isAsciiDigit(c) || c == u'+' || c == u'.' || c == u'-';
}

// The word that names an authorization scheme ("Basic", "AWS4-HMAC-SHA256").
bool isAuthSchemeChar(char16_t c)
{
    return isAsciiLetter(c) || isAsciiDigit(c) || c == u'-';
}

// ":" and "=", and their full-width forms that some input methods produce.
bool isSeparator(char16_t c)
{
    return c == u':' || c == u'=' || c == 0xFF1A || c == 0xFF1D;
}

// Where an unquoted value ends.
bool endsValue(char16_t c)
{
    return isBlank(c) || c == u',' || c == u';';
}

bool isUpperLabelChar(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || isAsciiDigit(c) || c == u' ';
}

bool isKnownAuthScheme(QStringView word)
{
    static const char16_t *const schemes[] = {u"basic",       u"bearer",          u"concealed",     u"digest",
                                              u"dpop",        u"gnap",            u"hoba",          u"mutual",
                                              u"negotiate",   u"ntlm",            u"oauth",         u"privatetoken",
                                              u"scram-sha-1", u"scram-sha-256",   u"vapid",         u"aws4-hmac-sha256",
                                              u"token",       u"worker",          u"apikey"};
    for (const char16_t *scheme : schemes) {
        if (word.compare(QStringView(scheme), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The text with its line breaks and tabs turned into blanks and trimmed,
// built only as far as `size` code units. `cut` tells that more than
// blanks followed.
struct CleanWindow {
    QString text;
    bool cut = false;
};

CleanWindow collapsedWindow(const QString &text, qsizetype size)
{
    const char16_t *s = QStringView(text).utf16();
    const qsizetype n = text.size();
    if (n == 0)
        return {};
    if (n <= size && !QChar::isSpace(s[0]) && !QChar::isSpace(s[n - 1])) {
        qsizetype k = 0;
        while (k < n && !isLineBreak(s[k]))
            ++k;
        if (k == n)
            return {text, false};
    }

    qsizetype k = 0;
    while (k < n && QChar::isSpace(s[k]))
        ++k;
    QString out;
    out.reserve(std::min(n - k, size));
    while (k < n && out.size() < size) {
        const qsizetype stop = std::min(n, k + (size - out.size()));
        qsizetype e = k;
        while (e < stop && !isLineBreak(s[e]))
            ++e;
        out.append(QStringView(s + k, e - k));
        k = e;
        if (k < n && out.size() < size && isLineBreak(s[k])) {
            while (k < n && isLineBreak(s[k]))
                ++k;
            out.append(u' ');
        }
    }
    qsizetype rest = k;
    while (rest < n && QChar::isSpace(s[rest]))
        ++rest;
    const bool cut = rest < n;
    if (!cut) {
        while (!out.isEmpty() && out.back().isSpace())
            out.chop(1);
    }
    return {std::move(out), cut};
}

// One left-to-right scan that replaces every secret it meets. At each
// position the rules are tried in a fixed order (private keys, bearer
// tokens, "sk-" keys, URLs, paths, JSON Web Tokens, key and value pairs);
// e-mail addresses are recognised at their "@" and take back the address
// part already passed. Every rule looks only ahead of a position that was
// not yet consumed, or at text that nothing else can consume again, so the
// scan is linear in the length of the text.
class Scanner {
public:
    // `truncated`: the text is the head of a longer one, and a token that
    // runs to its end may be the beginning of a secret.
    Scanner(const QString &text, bool truncated)
        : m_text(text)
        , m_s(QStringView(text).utf16())
        , m_n(text.size())
        , m_truncated(truncated)
    {
    }

    QString run()
    {
        for (qsizetype i = 0; i < m_n;) {
            if (insideWord(i)) {
                ++i;
                continue;
            }
            const qsizetype end = matchAt(i);
            i = end > i ? end : i + 1;
        }
        if (!m_replaced)
            return m_text;
        m_out.append(QStringView(m_s + m_pending, m_n - m_pending));
        return m_out;
    }

private:
    char16_t at(qsizetype i) const { return i < m_n ? m_s[i] : char16_t(0); }
    QStringView from(qsizetype i) const { return QStringView(m_s + i, m_n - i); }

    // Copies the text up to `start`, writes the marker in place of
    // [start, end) and returns `end`.
    qsizetype replace(qsizetype start, qsizetype end, QStringView marker)
    {
        if (!m_replaced) {
            m_out.reserve(m_n);
            m_replaced = true;
        }
        m_out.append(QStringView(m_s + m_pending, start - m_pending));
        m_out.append(marker);
        m_pending = end;
        return end;
    }

    // A letter or digit after another, where no rule can start: every rule
    // that may start at a letter wants a word boundary before it, except a
    // bearer token ("b") and a drive ("C:\\").
    bool insideWord(qsizetype i) const
    {
        const auto alphanumeric = [](char16_t c) { return isAsciiLetter(c) || isAsciiDigit(c); };
        if (i == 0 || (m_replaced && i == m_pending) || !alphanumeric(m_s[i]) || !alphanumeric(m_s[i - 1]))
            return false;
        return (m_s[i] | 0x20) != u'b' && at(i + 1) != u':';
    }

    // Whether a word character comes before position i. Every marker ends
    // in "]", which is not one.
    bool wordBefore(qsizetype i) const
    {
        if (i == 0 || (m_replaced && i == m_pending))
            return false;
        return isWord(m_s[i - 1]);
    }

    qsizetype matchAt(qsizetype i)
    {
        const char16_t c = m_s[i];
        qsizetype end = 0;
        switch (c) {
        case u'-':
            if ((end = privateKey(i)))
                return end;
            return keyValue(i);
        case u'@':
            return email(i);
        case u'"':
        case u'\'':
            if ((end = quotedPath(i)))
                return end;
            return keyValue(i);
        case u'\\':
            if (at(i + 1) == u'\\' && (end = pathAfterRoot(i, i + 2)))
                return end;
            return keyValue(i);
        case u'/':
            if (const qsizetype root = homeRootLength(i))
                return pathAfterRoot(i, i + root);
            return 0;
        case u'_':
        case u'.':
            return keyValue(i);
        default:
            break;
        }
        if (!isAsciiLetter(c))
            return 0;
        const char16_t lower = c | 0x20;
        if (lower == u'b' && (end = bearer(i)))
            return end;
        if (lower == u's' && (end = apiKey(i)))
            return end;
        if (lower == u'h' && (end = webUrl(i)))
            return end;
        if ((end = urlUserInfo(i)))
            return end;
        if (at(i + 1) == u':' && at(i + 2) == u'\\' && (end = pathAfterRoot(i, i + 3)))
            return end;
        if (c == u'e' && (end = webToken(i)))
            return end;
        if ((end = knownToken(i)))
            return end;
        return keyValue(i);
    }

    // Tokens and keys that their issuers write with a prefix of their own
    // ("ghp_", "glpat-", "xoxb-", "AIza", ...), then at least as many key
    // characters ([A-Za-z0-9_-]) as the table says, between word
    // boundaries. At the end of a cut text a prefixed token is taken even
    // when shorter: it may be the head of one.
    qsizetype knownToken(qsizetype i)
    {
        struct Shape {
            std::u16string_view prefix;
            qsizetype least;
        };
        static constexpr Shape kShapes[] = {
            {u"ghp_", 20},     {u"gho_", 20},     {u"ghu_", 20},       {u"ghs_", 20},      {u"ghr_", 20},
            {u"github_pat_", 20}, {u"glpat-", 16}, {u"glrt-", 16},     {u"gldt-", 16},     {u"glptt-", 16},
            {u"xoxb-", 10},    {u"xoxp-", 10},    {u"xoxa-", 10},      {u"xoxr-", 10},     {u"xoxs-", 10},
            {u"xoxe-", 10},    {u"xapp-", 10},    {u"AIza", 30},       {u"sk_live_", 16},  {u"sk_test_", 16},
            {u"rk_live_", 16}, {u"rk_test_", 16}, {u"whsec_", 16},     {u"hf_", 20},       {u"AKIA", 16},
            {u"ASIA", 16},     {u"npm_", 20},     {u"pypi-", 20},      {u"shpat_", 20},    {u"shpss_", 20},
            {u"shpca_", 20},   {u"dop_v1_", 20},  {u"doo_v1_", 20},    {u"sq0atp-", 16},   {u"sq0csp-", 16},
            {u"lin_api_", 20}, {u"dapi", 24},     {u"SG.", 16},        {u"ya29.", 20},     {u"glsa_", 20},
        };
        static_assert(std::size(kShapes) <= 64);
        // The shapes each first character may start, in the table's order:
        // most words start with a letter no prefix starts with and are
        // turned away by one look, the others are held against only the
        // few prefixes of their letter.
        static constexpr auto kByFirst = [] {
            std::array<std::uint64_t, 128> byFirst{};
            for (std::size_t k = 0; k < std::size(kShapes); ++k)
                byFirst[std::size_t(kShapes[k].prefix.front())] |= std::uint64_t(1) << k;
            return byFirst;
        }();
        const char16_t c = m_s[i];
        if (c >= kByFirst.size() || !kByFirst[c] || wordBefore(i))
            return 0;
        const std::u16string_view rest(m_s + i, std::size_t(m_n - i));
        for (std::uint64_t candidates = kByFirst[c]; candidates; candidates &= candidates - 1) {
            const Shape &shape = kShapes[std::countr_zero(candidates)];
            if (!rest.starts_with(shape.prefix))
                continue;
            const qsizetype body = i + qsizetype(shape.prefix.size());
            // Some bodies hold dots ("SG.<id>.<secret>", "ya29.<...>").
            qsizetype end = body;
            while (end < m_n && (isKeyChar(m_s[end]) || (m_s[end] == u'.' && end + 1 < m_n && isKeyChar(m_s[end + 1]))))
                ++end;
            while (end > body && !isWord(m_s[end - 1]))
                --end;
            if (end == m_n && m_truncated && end > body)
                return replace(i, end, u"[redacted-token]");
            if (end - body < shape.least || (end < m_n && isWord(m_s[end])))
                return 0;
            return replace(i, end, u"[redacted-token]");
        }
        return 0;
    }

    // "-----BEGIN ... PRIVATE KEY-----" up to its END line, or to the end of
    // the text when that is missing (cut off, or a broken paste).
    qsizetype privateKey(qsizetype i)
    {
        if (!from(i).startsWith(u"-----BEGIN "))
            return 0;
        qsizetype j = i + 11;
        while (j < m_n && isUpperLabelChar(m_s[j]))
            ++j;
        if (!QStringView(m_s + i + 11, j - i - 11).contains(u"PRIVATE KEY") || !from(j).startsWith(u"-----"))
            return 0;
        qsizetype end = from(j + 5).indexOf(u"-----END ");
        if (end < 0) {
            end = m_n;
        } else {
            end += j + 5 + 9;
            while (end < m_n && isUpperLabelChar(m_s[end]))
                ++end;
            if (from(end).startsWith(u"-----"))
                end += 5;
        }
        return replace(i, end, u"[redacted-private-key]");
    }

    qsizetype bearer(qsizetype i)
    {
        if (!from(i).startsWith(u"bearer", Qt::CaseInsensitive))
            return 0;
        qsizetype j = i + 6;
        while (j < m_n && isBlank(m_s[j]))
            ++j;
        if (j == i + 6)
            return 0;
        qsizetype end = j;
        while (end < m_n && isBearerChar(m_s[end]))
            ++end;
        if (end == j)
            return 0;
        return replace(i, end, u"Bearer [redacted]");
    }

    // Runs of key characters ([A-Za-z0-9_-]): for each position, where its
    // run ends and the last word boundary inside the run (a "-" next to a
    // word character, or the run's end after a word character). Worked out
    // once for the whole text, the first time a key or token may start.
    void ensureKeyRuns()
    {
        if (!m_runEnd.empty())
            return;
        m_runEnd.assign(size_t(m_n), 0);
        m_runBoundary.assign(size_t(m_n), 0);
        for (qsizetype a = 0; a < m_n;) {
            if (!isKeyChar(m_s[a])) {
                ++a;
                continue;
            }
            qsizetype e = a;
            while (e < m_n && isKeyChar(m_s[e]))
                ++e;
            qsizetype boundary = a;
            for (qsizetype q = e; q > a; --q) {
                if (isWord(m_s[q - 1]) != (q < m_n && isWord(m_s[q]))) {
                    boundary = q;
                    break;
                }
            }
            for (qsizetype p = a; p < e; ++p) {
                m_runEnd[size_t(p)] = e;
                m_runBoundary[size_t(p)] = boundary;
            }
            a = e;
        }
    }

    // "sk-" and at least eight key characters, between word boundaries.
    qsizetype apiKey(qsizetype i)
    {
        if (wordBefore(i) || (at(i + 1) | 0x20) != u'k' || at(i + 2) != u'-')
            return 0;
        ensureKeyRuns();
        const qsizetype end = m_runBoundary[size_t(i)];
        if (end - (i + 3) < 8)
            return 0;
        return replace(i, end, u"[redacted-key]");
    }

    qsizetype webUrl(qsizetype i)
    {
        if (wordBefore(i))
            return 0;
        qsizetype j = 0;
        if (from(i).startsWith(u"http://", Qt::CaseInsensitive))
            j = i + 7;
        else if (from(i).startsWith(u"https://", Qt::CaseInsensitive))
            j = i + 8;
        else
            return 0;
        qsizetype end = j;
        while (end < m_n && !isBlank(m_s[end]))
            ++end;
        if (end == j)
            return 0;
        return replace(i, end, u"[redacted-url]");
    }

    // The user (and password) of a URL of any other scheme:
    // "postgres://ann:pw@db/x" becomes "postgres://[redacted]@db/x".
    qsizetype urlUserInfo(qsizetype i)
    {
        if (i > 0 && isUrlSchemeChar(m_s[i - 1]))
            return 0;
        // Every word may start a scheme: most texts hold no "://" after it,
        // and one look back at a single search tells so.
        if (!schemeMarkAhead(i))
            return 0;
        qsizetype j = i;
        while (j < m_n && isUrlSchemeChar(m_s[j]))
            ++j;
        if (!from(j).startsWith(u"://"))
            return 0;
        const qsizetype user = j + 3;
        qsizetype end = user;
        while (end < m_n && m_s[end] != u'@' && m_s[end] != u'/' && m_s[end] != u'?' && m_s[end] != u'#'
               && !isBlank(m_s[end]))
            ++end;
        if (end == user || at(end) != u'@')
            return 0;
        return replace(user, end, u"[redacted]");
    }

    qsizetype homeRootLength(qsizetype i) const
    {
        if (from(i).startsWith(u"/Users/"))
            return 7;
        if (from(i).startsWith(u"/home/"))
            return 6;
        return 0;
    }

    qsizetype windowsRootLength(qsizetype i) const
    {
        if (isAsciiLetter(at(i)) && at(i + 1) == u':' && at(i + 2) == u'\\')
            return 3;
        if (at(i) == u'\\' && at(i + 1) == u'\\')
            return 2;
        return 0;
    }

    // The next `quote` at or after `start`; remembered, so that the many
    // openings a long text may hold do not each search it again.
    // Whether "://" stands at or after `start`; the search is remembered as
    // for the quotes.
    bool schemeMarkAhead(qsizetype start)
    {
        if (start < m_nextSchemeMark.from || (m_nextSchemeMark.found >= 0 && start > m_nextSchemeMark.found)) {
            m_nextSchemeMark.from = start;
            m_nextSchemeMark.found = from(start).indexOf(u"://");
            if (m_nextSchemeMark.found >= 0)
                m_nextSchemeMark.found += start;
        }
        return m_nextSchemeMark.found >= 0;
    }

    // Whether a ":" or "=" (or a full-width one) stands at or after
    // `start`; remembered as for the quotes.
    bool separatorAhead(qsizetype start)
    {
        QuoteSearch &search = m_nextSeparator;
        if (start < search.from || (search.found >= 0 && start > search.found)) {
            search.from = start;
            search.found = -1;
            for (qsizetype k = start; k < m_n; ++k) {
                if (isSeparator(m_s[k])) {
                    search.found = k;
                    break;
                }
            }
        }
        return search.found >= 0;
    }

    qsizetype nextQuote(char16_t quote, qsizetype start)
    {
        QuoteSearch &search = quote == u'"' ? m_nextDouble : m_nextSingle;
        if (start >= search.from && (search.found < 0 || start <= search.found))
            return search.found;
        search.from = start;
        search.found = from(start).indexOf(QChar(quote));
        if (search.found >= 0)
            search.found += start;
        return search.found;
    }

    // A path quoted as a whole: "C:\Program Files\x", '/home/ann/my notes'.
    qsizetype quotedPath(qsizetype i)
    {
        const char16_t quote = m_s[i];
        qsizetype root = windowsRootLength(i + 1);
        if (!root)
            root = homeRootLength(i + 1);
        if (!root)
            return 0;
        const qsizetype close = nextQuote(quote, i + 1 + root);
        if (close < 0)
            return 0;
        return replace(i, close + 1, u"[redacted-path]");
    }

    // After a drive, UNC or home root: a quoted part, else up to a blank,
    // comma or semicolon.
    qsizetype pathAfterRoot(qsizetype i, qsizetype rest)
    {
        const char16_t first = at(rest);
        if (first == u'"' || first == u'\'') {
            const qsizetype close = nextQuote(first, rest + 1);
            if (close > rest + 1)
                return replace(i, close + 1, u"[redacted-path]");
        }
        qsizetype end = rest;
        while (end < m_n && !endsValue(m_s[end]))
            ++end;
        if (end == rest)
            return 0;
        return replace(i, end, u"[redacted-path]");
    }

    // "eyJ" and three dot-separated parts of key characters (at least 12, 8
    // and 8 long). At the end of a cut text a token is taken even when
    // incomplete.
    qsizetype webToken(qsizetype i)
    {
        if (wordBefore(i) || !from(i).startsWith(u"eyJ"))
            return 0;
        ensureKeyRuns();
        const auto incomplete = [&] { return m_truncated ? replace(i, m_n, u"[redacted-token]") : qsizetype(0); };
        const qsizetype end1 = m_runEnd[size_t(i)];
        if (end1 - (i + 3) < 12)
            return 0;
        if (end1 == m_n || (at(end1) == u'.' && end1 + 1 == m_n))
            return incomplete();
        if (at(end1) != u'.' || !isKeyChar(m_s[end1 + 1]))
            return 0;
        const qsizetype start2 = end1 + 1;
        const qsizetype end2 = m_runEnd[size_t(start2)];
        if (end2 == m_n)
            return end2 - start2 >= 1 ? incomplete() : 0;
        if (end2 - start2 < 8 || m_s[end2] != u'.')
            return 0;
        const qsizetype start3 = end2 + 1;
        if (start3 == m_n)
            return incomplete();
        if (!isKeyChar(m_s[start3]))
            return 0;
        if (m_runEnd[size_t(start3)] == m_n && m_truncated)
            return incomplete();
        const qsizetype end3 = m_runBoundary[size_t(start3)];
        if (end3 - start3 < 8)
            return 0;
        return replace(i, end3, u"[redacted-token]");
    }

    qsizetype email(qsizetype at)
    {
        qsizetype local = at;
        while (local > m_pending && isEmailLocalChar(m_s[local - 1]))
            --local;
        while (local < at && wordBefore(local) == isWord(m_s[local]))
            ++local;
        if (local == at)
            return 0;
        qsizetype domainEnd = at + 1;
        while (domainEnd < m_n && isEmailDomainChar(m_s[domainEnd]))
            ++domainEnd;
        // The last dot after which two or more letters end at a word
        // boundary; the domain needs one character before it.
        for (qsizetype dot = domainEnd - 1; dot >= at + 2; --dot) {
            if (m_s[dot] != u'.')
                continue;
            qsizetype end = dot + 1;
            while (end < domainEnd && isAsciiLetter(m_s[end]))
                ++end;
            if (end - dot - 1 >= 2 && !(end < m_n && isWord(m_s[end])))
                return replace(local, end, u"[redacted-email]");
        }
        return 0;
    }

    // A JSON string's end (after the closing quote), from after its opening
    // quote; the end of the text when it is not closed.
    qsizetype jsonStringEnd(qsizetype k) const
    {
        while (k < m_n) {
            if (m_s[k] == u'\\')
                k += 2;
            else if (m_s[k] == u'"')
                return k + 1;
            else
                ++k;
        }
        return m_n;
    }

    // The same for a string of JSON text that is itself inside a JSON
    // string, where its quotes are written \" and its backslashes \\.
    qsizetype embeddedStringEnd(qsizetype k) const
    {
        while (k < m_n) {
            if (m_s[k] == u'"')
                return k; // the enclosing string ends first
            if (m_s[k] != u'\\') {
                ++k;
                continue;
            }
            const char16_t next = at(k + 1);
            if (next == u'"')
                return k + 2;
            k += 2;
            // An embedded backslash escapes the embedded character after
            // it, which is itself written as an escape (\" or \\) or as is.
            if (next == u'\\')
                k += at(k) == u'\\' ? 2 : 1;
        }
        return m_n;
    }

    qsizetype valueEnd(qsizetype v) const
    {
        const char16_t first = m_s[v];
        if (first == u'"')
            return jsonStringEnd(v + 1);
        if (first == u'\\' && at(v + 1) == u'"')
            return embeddedStringEnd(v + 2);
        if (first == u'\'') {
            const qsizetype close = from(v + 1).indexOf(QChar(u'\''));
            return close < 0 ? m_n : v + 1 + close + 1;
        }
        qsizetype end = v;
        while (end < m_n && !endsValue(m_s[end]))
            ++end;
        return end;
    }

    // The credential after an authorization scheme: one token, or a list of
    // name=value parameters ("Digest username="a", response="…"").
    qsizetype credentialEnd(qsizetype c) const
    {
        const auto parameterValue = [&](qsizetype k) -> qsizetype {
            qsizetype name = k;
            while (name < m_n && !endsValue(m_s[name]) && m_s[name] != u'=')
                ++name;
            if (name == k || at(name) != u'=' || name + 1 >= m_n || at(name + 1) == u'=' || endsValue(m_s[name + 1]))
                return -1;
            return valueEnd(name + 1);
        };
        qsizetype end = parameterValue(c);
        if (end < 0)
            return valueEnd(c);
        for (;;) {
            qsizetype next = end;
            while (next < m_n && isBlank(m_s[next]))
                ++next;
            if (at(next) != u',')
                return end;
            ++next;
            while (next < m_n && isBlank(m_s[next]))
                ++next;
            const qsizetype more = next < m_n ? parameterValue(next) : -1;
            if (more < 0)
                return end;
            end = more;
        }
    }

    // "name=" or "name:" (the next pair of a "k=v k2=v2" line).
    bool startsPair(qsizetype k) const
    {
        const qsizetype start = k;
        while (k < m_n && isNameChar(m_s[k]))
            ++k;
        if (k == start)
            return false;
        while (k < m_n && isBlank(m_s[k]))
            ++k;
        return k < m_n && isSeparator(m_s[k]);
    }

    // A name whose value starts with a scheme word: "Authorization",
    // "Proxy-Authorization", "basic_auth".
    static bool isAuthorizationName(const QString &name)
    {
        if (name.contains(QLatin1String("authorization"), Qt::CaseInsensitive))
            return true;
        const QStringList words = keyWords(name);
        return !words.isEmpty() && words.last() == QLatin1String("auth");
    }

    // "name: value" and "name=value" whose name is a secret, the name bare
    // or quoted ("…", '…', or \"…\" in JSON inside a JSON string), and
    // "--name value" on a command line. The name stays, the value becomes
    // "[redacted]"; after an authorization scheme the scheme word stays.
    qsizetype keyValue(qsizetype i)
    {
        const char16_t c = m_s[i];
        qsizetype quoteLength = 0;
        if (c == u'"' || c == u'\'')
            quoteLength = 1;
        else if (c == u'\\' && at(i + 1) == u'"')
            quoteLength = 2;
        else if (!isNameChar(c))
            return 0;
        if (i > 0 && isNameChar(m_s[i - 1]))
            return 0;
        // A bare name that is no option needs a ":" or "=" after it.
        if (quoteLength == 0 && c != u'-' && !separatorAhead(i))
            return 0;

        const qsizetype nameStart = i + quoteLength;
        qsizetype core = nameStart;
        while (core < m_n && (m_s[core] == u'-' || m_s[core] == u'.'))
            ++core;
        if (core >= m_n || !(isAsciiLetter(m_s[core]) || m_s[core] == u'_'))
            return 0;
        qsizetype nameEnd = core;
        while (nameEnd < m_n && isNameChar(m_s[nameEnd]))
            ++nameEnd;

        qsizetype keyEnd = nameEnd;
        if (quoteLength == 1) {
            if (at(nameEnd) != c)
                return m_s[nameStart] == u'-' ? attachedPassword(i, quoteLength) : 0;
            keyEnd = nameEnd + 1;
        } else if (quoteLength == 2) {
            if (at(nameEnd) != u'\\' || at(nameEnd + 1) != u'"')
                return m_s[nameStart] == u'-' ? attachedPassword(i, quoteLength) : 0;
            keyEnd = nameEnd + 2;
        }

        qsizetype v = keyEnd;
        while (v < m_n && isBlank(m_s[v]))
            ++v;
        bool flag = false;
        if (v < m_n && isSeparator(m_s[v])) {
            ++v;
            while (v < m_n && isBlank(m_s[v]))
                ++v;
        } else if (quoteLength == 0 && m_s[nameStart] == u'-' && v > keyEnd && v < m_n && m_s[v] != u'-') {
            flag = true;
        } else if (quoteLength > 0 && m_s[nameStart] == u'-' && at(v) == u',') {
            if (const qsizetype end = listedOptionValue(i, quoteLength, nameStart, nameEnd, v))
                return end;
            return attachedPassword(i, quoteLength);
        } else {
            return m_s[nameStart] == u'-' ? attachedPassword(i, quoteLength) : 0;
        }
        if (v >= m_n || m_s[v] == u',' || m_s[v] == u';')
            return 0;

        if (flag) {
            if (!isSecretOption(QStringView(m_s + nameStart, nameEnd - nameStart), wordsBefore(i)))
                return attachedPassword(i, quoteLength);
            return replace(nameEnd, valueEnd(v), u" [redacted]");
        }
        const QString name = QStringView(m_s + core, nameEnd - core).toString();
        if (!AgentDiagnosticRedaction::isSecretName(name)) {
            // "--user=ann:<password>": an option of the command's program
            // that takes a secret, with its value after "=".
            if (quoteLength == 0 && m_s[nameStart] == u'-' && at(keyEnd) == u'='
                && isSecretOption(QStringView(m_s + nameStart, nameEnd - nameStart), wordsBefore(i)))
                return replace(keyEnd, valueEnd(v), u"=[redacted]");
            // "-uuser:password": an attached value that itself holds a colon.
            return m_s[nameStart] == u'-' ? attachedPassword(i, quoteLength) : 0;
        }

        const char16_t first = m_s[v];
        if (first != u'"' && first != u'\'' && first != u'\\') {
            qsizetype word = v;
            while (word < m_n && isAuthSchemeChar(m_s[word]))
                ++word;
            qsizetype credential = word;
            while (credential < m_n && isBlank(m_s[credential]))
                ++credential;
            if (word > v && credential > word && credential < m_n && !endsValue(m_s[credential])) {
                const QStringView scheme(m_s + v, word - v);
                if (isKnownAuthScheme(scheme)) {
                    const qsizetype end = credentialEnd(credential);
                    if (scheme.compare(u"bearer", Qt::CaseInsensitive) == 0)
                        return replace(v, end, u"Bearer [redacted]");
                    return replace(word, end, u" [redacted]");
                }
                // An unknown first word may itself be the secret: the word
                // after it goes too, unless that starts a pair of its own.
                if (isAuthorizationName(name) && !startsPair(credential))
                    return replace(keyEnd, valueEnd(credential), u"=[redacted]");
            }
        }
        return replace(keyEnd, valueEnd(v), u"=[redacted]");
    }

    // Between the words of a command line: blanks, and the quotes, commas
    // and brackets of one written as a list.
    static bool isArgumentGap(char16_t c)
    {
        return isBlank(c) || c == u'"' || c == u'\'' || c == u',' || c == u'[' || c == u'\\';
    }

    // The words of the command that the option at `i` belongs to, nearest
    // first, options left out: back to the start of its command (after ";",
    // "|" or "&"). Only a few words and a bounded stretch are looked at, so
    // the scan stays linear.
    ProgramWords wordsBefore(qsizetype i) const
    {
        constexpr int kWords = 16;
        constexpr qsizetype kReach = 512;
        const qsizetype limit = std::max<qsizetype>(0, i - kReach);
        const auto endsCommand = [](char16_t c) { return c == u';' || c == u'|' || c == u'&'; };
        ProgramWords words;
        qsizetype end = i;
        for (int word = 0; word < kWords; ++word) {
            while (end > limit && isArgumentGap(m_s[end - 1]))
                --end;
            qsizetype start = end;
            while (start > limit && !isArgumentGap(m_s[start - 1]) && !endsCommand(m_s[start - 1]))
                --start;
            if (start == end)
                break;
            if (m_s[start] != u'-')
                words.push_back(QStringView(m_s + start, end - start));
            if (start > 0 && endsCommand(m_s[start - 1]))
                break;
            end = start;
        }
        return words;
    }

    // "-p<password>": a short option with its value attached, of a program
    // that reads a password from it; bare or as a quoted list item ("-p…").
    // `i` is the option's start, or its opening quote.
    qsizetype attachedPassword(qsizetype i, qsizetype quoteLength)
    {
        const qsizetype option = i + quoteLength;
        const qsizetype value = option + 2;
        if (value >= m_n || m_s[option] != u'-' || !isAsciiLetter(m_s[option + 1]) || endsValue(m_s[value]))
            return 0;
        if (!isProgramSecretOption(wordsBefore(i), QStringView(m_s + option, 2)))
            return 0;
        qsizetype end = m_n;
        if (quoteLength == 0) {
            end = valueEnd(value);
        } else {
            const char16_t quote = quoteLength == 1 ? m_s[i] : u'"';
            const qsizetype found = from(value).indexOf(QChar(quote));
            if (found >= 0)
                end = value + found - (quoteLength == 2 ? 1 : 0);
        }
        if (end <= value)
            return 0;
        return replace(value, end, u"[redacted]");
    }

    // ["--api-key","<secret>"]: an option and its value as two items of a
    // list, written as JSON or one level down inside a JSON string. The
    // value's text becomes "[redacted]" inside its quotes, so the list stays
    // a list. `i` is the option's opening quote, `comma` the comma after it.
    qsizetype listedOptionValue(qsizetype i, qsizetype quoteLength, qsizetype nameStart, qsizetype nameEnd,
                                qsizetype comma)
    {
        const char16_t quote = m_s[i];
        qsizetype v = comma + 1;
        while (v < m_n && isBlank(m_s[v]))
            ++v;
        qsizetype inner = 0;
        if (quoteLength == 1 && at(v) == quote)
            inner = v + 1;
        else if (quoteLength == 2 && at(v) == u'\\' && at(v + 1) == u'"')
            inner = v + 2;
        else
            return 0;
        // Another option next is no value.
        if (inner >= m_n || m_s[inner] == u'-')
            return 0;
        if (!isSecretOption(QStringView(m_s + nameStart, nameEnd - nameStart), wordsBefore(i)))
            return 0;
        qsizetype close = m_n;
        if (quoteLength == 2) {
            const qsizetype after = embeddedStringEnd(inner);
            close = after >= inner + 2 && at(after - 2) == u'\\' && at(after - 1) == u'"' ? after - 2 : after;
        } else if (quote == u'"') {
            const qsizetype after = jsonStringEnd(inner);
            close = after > inner && m_s[after - 1] == u'"' ? after - 1 : m_n;
        } else {
            const qsizetype found = from(inner).indexOf(QChar(quote));
            close = found < 0 ? m_n : inner + found;
        }
        if (close <= inner)
            return 0;
        return replace(inner, close, u"[redacted]");
    }

    struct QuoteSearch {
        qsizetype from = std::numeric_limits<qsizetype>::max();
        qsizetype found = -1;
    };

    const QString &m_text;
    const char16_t *m_s;
    const qsizetype m_n;
    const bool m_truncated;
    QString m_out;
    bool m_replaced = false;
    // Where the text not yet copied to m_out begins (after the last marker).
    qsizetype m_pending = 0;
    std::vector<qsizetype> m_runEnd;
    std::vector<qsizetype> m_runBoundary;
    QuoteSearch m_nextDouble;
    QuoteSearch m_nextSingle;
    QuoteSearch m_nextSchemeMark;
    QuoteSearch m_nextSeparator;
};

} // namespace diagnostic_scan

// Field keys and short string values come from a small vocabulary ("model",
// "status", "inProgress") and recur in nearly every record: what sanitising
// makes of each is remembered by its UTF-8 bytes, up to a bound, so that a
// recurring one costs a lookup instead of a trip through QString and back.
// Longer, free texts are cleaned every time.
class RememberedFields {
public:
    struct Key {
        // Empty when the key is left out.
        std::string cleaned;
        bool sensitive = false;
    };

    // The answers for the thread, for this profile.
    static RememberedFields &forProfile(const QString &userProfile)
    {
        thread_local RememberedFields remembered;
        if (remembered.m_profile != userProfile) {
            remembered.m_keys.clear();
            remembered.m_values.clear();
            remembered.m_profile = userProfile;
        }
        return remembered;
    }

    Key key(const std::string &raw)
    {
        if (const auto found = m_keys.find(raw); found != m_keys.end())
            return found->second;
        const QString cleaned = AgentDiagnosticRedaction::cleanText(
            QString::fromStdString(raw), AgentDiagnosticRedaction::kKeyLimit, m_profile);
        Key key{json::key(cleaned), !cleaned.isEmpty() && AgentDiagnosticRedaction::isSensitiveKey(cleaned)};
        remember(m_keys, raw, key);
        return key;
    }

    std::string value(const std::string &raw)
    {
        if (const auto found = m_values.find(raw); found != m_values.end())
            return found->second;
        std::string cleaned = json::key(AgentDiagnosticRedaction::cleanText(
            QString::fromStdString(raw), AgentDiagnosticRedaction::kDefaultTextLimit, m_profile));
        remember(m_values, raw, cleaned);
        return cleaned;
    }

private:
    static constexpr std::size_t kLongest = 64;
    static constexpr std::size_t kMost = 4096;

    template<typename Value>
    static void remember(std::unordered_map<std::string, Value> &map, const std::string &raw, const Value &value)
    {
        if (raw.size() > kLongest)
            return;
        if (map.size() >= kMost)
            map.clear();
        map.emplace(raw, value);
    }

    QString m_profile;
    std::unordered_map<std::string, Key> m_keys;
    std::unordered_map<std::string, std::string> m_values;
};

Json sanitizeNested(const Json &value, const QString &userProfile, int depth);

Json sanitizeMapAt(const Json &map, const QString &userProfile, int depth)
{
    Json result = Json::object();
    if (!map.is_object())
        return result;
    result.get_ref<Json::object_t &>().reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it) {
        RememberedFields::Key key = RememberedFields::forProfile(userProfile).key(it.key());
        if (key.cleaned.empty())
            continue;
        // Assigning to a key that is already there keeps its place and takes
        // the later value.
        result[std::move(key.cleaned)] =
            key.sensitive ? Json("[redacted]") : sanitizeNested(it.value(), userProfile, depth + 1);
    }
    return result;
}

// `depth` is the level `value` sits at; the recursion stops at the bound, so
// a hostile nesting cannot exhaust the stack.
Json sanitizeNested(const Json &value, const QString &userProfile, int depth)
{
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        return json::fromString(nonFiniteText(value.get<double>()));
    if (value.is_null() || value.is_number() || value.is_boolean())
        return value;
    if (value.is_string())
        return Json(RememberedFields::forProfile(userProfile).value(value.get_ref<const std::string &>()));
    if ((value.is_array() || value.is_object()) && depth > AgentDiagnosticRedaction::kMaxDepth)
        return Json(AgentDiagnosticRedaction::kTooDeep);
    if (value.is_array()) {
        Json list = Json::array();
        // A command as a list of arguments: the item after an option that
        // takes a secret is the secret ("--api-key", then the key).
        QStringList earlier;
        bool secretNext = false;
        for (const Json &item : value) {
            if (list.size() >= size_t(AgentDiagnosticRedaction::kListLimit))
                break;
            const std::string *text = item.is_string() ? &item.get_ref<const std::string &>() : nullptr;
            const bool isOption = text && !text->empty() && text->front() == '-';
            if (std::exchange(secretNext, false) && text && !isOption) {
                list.push_back("[redacted]");
                continue;
            }
            if (isOption) {
                const QString option = QString::fromStdString(*text);
                ProgramWords words;
                for (qsizetype k = earlier.size(); k > 0; --k)
                    words.push_back(QStringView(earlier.at(k - 1)));
                const qsizetype equals = option.indexOf(u'=');
                if (equals > 0) {
                    // "--user=ann:<password>"
                    if (isSecretOption(QStringView(option).left(equals), words)) {
                        list.push_back(json::fromString(option.left(equals) + QStringLiteral("=[redacted]")));
                        continue;
                    }
                } else {
                    secretNext = isSecretOption(option, words);
                    if (option.size() > 2 && option.at(1) != u'-'
                        && isProgramSecretOption(words, QStringView(option).left(2))) {
                        list.push_back(json::fromString(option.left(2) + QStringLiteral("[redacted]")));
                        continue;
                    }
                }
            } else if (text) {
                earlier.append(QString::fromStdString(*text));
            }
            list.push_back(sanitizeNested(item, userProfile, depth + 1));
        }
        return list;
    }
    if (value.is_object())
        return sanitizeMapAt(value, userProfile, depth);
    return json::fromString(AgentDiagnosticRedaction::cleanText(json::dumpText(value),
                                                                AgentDiagnosticRedaction::kDefaultTextLimit,
                                                                userProfile));
}

} // namespace

namespace {

// Whether the text may hold the profile in any case. Case folding maps
// letters only, so every ASCII character of the profile that is no letter
// (the separators and the drive's colon of "C:\\Users\\Ann") must stand in
// the text as it is: a text that lacks one is turned away by a plain scan,
// before the costly search that folds every character.
bool mayContainProfile(const QString &text, const QString &profile)
{
    if (text.size() < profile.size())
        return false;
    for (const QChar c : profile) {
        const char16_t unit = c.unicode();
        if (unit < 0x80 && !diagnostic_scan::isAsciiLetter(unit) && !text.contains(c))
            return false;
    }
    return text.contains(profile, Qt::CaseInsensitive);
}

QString cleanOnce(const QString &text, int limit, const QString &profile)
{
    using namespace diagnostic_scan;
    // Only a stretch a little past the limit is cleaned. When the
    // replacements leave too little of it past the limit to be sure that
    // nothing at the cut was a secret split in two, a longer stretch is
    // taken; each round doubles it, so the work stays linear.
    const qsizetype keep = std::max(limit, 0);
    qsizetype size = keep + kCutMargin;
    for (;;) {
        CleanWindow window = collapsedWindow(text, size);
        if (!profile.isEmpty() && mayContainProfile(window.text, profile))
            window.text.replace(profile, QStringLiteral("%USERPROFILE%"), Qt::CaseInsensitive);
        QString value = Scanner(window.text, window.cut).run();
        if (window.cut && value.size() < keep + kCutMargin) {
            size *= 2;
            continue;
        }
        if (window.cut || value.size() > keep)
            return value.left(keep) + QStringLiteral("...");
        return value;
    }
}

// Short texts of a record (levels, components, events, ids, field keys and
// values such as a model or a status) come from a small vocabulary and recur
// in nearly every record, while cleaning one costs more than writing it:
// their cleaned form is remembered, up to a bound. Longer, free texts are
// cleaned every time.
struct RememberedTexts {
    static constexpr qsizetype kLongest = 64;
    static constexpr qsizetype kMost = 4096;

    struct Key {
        QString text;
        int limit;
        friend bool operator==(const Key &, const Key &) = default;
    };
    friend size_t qHash(const Key &key, size_t seed) { return qHashMulti(seed, key.text, key.limit); }

    QString givenProfile;
    // givenProfile trimmed.
    QString profile;
    QHash<Key, QString> cleaned;
};

} // namespace

QString AgentDiagnosticRedaction::cleanText(const QString &text, int limit, const QString &userProfile)
{
    thread_local RememberedTexts remembered;
    // The profile comes as the environment holds it, the same for record
    // after record: it is trimmed once.
    if (remembered.givenProfile != userProfile) {
        remembered.givenProfile = userProfile;
        const QString profile = userProfile.trimmed();
        if (remembered.profile != profile) {
            remembered.cleaned.clear();
            remembered.profile = profile;
        }
    }
    const QString &profile = remembered.profile;
    if (text.size() > RememberedTexts::kLongest)
        return cleanOnce(text, limit, profile);
    RememberedTexts::Key key{text, limit};
    if (const auto it = remembered.cleaned.constFind(key); it != remembered.cleaned.cend())
        return it.value();
    QString value = cleanOnce(text, limit, profile);
    if (remembered.cleaned.size() >= RememberedTexts::kMost)
        remembered.cleaned.clear();
    remembered.cleaned.insert(std::move(key), value);
    return value;
}

namespace {

bool namesSecret(const QString &name)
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
    // Short forms as whole words: "pwd", "bearer" anywhere; "auth" and
    // "pass" only last ("db_pass", "basic_auth"), as "auth_state" and
    // "pass_count" are no secrets.
    if (!words.isEmpty() && isOneOf(words.last(), {"auth", "pass"}))
        return true;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString &word = words.at(i);
        // Whole words only: "release" and "tickets_view" must not match by
        // accident of spelling.
        if (isOneOf(word, {"ticket", "tickets", "lease", "leases", "pwd", "bearer"}))
            return true;
        if (isTokenWordSecret(words, i) || isKeyWordSecret(words, i))
            return true;
    }
    return false;
}

} // namespace

bool AgentDiagnosticRedaction::isSecretName(const QString &name)
{
    // The names before a ":" or "=" in log texts ("error", "status",
    // "failed") recur in nearly every record, while taking one apart into
    // words costs more than scanning its text: short names' answers are
    // remembered, up to a bound.
    static constexpr qsizetype kLongest = 64;
    static constexpr qsizetype kRemembered = 1024;
    if (name.size() > kLongest)
        return namesSecret(name);
    thread_local QHash<QString, bool> remembered;
    if (const auto it = remembered.constFind(name); it != remembered.cend())
        return it.value();
    const bool secret = namesSecret(name);
    if (remembered.size() >= kRemembered)
        remembered.clear();
    remembered.insert(name, secret);
    return secret;
}

bool AgentDiagnosticRedaction::isSensitiveKey(const QString &key)
{
    // Field keys come from a small fixed vocabulary and recur in every
    // record, while taking one apart into words costs more than the rest of
    // its record: the answers are remembered, up to a bound.
    static constexpr qsizetype kRemembered = 1024;
    thread_local QHash<QString, bool> remembered;
    if (const auto it = remembered.constFind(key); it != remembered.cend())
        return it.value();

    const bool sensitive = isSecretName(key) || holdsPrivateContent(key);
    if (remembered.size() >= kRemembered)
        remembered.clear();
    remembered.insert(key, sensitive);
    return sensitive;
}

Json AgentDiagnosticRedaction::sanitizeMap(const Json &map, const QString &userProfile)
{
    return sanitizeMapAt(map, userProfile, 1);
}

Json AgentDiagnosticRedaction::sanitizeValue(const Json &value, const QString &userProfile)
{
    return sanitizeNested(value, userProfile, 1);
}
