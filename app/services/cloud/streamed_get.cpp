#include "services/cloud/streamed_get.h"

#include "core/clock.h"
#include "core/errors.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/network_reply_progress.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

QCoro::Task<int> streamedGet(QNetworkAccessManager *manager, QNetworkRequest request, Clock *clock,
                             StreamedGetLimits limits, std::function<void(const QByteArray &)> onChunk,
                             std::function<void(std::optional<qint64>)> onHead)
{
    if (!manager)
        throw ConnectionError(limits.closedText);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    QPointer<QNetworkReply> reply = manager->get(request);
    const ReplyRelease releaseReply(reply);

    bool expired = false;
    const auto arm = [&](std::chrono::milliseconds limit) {
        return clock->singleShot(limit, [&expired, reply] {
            expired = true;
            if (reply)
                reply->abort();
        });
    };
    const auto checkProgress = [&](std::chrono::milliseconds limit) {
        if (expired)
            throw TimeoutError(limits.timeoutText, limit);
        if (!reply)
            throw ConnectionError(limits.closedText);
    };

    ClockTimer deadline = arm(limits.head);
    while (reply && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !reply->isFinished()) {
        co_await nextReplyProgress(reply);
        checkProgress(limits.head);
    }
    checkProgress(limits.head);
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusValue.isValid())
        throw ConnectionError(reply->errorString());
    const int status = statusValue.toInt();
    if (status != 200)
        co_return status;
    if (onHead) {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        onHead(length.isValid() ? std::optional<qint64>(length.toLongLong()) : std::nullopt);
    }

    deadline = arm(limits.chunk);
    for (;;) {
        if (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->readAll();
            deadline = arm(limits.chunk);
            onChunk(chunk);
            continue;
        }
        if (reply->isFinished())
            break;
        co_await nextReplyProgress(reply);
        checkProgress(limits.chunk);
    }
    if (reply->error() != QNetworkReply::NoError)
        throw ConnectionError(reply->errorString());
    co_return status;
}
