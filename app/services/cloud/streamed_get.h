#pragma once

#include "services/cloud/api_request.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtNetwork/QNetworkRequest>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class Clock;
class QNetworkAccessManager;

// The limits of one streamed GET.
struct StreamedGetLimits {
    // The head must arrive within this.
    std::chrono::milliseconds head;
    // At most this between two pieces of the body.
    std::chrono::milliseconds chunk;
    // The TimeoutError's text when a limit runs out.
    QString timeoutText;
    // The ConnectionError's text when the client is gone.
    QString closedText;
    // The whole body, counted from the head, must arrive within this; none
    // bounds only the gaps between pieces.
    std::optional<std::chrono::milliseconds> body = std::nullopt;
};

// The head of a streamed answer.
struct StreamedGetHead {
    int status = 0;
    HttpHeaders headers;
    // The declared Content-Length, or none.
    std::optional<qint64> contentLength;
};

// One GET that follows no redirect and keeps no cookie. Once the head is in,
// onHead decides from it whether the body is wanted: false gives the head at
// once, its body unread; true hands the body to onChunk piece by piece, and
// the head is given after the last piece. Either callback may throw to stop
// the transfer; the reply is aborted with it. TimeoutError when a limit runs
// out, ConnectionError when the transfer fails.
QCoro::Task<StreamedGetHead> streamedGetAnswer(QNetworkAccessManager *manager, QNetworkRequest request, Clock *clock,
                                               StreamedGetLimits limits,
                                               std::function<bool(const StreamedGetHead &)> onHead,
                                               std::function<void(const QByteArray &)> onChunk);

// streamedGetAnswer for the answers of 200 alone. Any other status is given
// at once, its body unread. For a 200 answer onHead (when given) gets the
// declared Content-Length, or none, before any of the body.
QCoro::Task<int> streamedGet(QNetworkAccessManager *manager, QNetworkRequest request, Clock *clock,
                             StreamedGetLimits limits, std::function<void(const QByteArray &)> onChunk,
                             std::function<void(std::optional<qint64>)> onHead = {});
