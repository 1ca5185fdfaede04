#include "services/cloud/network_reply_progress.h"

#include "core/completer.h"

#include <QtNetwork/QNetworkReply>

QCoro::Task<void> nextReplyProgress(QNetworkReply *reply)
{
    const Completer<void> event;
    const auto wake = [event] { event.complete(); };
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

ReplyRelease::~ReplyRelease()
{
    if (m_reply) {
        m_reply->abort();
        m_reply->deleteLater();
    }
}
