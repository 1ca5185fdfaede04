/*
 * Picks out what a client itself sent from everything a fake cloud recorded, so that tests can
 * assert on it. A marker request goes through the same client and is waited for, and the recording
 * is then cut at the last marker.
 */
#include "support/sent_requests.h"

#include "services/cloud/api_request.h"
#include "services/cloud/api_service.h"

#include "support/event_loop.h"

namespace {

const QByteArray kMarkerPath = "/api/test-marker";

} // namespace

FakeHeaders chosenHeaders(const FakeRequest &request)
{
    static const QList<QByteArray> added{"host",           "content-length",  "connection",
                                         "accept-encoding", "accept-language", "user-agent"};
    FakeHeaders chosen;
    for (const auto &[name, value] : request.headers) {
        // Names are lowered before the lookup, so the entries of the list must stay lower case.
        if (!added.contains(name.toLower()))
            chosen.push_back({name, value});
    }
    return chosen;
}

QList<FakeRequest> requestsBeforeMarker(ApiService &api, FakeCloud &cloud)
{
    cloud.on("GET", QString::fromLatin1(kMarkerPath), FakeResponse::json(200, "{}"));
    ApiRequest marker;
    marker.path = QStringList{QStringLiteral("api"), QStringLiteral("test-marker")};
    // Closed after its answer, so that it leaves no connection open and no
    // count on the shared client behind.
    marker.connection = ApiConnection::own;
    const ApiAnswer answer = waitForTask(api.fetch(marker));
    EXPECT_EQ(answer.statusCode, 200) << "the marker did not come through";

    const QList<FakeRequest> all = cloud.requests();
    qsizetype end = all.size();
    while (end > 0 && all[end - 1].path != kMarkerPath)
        --end;
    QList<FakeRequest> before;
    // `end` is one past the last marker: for a, marker, b, marker, c it is 4, and a and b are
    // returned. With no marker it is 0 and the list stays empty.
    for (qsizetype i = 0; i + 1 < end; ++i) {
        if (all[i].path != kMarkerPath)
            before.push_back(all[i]);
    }
    return before;
}
