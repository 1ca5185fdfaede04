#pragma once

#include <QtCore/QPointer>

#include <qcoro/qcorotask.h>

class QNetworkReply;

// Resumes on the next sign of progress of a reply: its head, body bytes, its
// end or its destruction. Streamed exchanges wait here between reads.
QCoro::Task<void> nextReplyProgress(QNetworkReply *reply);

// Bounds the reply's own buffer for a reader that takes at most `limit`
// bytes. Unbounded, the reply takes in whatever the network delivers while
// the loop is busy elsewhere, so an endless body grows without limit between
// two looks at it; and while the network stays ahead of the loop the reply
// keeps folding its arrivals into one and never says readyRead, so the
// reader never gets its look. Bounded, the reply stops reading from the
// socket until its bytes are taken.
void boundReplyBuffer(QNetworkReply &reply, qint64 limit);
// The same for a reader that takes a body of any length piece by piece as it
// comes (an event stream, a download to a file).
void boundStreamedReplyBuffer(QNetworkReply &reply);

// Held by an exchange for its reply: however the exchange ends, the reply is
// aborted and freed with it, unless it is gone already (its client, closed
// or destroyed meanwhile, took it along).
class ReplyRelease {
public:
    explicit ReplyRelease(QPointer<QNetworkReply> reply)
        : m_reply(std::move(reply))
    {
    }
    ~ReplyRelease();
    ReplyRelease(const ReplyRelease &) = delete;
    ReplyRelease &operator=(const ReplyRelease &) = delete;

private:
    QPointer<QNetworkReply> m_reply;
};
