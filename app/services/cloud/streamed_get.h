#pragma once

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
    // The TimeoutError's text when either runs out.
    QString timeoutText;
    // The ConnectionError's text when the client is gone.
    QString closedText;
};

// One GET that follows no redirect and keeps no cookie. An answer other than
// 200 gives its status at once, its body unread. For a 200 answer onHead
// (when given) gets the declared Content-Length, or none, before any of the
// body; then onChunk gets the body piece by piece. Either callback may throw
// to stop the transfer; the reply is aborted with it. TimeoutError when a
// limit runs out, ConnectionError when the transfer fails.
QCoro::Task<int> streamedGet(QNetworkAccessManager *manager, QNetworkRequest request, Clock *clock,
                             StreamedGetLimits limits, std::function<void(const QByteArray &)> onChunk,
                             std::function<void(std::optional<qint64>)> onHead = {});
