/*
 * Carries a self-test from its outcome to an exit code: a path is picked, the JSON document is
 * written there, and its "ok" member decides between 0 and 1. Failure texts take a separate route,
 * in which an exception becomes text and that text is cleaned of known secrets and then of
 * credential-shaped patterns. The cleaning is not applied by the writer, so a caller has to clean
 * a text before putting it into the document.
 */
#include "services/self_test/self_test_result.h"

#include "core/atomic_file.h"
#include "core/errors.h"
#include "platform/private_temp_folder.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTextStream>

#include <nlohmann/json.hpp>


namespace self_test {

namespace {

struct SelfTestRedaction {
    QRegularExpression pattern;
    QString replacement;
};

// The rules run in list order over the result of the previous one, and are compiled once on first
// use. In the header rule the possessive "\s*+" matters: if it could give back a blank, the
// lookahead would no longer see the scheme name and an already cleaned value would be replaced
// again. In the JSON rule an escaped quote is consumed as a pair, so it does not end the value
// early.
const std::vector<SelfTestRedaction> &selfTestRedactions()
{
    constexpr auto caseless = QRegularExpression::CaseInsensitiveOption;
    static const std::vector<SelfTestRedaction> rules{
        {QRegularExpression(QStringLiteral(R"(Bearer\s+[^\s,;]+)"), caseless), QStringLiteral("Bearer [redacted]")},
        {QRegularExpression(QStringLiteral(R"(Worker\s+[^\s,;]+)"), caseless), QStringLiteral("Worker [redacted]")},
        {QRegularExpression(QStringLiteral(R"(Basic\s+[^\s,;]+)"), caseless), QStringLiteral("Basic [redacted]")},
        // Header form, before the "key=" form so that a cookie's own pairs go
        // with it. A value the scheme rules above already cleaned keeps its
        // scheme ("Authorization: Bearer [redacted]").
        {QRegularExpression(
             QStringLiteral(
                 R"(((?:set-)?cookie|x-api-key|api[_-]?key|authorization)\s*:\s*+(?!(?:bearer|worker|basic)\s+\[redacted\])[^\r\n]+)"),
             caseless),
         QStringLiteral("\\1: [redacted]")},
        {QRegularExpression(QStringLiteral(R"((token|password|api[_-]?key)=([^\s,;]+))"), caseless),
         QStringLiteral("\\1=[redacted]")},
        {QRegularExpression(
             QStringLiteral(R"re("([A-Za-z_]*(?:token|password|api[_-]?key|secret)[A-Za-z_]*)"\s*:\s*"(?:[^"\\]|\\.)*")re"),
             caseless),
         QStringLiteral("\"\\1\": \"[redacted]\"")},
    };
    return rules;
}

} // namespace

// A blank variable counts as unset. The temporary folder is prepared only when the default name is
// really used, so a given path never fails because of it.
std::optional<QString> resultPath(const EnvironmentMap &environment, const QString &variable,
                                  const QString &defaultName)
{
    const QString given = environment.value(variable).trimmed();
    if (!given.isEmpty())
        return given;
    if (defaultName.isEmpty())
        return std::nullopt;
    return userTemporaryFolder() + QLatin1Char('/') + defaultName;
}

QString userTemporaryFolder()
{
    const PrivateTempFolder folder =
        preparePrivateTempFolder(std::filesystem::path(QDir::tempPath().toStdU16String()), "tovira-self-test");
    if (folder.error)
        throw StateError(QStringLiteral("temporary folder cannot be used: ") + QString::fromStdString(folder.error.message()));
    return QString::fromStdU16String(folder.path.u16string());
}

void writeResult(const QString &path, const Json &document)
{
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        throw StateError(QStringLiteral("cannot create the folder ") + parent);
    // Invalid UTF-8 in a string is replaced with U+FFFD; the library's default handler would throw
    // and lose the whole result.
    const std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace);
    atomic_file::write(path, QByteArray::fromStdString(text));
}

// Without a path nothing is written and only the document decides. A failed write gives 1 even
// when "ok" is true.
int finish(const std::optional<QString> &path, const Json &document)
{
    if (path) {
        try {
            writeResult(*path, document);
        } catch (const std::exception &error) {
            QTextStream(stdout) << QStringLiteral("[self-test] result write failed: ") << errorMessage(error) << Qt::endl;
            return 1;
        }
    }
    // A missing "ok", or one that is not a boolean, such as 1 or "true", counts as failure.
    const Json *ok = json::member(document, "ok");
    return ok && ok->is_boolean() && ok->get<bool>() ? 0 : 1;
}

QString sanitize(const QString &text, const QStringList &credentials)
{
    QString cleaned = text;
    // The secrets the test read go first: a pattern could cut one in two.
    for (const QString &credential : credentials) {
        // Replacing an empty string would insert the marker between all characters.
        if (!credential.isEmpty())
            cleaned.replace(credential, QStringLiteral("[REDACTED]"));
    }
    // For example, "token=abc, retry" becomes "token=[redacted], retry", since a value ends at a
    // blank, comma or semicolon.
    for (const SelfTestRedaction &rule : selfTestRedactions())
        cleaned.replace(rule.pattern, rule.replacement);
    return cleaned.trimmed();
}

QString failureText(const std::exception_ptr &failure, const QStringList &credentials)
{
    return sanitize(errorTextForm(failure), credentials);
}

QString timestamp(const DateTime &time)
{
    return time.toUtc().toIso8601();
}

} // namespace self_test
