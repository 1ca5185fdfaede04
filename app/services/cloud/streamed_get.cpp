/*
 * Runs one GET whose body is handed on in pieces while clock timers bound the waiting.
 * streamedGetAnswer waits for the status, lets onHead accept or decline the body, then alternates
 * between draining what is buffered and waiting for progress. A timer that fires notes its limit
 * and aborts the reply; the coroutine raises the TimeoutError when it next wakes. streamedGet is
 * the same transfer with an onHead that accepts status 200 alone.
 */
#include "services/cloud/streamed_get.h"

#include "core/clock.h"
#include "core/errors.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/network_reply_progress.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

QCoro::Task<StreamedGetHead> streamedGetAnswer(QNetworkAccessManager *manager, QNetworkRequest request, Clock *clock,
                                               StreamedGetLimits limits,
                                               std::function<bool(const StreamedGetHead &)> onHead,
                                               std::function<void(const QByteArray &)> onChunk)
{
    if (!manager)
        throw ConnectionError(limits.closedText);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // The QPointer turns null if the reply is destroyed during a wait, for instance together with
    // its manager; checkProgress then raises the closed text.
    QPointer<QNetworkReply> reply = manager->get(request);
    const ReplyRelease releaseReply(reply);
    boundStreamedReplyBuffer(*reply);

    // The limit that ran out, once one has.
    std::optional<std::chrono::milliseconds> expired;
    const auto arm = [&](std::chrono::milliseconds limit) {
        return clock->singleShot(limit, [&expired, reply, limit] {
            expired = limit;
            if (reply)
                reply->abort();
        });
    };
    // Expiry is tested first, because an abort by a timer would otherwise surface as a
    // ConnectionError.
    const auto checkProgress = [&] {
        if (expired)
            throw TimeoutError(limits.timeoutText, *expired);
        if (!reply)
            throw ConnectionError(limits.closedText);
    };

    ClockTimer deadline = arm(limits.head);
    // A reply can finish without ever having a status, as when the connection is refused; that
    // ends the loop too and is raised below.
    while (reply && !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() && !reply->isFinished()) {
        co_await nextReplyProgress(reply);
        checkProgress();
    }
    checkProgress();
    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusValue.isValid())
        throw ConnectionError(reply->errorString());
    StreamedGetHead head;
    head.status = statusValue.toInt();
    for (const auto &[name, value] : reply->rawHeaderPairs())
        head.headers.push_back({name, value});
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid())
        head.contentLength = length.toLongLong();
    if (!onHead(head))
        co_return head;

    // Armed once for the whole body, whereas deadline is armed anew after each piece.
    ClockTimer wholeBody = limits.body ? arm(*limits.body) : ClockTimer();
    deadline = arm(limits.chunk);
    for (;;) {
        // Buffered bytes are drained before isFinished() is asked, so the last piece of a finished
        // reply still reaches onChunk.
        if (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->readAll();
            deadline = arm(limits.chunk);
            onChunk(chunk);
            continue;
        }
        if (reply->isFinished())
            break;
        co_await nextReplyProgress(reply);
        checkProgress();
    }
    checkProgress();
    if (reply->error() != QNetworkReply::NoError)
        throw ConnectionError(reply->errorString());
    co_return head;
}

QCoro::Task<int> streamedGet(QNetworkAccessManager *manager, QNetworkRequest request, Clock *clock,
                             StreamedGetLimits limits, std::function<void(const QByteArray &)> onChunk,
                             std::function<void(std::optional<qint64>)> onHead)
{
    // With a 404 this gives false, so neither callback of the caller runs and 404 is the result.
    const std::function<bool(const StreamedGetHead &)> takeOk = [onHead](const StreamedGetHead &head) {
        if (head.status != 200)
            return false;
        if (onHead)
            onHead(head.contentLength);
        return true;
    };
    QCoro::Task<StreamedGetHead> streaming =
        streamedGetAnswer(manager, std::move(request), clock, std::move(limits), takeOk, std::move(onChunk));
    const StreamedGetHead head = co_await std::move(streaming);
    co_return head.status;
}
