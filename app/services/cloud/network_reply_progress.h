#pragma once

#include <QtCore/QPointer>

#include <qcoro/qcorotask.h>

class QNetworkReply;

// Resumes on the next sign of progress of a reply: its head, body bytes, its
// end or its destruction. Streamed exchanges wait here between reads.
QCoro::Task<void> nextReplyProgress(QNetworkReply *reply);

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
