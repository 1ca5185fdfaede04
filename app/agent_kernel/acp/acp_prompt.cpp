/*
 * Builds the content blocks of a prompt from text, images and files, and turns the agent's answer
 * into a turn result. Images travel inside the prompt as Base64, while other files are only linked
 * by URI. settleAcpPrompt() ties the answer to the event loop, so that updates already posted are
 * delivered before the caller acts on the answer.
 */
#include "agent_kernel/acp/acp_prompt.h"

#include "core/completer.h"
#include "core/read_to_end.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

namespace {

QString acpImageMimeType(const QString &path, const QString &otherType)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("png"))
        return QStringLiteral("image/png");
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return QStringLiteral("image/jpeg");
    if (suffix == QLatin1String("gif"))
        return QStringLiteral("image/gif");
    if (suffix == QLatin1String("webp"))
        return QStringLiteral("image/webp");
    return otherType;
}

// Images that are missing, empty or unreadable are left out.
void appendAcpImageBlocks(Json &blocks, const QStringList &imagePaths, const QString &otherType)
{
    for (const QString &given : imagePaths) {
        const QString path = given.trimmed();
        QFile file(path);
        // isFile() also turns away directories, and the blank test comes first so that an empty
        // path never reaches the file system.
        if (path.isEmpty() || !QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
            continue;
        const std::optional<QByteArray> bytes = readToEnd(file);
        if (!bytes || bytes->isEmpty())
            continue;
        blocks.push_back(Json{{"type", "image"},
                              {"data", bytes->toBase64().toStdString()},
                              {"mimeType", json::fromString(acpImageMimeType(path, otherType))}});
    }
}

// "file:///" and the path's segments (either slash separates them), each
// percent-encoded as a URI component.
QString acpFileUri(const QString &path)
{
    QStringList segments;
    for (const QString &segment : QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'))) {
        if (!segment.isEmpty())
            segments.append(QString::fromLatin1(QUrl::toPercentEncoding(segment, "!'()*~")));
    }
    return QStringLiteral("file:///") + segments.join(QLatin1Char('/'));
}

void appendAcpResourceBlocks(Json &blocks, const QStringList &filePaths)
{
    for (const QString &given : filePaths) {
        const QString path = given.trimmed();
        if (path.isEmpty())
            continue;
        const QStringList parts = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/'),
                                                                                                    Qt::SkipEmptyParts);
        // A path of slashes alone has no parts, so the path itself serves as the name: "/" is
        // named "/".
        const QString name = parts.isEmpty() ? path : parts.constLast();
        blocks.push_back(Json{{"type", "resource_link"},
                              {"uri", json::fromString(acpFileUri(path))},
                              {"name", json::fromString(name)}});
    }
}

} // namespace

Json acpPromptBlocks(const QString &text, const QStringList &imagePaths, const QStringList &filePaths,
                     const QString &otherImageType)
{
    Json blocks = Json::array();
    // The text block is added even when the text is empty, so the array always has a first block.
    blocks.push_back(Json{{"type", "text"}, {"text", json::fromString(text)}});
    appendAcpImageBlocks(blocks, imagePaths, otherImageType);
    appendAcpResourceBlocks(blocks, filePaths);
    return blocks;
}

KernelTurnResult acpStopReasonResult(const Json &answer)
{
    // An answer that is not an object is treated like one without a stop reason, and so counts as
    // completed.
    const std::optional<QString> given = answer.is_object() ? json::presentTextForm(answer, "stopReason") : std::nullopt;
    const QString reason = given ? *given : QStringLiteral("end_turn");
    if (reason == QLatin1String("end_turn") || reason == QLatin1String("stop") || reason == QLatin1String("completed"))
        return {QStringLiteral("completed"), QString(), KernelFailureKind::none};
    if (reason == QLatin1String("cancelled"))
        return {QStringLiteral("cancelled"), QString(), KernelFailureKind::none};
    // The reason is kept in the message: "max_tokens" gives "failed" with "stopReason:
    // max_tokens".
    return {QStringLiteral("failed"), QStringLiteral("stopReason: ") + reason, KernelFailureKind::none};
}

QCoro::Task<void> afterPostedAcpEvents()
{
    QCoreApplication *application = QCoreApplication::instance();
    // Without an application object there is nothing to post to, and waiting on the completer
    // would never end.
    if (!application)
        co_return;
    const Completer<void> turned;
    // Qt delivers posted events of equal priority in the order they were posted, so this call runs
    // after those already queued for the thread. The lambda's copy shares its completion with
    // `turned`.
    QMetaObject::invokeMethod(application, [turned] { turned.complete(); }, Qt::QueuedConnection);
    co_await turned;
}

QCoro::Task<AcpSettled> settleAcpPrompt(QCoro::Task<JsonValue> prompt)
{
    // Settling first turns a failure into a value, so the wait for posted events also happens
    // after a failed prompt.
    AcpSettled answered = co_await settleAcpRequest(std::move(prompt));
    co_await afterPostedAcpEvents();
    co_return answered;
}
