#pragma once

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

// A shared network client that counts the replies it finished, so a route
// test can tell a request on the shared connection from a one-off one.
class CountingNetworkClient : public QNetworkAccessManager {
public:
    CountingNetworkClient()
    {
        connect(this, &QNetworkAccessManager::finished, this, [this](QNetworkReply *) { ++finishedReplies; });
    }

    int finishedReplies = 0;
};
