#pragma once

#include "devcloud/fake_cloud.h"

#include <QtCore/QList>

class ApiService;

// The header fields the sender of a request chose, in the order sent: what
// the fake cloud recorded without the fields Qt's HTTP stack adds to every
// request by itself (Host, Content-Length, Connection, Accept-Encoding,
// Accept-Language, User-Agent).
FakeHeaders chosenHeaders(const FakeRequest &request);

// Sends a marker request through the client, on a connection of its own,
// and waits for its answer, so that whatever the client had started before
// it has reached the cloud and the events already due have run: a test that
// something did not happen asserts it after this. Gives the requests the
// cloud received before the last marker, markers left out.
QList<FakeRequest> requestsBeforeMarker(ApiService &api, FakeCloud &cloud);
