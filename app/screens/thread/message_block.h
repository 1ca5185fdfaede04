#pragma once

#include <QtCore/QString>
#include <QtCore/QUrl>

#include <optional>

struct PushMessage;

// How the thread draws one timeline message (first match wins).
enum class ThreadItemKind {
    activity,          // activity, status and stream-error lines
    inlineImage,       // an image without a bubble
    file,              // a bubble with a file tile
    userText,          // plain selectable text
    streamDelta,       // an unfinished agent stream: plain text
    markdownReply,     // a final agent reply: Markdown with formulas
};

ThreadItemKind threadItemKindOf(const PushMessage &message);

// Activity blocks: whether the line is drawn as an error, and its label (a
// localisation key) by the trimmed stage.
bool isActivityError(const PushMessage &message);
QString activityLabelKey(const PushMessage &message);

// Where a click on a link in a message goes.
struct ThreadLinkRoute {
    enum class Kind { ignored, localFile, cloudFile, external };

    Kind kind = Kind::ignored;
    QUrl url;
    QString localPath;  // localFile
    QString fileId;     // cloudFile
    QString sessionId;  // cloudFile: the link's session_id, else the message's
    QString fileName;   // cloudFile and localFile

    friend bool operator==(const ThreadLinkRoute &, const ThreadLinkRoute &) = default;
};

namespace MessageBlock {

// Whether a URI names a file of the cloud file service: the API's host, its
// scheme or none, and a path segment "files" followed by at least one more.
bool isToviraFileUri(const QUrl &uri, const QUrl &apiBaseUrl);
// The first Markdown link target of the text that is a local file or a cloud
// file; none otherwise.
std::optional<QUrl> fileLinkHref(const QString &displayText, const QUrl &apiBaseUrl);
// A click on a link: local files and the cloud's files open through the file
// actions; every other link goes through the one launcher rule (http, https,
// mailto), anything else is ignored.
ThreadLinkRoute routeLink(const QString &linkText, const QString &target, const QString &messageSessionId,
                          const QUrl &apiBaseUrl);

} // namespace MessageBlock
