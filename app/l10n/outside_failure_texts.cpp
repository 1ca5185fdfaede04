/*
 * Recognises a few failure texts by their whole trimmed wording and gives a fixed Chinese sentence
 * for each; outsideFailureText hands back the input, untrimmed, when none fits.
 */
#include "l10n/outside_failure_texts.h"

#include <QtCore/QRegularExpression>

namespace {

struct KnownText {
    const char *outside;
    const char *own;
};

// The cloud's refusals for a thing it does not hold (404), by what it names.
const KnownText kNotFound[] = {
    {"session", "找不到这个会话，它可能已被删除。"},
    {"project", "找不到这个项目，它可能已被删除。"},
    {"file", "找不到这个文件，它可能已被删除。"},
    {"attachment", "找不到这个附件，它可能已被删除。"},
    {"device", "找不到这台设备，它可能已退出登录。"},
};

} // namespace

std::optional<QString> knownOutsideFailureText(const QString &text)
{
    const QString bare = text.trimmed();
    // An agent's word for a turn it stopped on request.
    if (bare.compare(QLatin1String("Aborted"), Qt::CaseInsensitive) == 0
        || bare.compare(QLatin1String("This operation was aborted"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("任务已中止。");
    // The word in front is optional, so a bare "Not found" matches too, with an empty first
    // capture.
    static const QRegularExpression notFound(QStringLiteral("^(?:([A-Za-z ]+) )?not found$"),
                                             QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = notFound.match(bare);
    // "HTTP 404" fails the pattern, so its capture is empty, no row fits and it ends at the
    // general sentence. "Session not found" captures "Session", which in lower case picks the
    // first row.
    if (match.hasMatch() || bare == QLatin1String("HTTP 404")) {
        const QString what = match.captured(1).trimmed().toLower();
        for (const KnownText &known : kNotFound) {
            if (what == QLatin1String(known.outside))
                return QString::fromUtf8(known.own);
        }
        return QStringLiteral("云端找不到所需的内容，它可能已被删除。");
    }
    return std::nullopt;
}

QString outsideFailureText(const QString &text)
{
    return knownOutsideFailureText(text).value_or(text);
}
