/*
 * Holds the decisions a thread view needs about a message and its links, as functions without side
 * effects. One group sorts a message into a drawing kind and picks the label and error look of
 * activity lines. The other reads URLs: cloudFileIdOf() finds the file id, and both the link
 * search and the click routing build on it.
 */
#include "screens/thread/message_block.h"

#include "markdown/external_link.h"
#include "models/push_message.h"
#include "services/desktop/file_action_service.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrlQuery>

namespace {

// The segment after "files" in a path, if any.
std::optional<QString> cloudFileIdOf(const QUrl &uri)
{
    // Empty segments are dropped, so doubled slashes do no harm. "/v1/files/ab/raw" gives "ab",
    // while a path that ends in "files" gives none because the loop needs a following segment.
    const QStringList segments = uri.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        if (segments[i] == QLatin1String("files"))
            return QUrl::fromPercentEncoding(segments[i + 1].toUtf8());
    }
    return std::nullopt;
}

} // namespace

// The order of the tests decides. An inline image also counts as a file, so it is tested before
// files, and both come before the sender: a picture sent by the user is inlineImage, not userText.
// A stream message turns from streamDelta into markdownReply once isFinal is set.
ThreadItemKind threadItemKindOf(const PushMessage &message)
{
    if (message.renderTarget == QLatin1String("activity"))
        return ThreadItemKind::activity;
    if (message.isInlineImageAttachment())
        return ThreadItemKind::inlineImage;
    if (message.isFile())
        return ThreadItemKind::file;
    if (message.isFromUser())
        return ThreadItemKind::userText;
    if (message.msgType == QLatin1String("stream") && !message.isFinal)
        return ThreadItemKind::streamDelta;
    return ThreadItemKind::markdownReply;
}

bool isActivityError(const PushMessage &message)
{
    const QString stage = message.stage.trimmed();
    return message.msgType == QLatin1String("stream_error") || stage == QLatin1String("error")
        || stage.endsWith(QLatin1String("_failed"));
}

QString activityLabelKey(const PushMessage &message)
{
    static const QHash<QString, QString> labels{
        {QStringLiteral("commentary"), QStringLiteral("进度")},
        {QStringLiteral("reasoning"), QStringLiteral("思考")},
        {QStringLiteral("plan"), QStringLiteral("计划")},
        {QStringLiteral("command_started"), QStringLiteral("运行命令")},
        {QStringLiteral("command_output"), QStringLiteral("命令输出")},
        {QStringLiteral("command_completed"), QStringLiteral("命令完成")},
        {QStringLiteral("file_change"), QStringLiteral("修改文件")},
        {QStringLiteral("diff"), QStringLiteral("变更")},
        {QStringLiteral("step_started"), QStringLiteral("开始处理")},
        {QStringLiteral("step_ended"), QStringLiteral("处理完成")},
        {QStringLiteral("tool"), QStringLiteral("调用工具")},
        {QStringLiteral("tool_called"), QStringLiteral("调用工具")},
        {QStringLiteral("tool_started"), QStringLiteral("调用工具")},
        {QStringLiteral("tool_running"), QStringLiteral("工具运行中")},
        {QStringLiteral("tool_progress"), QStringLiteral("工具运行中")},
        {QStringLiteral("tool_success"), QStringLiteral("工具完成")},
        {QStringLiteral("tool_completed"), QStringLiteral("工具完成")},
        {QStringLiteral("tool_failed"), QStringLiteral("工具失败")},
        {QStringLiteral("approval"), QStringLiteral("等待确认")},
    };
    // A listed stage wins over the error check, so "tool_failed" gets its own label. "error" is
    // not listed and falls through to the general error label, and an unknown stage to the general
    // activity label.
    if (const auto found = labels.constFind(message.stage.trimmed()); found != labels.cend())
        return found.value();
    return isActivityError(message) ? QStringLiteral("错误") : QStringLiteral("活动");
}

bool MessageBlock::isToviraFileUri(const QUrl &uri, const QUrl &apiBaseUrl)
{
    // Without this check an empty API host would equal the empty host of a relative link such as
    // "/files/7".
    if (!apiBaseUrl.isValid() || apiBaseUrl.host().isEmpty())
        return false;
    if (uri.host().compare(apiBaseUrl.host(), Qt::CaseInsensitive) != 0)
        return false;
    // A link without a scheme passes, as in "//host/files/7".
    if (!uri.scheme().isEmpty() && uri.scheme().compare(apiBaseUrl.scheme(), Qt::CaseInsensitive) != 0)
        return false;
    return cloudFileIdOf(uri).has_value();
}

std::optional<QUrl> MessageBlock::fileLinkHref(const QString &displayText, const QUrl &apiBaseUrl)
{
    // Captures what stands between "](" and the next ")". The pattern is static, so it is compiled
    // once.
    static const QRegularExpression target(QStringLiteral(R"(\]\(([^)]+)\))"));
    for (const QRegularExpressionMatch &match : target.globalMatch(displayText)) {
        const QUrl uri(match.captured(1).trimmed(), QUrl::StrictMode);
        // A malformed target is skipped and the search goes on, so it does not hide a usable link
        // later in the text.
        if (!uri.isValid())
            continue;
        if (uri.scheme() == QLatin1String("file") || isToviraFileUri(uri, apiBaseUrl))
            return uri;
    }
    return std::nullopt;
}

ThreadLinkRoute MessageBlock::routeLink(const QString &linkText, const QString &target,
                                        const QString &messageSessionId, const QUrl &apiBaseUrl)
{
    ThreadLinkRoute route;
    const QString trimmed = target.trimmed();
    if (trimmed.isEmpty())
        return route;
    const QUrl uri(trimmed, QUrl::StrictMode);
    if (!uri.isValid())
        return route;
    // The url is set before the kind is known, so an ignored route still carries it when the
    // target was valid. Blank or malformed targets return with an empty url.
    route.url = uri;
    // QUrl stores schemes in lower case, so "FILE:" matches too.
    if (uri.scheme() == QLatin1String("file")) {
        route.kind = ThreadLinkRoute::Kind::localFile;
        route.localPath = uri.toLocalFile();
        route.fileName = FileActionService::inferFileName(uri.toString());
        return route;
    }
    // The host decides here, whatever the scheme.
    if (apiBaseUrl.isValid() && !apiBaseUrl.host().isEmpty()
        && uri.host().compare(apiBaseUrl.host(), Qt::CaseInsensitive) == 0) {
        // A link to the API host without a file id is not dropped; it falls through to the
        // external rule below.
        if (const std::optional<QString> fileId = cloudFileIdOf(uri); fileId && !fileId->isEmpty()) {
            route.kind = ThreadLinkRoute::Kind::cloudFile;
            route.fileId = *fileId;
            // The link's own session wins: with "session_id=s2" in a message of session s1 the
            // route carries s2.
            const QString linkSession = QUrlQuery(uri).queryItemValue(QStringLiteral("session_id"), QUrl::FullyDecoded);
            route.sessionId = linkSession.isEmpty() ? messageSessionId : linkSession;
            route.fileName = FileActionService::inferFileName(uri.toString(), linkText);
            return route;
        }
    }
    if (isExternalLinkAllowed(uri))
        route.kind = ThreadLinkRoute::Kind::external;
    return route;
}
