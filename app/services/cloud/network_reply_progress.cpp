/*
 * Lets a coroutine wait on a network reply's signals, caps how much the reply buffers, and aborts
 * and frees the reply when its holder goes.
 */
#include "services/cloud/network_reply_progress.h"

#include "core/completer.h"

#include <QtNetwork/QNetworkReply>

#include <algorithm>

QCoro::Task<void> nextReplyProgress(QNetworkReply *reply)
{
    const Completer<void> event;
    const auto wake = [event] { event.complete(); };
    // Destruction is listened for too: a reply freed before it finishes would otherwise leave the
    // waiter suspended forever.
    const QMetaObject::Connection connections[] = {
        QObject::connect(reply, &QNetworkReply::metaDataChanged, wake),
        QObject::connect(reply, &QNetworkReply::readyRead, wake),
        QObject::connect(reply, &QNetworkReply::finished, wake),
        QObject::connect(reply, &QObject::destroyed, wake),
    };
    co_await event;
    for (const auto &connection : connections)
        QObject::disconnect(connection);
}

namespace {

constexpr qint64 kMostBuffered = qint64(1) << 20;

} // namespace

void boundReplyBuffer(QNetworkReply &reply, qint64 limit)
{
    // Qt takes a size of 0 as unlimited, hence the floor of 1. The extra byte shows an overrun: a
    // limit of 100 buffers 101.
    reply.setReadBufferSize(std::clamp<qint64>(limit + 1, 1, kMostBuffered));
}

void boundStreamedReplyBuffer(QNetworkReply &reply)
{
    reply.setReadBufferSize(kMostBuffered);
}

ReplyRelease::~ReplyRelease()
{
    if (m_reply) {
        m_reply->abort();
        m_reply->deleteLater();
    }
}
