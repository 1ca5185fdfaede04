/*
 * Plays the account sync service on a FakeCloud, with pulls, acknowledgements, snapshots, turns
 * and attachment uploads working on one shared State that the public methods script and read.
 * Queued batches wait for a pull; a pull that finds none and asks to wait is held as an open
 * stream until a batch is queued or the polls are released. Sending a queued batch moves the
 * cursor and records the bytes, so a repeated pull gets the same answer. An accepted turn can be
 * echoed into the same queue. The routes hold the State weakly and can therefore outlive this
 * object.
 */
#include "devcloud/fake_account_sync_server.h"

#include "core/sha256.h"
#include "services/account_sync/account_sync_event.h"

#include "devcloud/sync_events.h"

#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

#include <deque>
#include <map>

// All that the routes and the public methods share. The cloud is borrowed, not owned.
struct FakeAccountSyncServer::State {
    FakeCloud *cloud = nullptr;
    // A queued answer: a batch document, or a scripted response.
    struct PullAnswer {
        // When set, the batch is sealed at the moment it is sent; when empty, the response below
        // is returned as it stands.
        std::optional<Json> batch;
        FakeResponse response;
    };
    std::deque<PullAnswer> queued;
    // A held poll: the cloud's stream that answers it, and the cursor it
    // pulls from.
    struct HeldPoll {
        int stream = 0;
        QString since;
    };
    // Held polls not yet released.
    std::vector<HeldPoll> held;
    // Every batch sent, by the cursor it continues: the service answers from
    // the client's cursor, so a client that never took a batch in (it
    // aborted the pull while the answer was on its way) gets the same batch
    // again when it pulls from that cursor once more.
    QHash<QString, QByteArray> sentFrom;
    // Numbers the batch ids b1, b2 and so on, counting empty batches as well as queued ones.
    int batchesMade = 0;
    // The position after the latest batch sent, which an empty batch repeats.
    QString cursorToken = QStringLiteral("tok-0");
    qint64 cursorSeq = 0;
    QStringList acks;

    QString snapshotId = QStringLiteral("snap-0");
    qint64 snapshotThrough = 0;
    QString snapshotNextToken = QStringLiteral("tok-0");
    // One page without entities, so that "page-0" can be fetched before any snapshot was set.
    std::vector<std::vector<Json>> snapshotPages{{}};
    QStringList snapshotKeys;

    TurnHandler turnHandler;
    bool echo = false;
    // Requests seen per Idempotency-Key, repeated and refused ones included.
    QHash<QString, int> turnKeys;
    // The body of the first successful request for each key.
    QHash<QString, Json> accepted;
    QHash<QString, QString> turnIds;
    qint64 echoSeq = 0;

    qint64 chunkSize = 1024;
    // Replaces the computed chunk count in the answer of init.
    std::optional<qint64> claimedTotal;
    // Answers given to chunk uploads ahead of the normal handling, one per request.
    std::deque<FakeResponse> chunkScript;
    struct Attachment {
        QString id;
        qint64 byteSize = 0;
        QString sha256;
        bool complete = false;
        bool cancelled = false;
    };
    QHash<QString, Attachment> attachments; // by client upload id
    QHash<QString, QString> uploadIdByAttachment;
    // By attachment id, then by chunk index, so chunks may arrive in any order.
    QHash<QString, QHash<qint64, QByteArray>> chunks;

    // A batch without events that stays where the cursor is: both sequence numbers equal
    // cursorSeq, so sealing it does not move the position, though it still uses up a batch id.
    QByteArray emptyBatch()
    {
        std::vector<Json> none;
        Json batch = syncBatchJson(none, cursorToken);
        batch["first_seq"] = cursorSeq;
        batch["last_seq"] = cursorSeq;
        return sealed(std::move(batch));
    }

    // A unique batch id, the cursor taken over, the digest renewed.
    QByteArray sealed(Json batch)
    {
        // The id goes in before the digest is renewed, and nothing in the batch changes after
        // that.
        batch["batch_id"] = json::fromString(QStringLiteral("b%1").arg(++batchesMade));
        resealBatchJson(batch);
        cursorToken = json::text(batch, "next_token");
        // A batch without a last_seq leaves the sequence number where it was.
        cursorSeq = json::integerOr(batch, "last_seq", cursorSeq);
        return json::dump(batch);
    }

    // The queued batch sent from the cursor, recorded for a pull from the
    // same cursor.
    QByteArray sendQueuedBatch(const QString &since)
    {
        // Needs a non-empty queue whose front holds a batch, not a scripted response; both callers
        // check that first.
        Json batch = std::move(*queued.front().batch);
        queued.pop_front();
        const QByteArray body = sealed(std::move(batch));
        sentFrom.insert(since, body);
        return body;
    }

    // Tries its answers in a fixed order: the batch already sent from this cursor, the front of
    // the queue, an empty batch, and last a held stream.
    FakeResponse pull(const FakeRequest &request)
    {
        const QString since = request.query(QStringLiteral("since")).value_or(QString());
        // Comes before the queue so that a retry does not use up the next batch. If a pull from
        // tok-0 got b1, another pull from tok-0 gets the same bytes, and the next queued batch
        // waits for a cursor with no recorded answer.
        if (const auto sent = sentFrom.constFind(since); sent != sentFrom.cend())
            return FakeResponse::json(200, *sent);
        if (!queued.empty()) {
            if (queued.front().batch)
                return FakeResponse::json(200, sendQueuedBatch(since));
            const FakeResponse scripted = queued.front().response;
            queued.pop_front();
            return scripted;
        }
        // A missing or non-numeric value reads as 0, which means answer at once.
        const qint64 wait = request.query(QStringLiteral("wait_seconds")).value_or(QString()).toLongLong();
        if (wait < 1)
            return FakeResponse::json(200, emptyBatch());
        // The cloud makes this answer's stream as soon as the handler
        // returns, so it gets the next index.
        held.push_back({cloud->streamCount(), since});
        // Only the status and headers go out now; releaseHeld writes the body and ends the stream.
        FakeResponse response = FakeResponse::streamed(200);
        response.headers = {{"Content-Type", "application/json"}};
        return response;
    }

    // Answers the held polls in the order they came in. If two wait on the same cursor, the first
    // takes the queued batch and the second finds it in sentFrom, so both get the same bytes.
    void releaseHeld()
    {
        // Takes the list out first, so a poll that arrives meanwhile joins a fresh list instead of
        // changing the one being walked.
        const std::vector<HeldPoll> waiting = std::exchange(held, {});
        for (const HeldPoll &poll : waiting) {
            FakeStream stream = cloud->stream(poll.stream);
            // A poll the client gave up is dropped before it can use up a queued batch.
            if (!stream.isOpen())
                continue;
            QByteArray body;
            // The stream has already begun with status 200, so a scripted response at the front of
            // the queue cannot be sent here: the poll gets an empty batch and the script stays for
            // the next pull.
            if (const auto sent = sentFrom.constFind(poll.since); sent != sentFrom.cend())
                body = *sent;
            else if (!queued.empty() && queued.front().batch)
                body = sendQueuedBatch(poll.since);
            else
                body = emptyBatch();
            stream.write(body);
            stream.finish();
        }
    }

    // The index must be below the number of pages; the route checks it.
    QByteArray snapshotPage(std::size_t index) const
    {
        Json page = Json::object();
        page["snapshot_id"] = json::fromString(snapshotId);
        page["through_seq"] = snapshotThrough;
        page["entities"] = snapshotPages[index];
        const bool more = index + 1 < snapshotPages.size();
        page["has_more"] = more;
        // Each page names the one after it: of three pages, page 0 gives "page-1", page 1 gives
        // "page-2" and the last gives an empty token.
        page["next_page_token"] = json::fromString(more ? QStringLiteral("page-%1").arg(index + 1) : QString());
        page["page_sha256"] = "";
        // The digest is computed before it is stored in the page, since it cannot cover its own
        // value.
        page["page_sha256"] = json::fromString(AccountSyncEvent::canonicalSha256(page));
        return json::dump(page);
    }

    // Serves new turns and inputs to a running turn alike. A turn handler, when set, decides the
    // answer; the counting and recording around it stay the same.
    FakeResponse turn(const FakeRequest &request)
    {
        const QString key = QString::fromUtf8(request.header("Idempotency-Key").value_or(QByteArray()));
        // Counted before the answer is known, so failed attempts show up too.
        ++turnKeys[key];
        FakeResponse response;
        if (turnHandler) {
            response = turnHandler(request);
        } else {
            // Derived from the key, so a retry with the same key is told the same turn id.
            const QString turnId = turnIds.value(key, QStringLiteral("turn-") + key);
            Json body = Json::object();
            body["turn_id"] = json::fromString(turnId);
            response = FakeResponse::json(202, json::dump(body));
        }
        // A refused request leaves its key unrecorded, so a later retry can still be accepted; a
        // repeat of an accepted one is neither recorded nor echoed again.
        if (response.status >= 200 && response.status < 300 && !accepted.contains(key)) {
            accepted.insert(key, request.json());
            if (echo && !request.path.endsWith("/inputs"))
                queueEcho(request, key);
        }
        return response;
    }

    // The server's copy of the user message of an accepted turn.
    void queueEcho(const FakeRequest &request, const QString &clientTurnId)
    {
        const Json body = request.json();
        // "/api/v1/sessions/s1/turns" splits into an empty first part, api, v1, sessions, s1 and
        // turns, so index 4 is the session id. Decoding comes after the split, so that an encoded
        // slash in the id does not shift the parts.
        const QList<QByteArray> segments = request.path.split('/');
        const QString sessionId = QUrl::fromPercentEncoding(segments.value(4));
        Json payload = Json::object();
        payload["session_id"] = json::fromString(sessionId);
        payload["client_message_id"] = json::fromString(clientTurnId);
        payload["client_turn_id"] = json::fromString(clientTurnId);
        payload["turn_id"] = json::fromString(QStringLiteral("turn-") + clientTurnId);
        payload["sender"] = "user";
        payload["content"] = body.contains("text") ? body["text"] : Json("");
        payload["status"] = "sent";
        payload["message_seq"] = cursorSeq + 1;
        EventSpec spec;
        spec.type = QStringLiteral("message.upsert");
        // Leaves one number for each answer still queued: with the cursor at 10 and two waiting,
        // the echo gets 13.
        spec.seq = cursorSeq + 1 + qint64(queued.size());
        spec.entityId = QStringLiteral("msg-") + clientTurnId;
        spec.payload = payload;
        spec.sessionId = sessionId;
        const std::vector<Json> events{syncEventJson(spec)};
        // Goes straight into the queue, unlike queueBatch, so it does not release polls that are
        // being held.
        queued.push_back({syncBatchJson(events, QStringLiteral("tok-%1").arg(spec.seq)), {}});
    }

    // Finds the client upload id for a path such as /api/v1/attachments/att-u1/complete, where
    // index 4 is the attachment id; an unknown id gives an empty string.
    QString uploadOf(const FakeRequest &request) const
    {
        const QList<QByteArray> segments = request.path.split('/');
        return uploadIdByAttachment.value(QUrl::fromPercentEncoding(segments.value(4)));
    }

    // Idempotent by client_upload_id: the first request fixes the size and digest, and a repeat
    // gets the same attachment id with its current state.
    FakeResponse init(const FakeRequest &request)
    {
        const Json body = request.json();
        const QString upload = json::text(body, "client_upload_id");
        Attachment &attachment = attachments[upload];
        // The lookup above creates a missing entry, so an empty id marks a new upload.
        if (attachment.id.isEmpty()) {
            attachment.id = QStringLiteral("att-") + upload;
            attachment.byteSize = json::integerOr(body, "byte_size", 0);
            attachment.sha256 = json::text(body, "sha256");
            uploadIdByAttachment.insert(attachment.id, upload);
        }
        Json answer = Json::object();
        answer["attachment_id"] = json::fromString(attachment.id);
        answer["chunk_size"] = chunkSize;
        // Rounds up: 2500 bytes in chunks of 1024 give 3523 / 1024 = 3, exactly 1024 bytes give 1,
        // and 0 bytes give 0.
        answer["total_chunks"] = claimedTotal.value_or((attachment.byteSize + chunkSize - 1) / chunkSize);
        answer["state"] = attachment.complete ? "ready" : "pending";
        return FakeResponse::json(201, json::dump(answer));
    }

    FakeResponse chunk(const FakeRequest &request)
    {
        // A chunk answered by script is not stored, even if the scripted answer reports success.
        if (!chunkScript.empty()) {
            FakeResponse scripted = chunkScript.front();
            chunkScript.pop_front();
            return scripted;
        }
        const QList<QByteArray> segments = request.path.split('/');
        const QString attachmentId = QUrl::fromPercentEncoding(segments.value(4));
        // In /api/v1/attachments/att-u1/chunks/3 the index is part 6 of the split path.
        const qint64 index = segments.value(6).toLongLong();
        if (QString::fromLatin1(request.header("X-Chunk-SHA256").value_or(QByteArray())) != sha256Hex(request.body))
            return FakeResponse::json(400, R"({"error":{"code":"chunk_digest_mismatch"}})");
        // Sending an index again replaces its earlier bytes.
        chunks[attachmentId][index] = request.body;
        return FakeResponse::json(200, "{}");
    }

    // Joins the chunks and accepts them only if the whole matches the digest given to init; from
    // then on init reports the upload as ready.
    FakeResponse complete(const FakeRequest &request)
    {
        const QString upload = uploadOf(request);
        Attachment &attachment = attachments[upload];
        QByteArray whole;
        const auto &parts = chunks.value(attachment.id);
        // Runs over the number of chunks held, so a gap shows up in the digest: with chunks 0 and
        // 2 only, it joins 0 and a missing 1, never reaches 2, and the answer is 409.
        for (qint64 i = 0; i < parts.size(); ++i)
            whole += parts.value(i);
        if (sha256Hex(whole) != attachment.sha256)
            return FakeResponse::json(409, R"({"error":{"code":"attachment_incomplete"}})");
        attachment.complete = true;
        Json answer = Json::object();
        answer["attachment_id"] = json::fromString(attachment.id);
        answer["state"] = "staged";
        return FakeResponse::json(200, json::dump(answer));
    }
};

FakeAccountSyncServer::FakeAccountSyncServer(FakeCloud &cloud)
    : m_cloud(cloud)
    , m_state(std::make_shared<State>())
{
    m_state->cloud = &cloud;
    // The cloud keeps the handlers, so they hold the state weakly; a strong pointer would keep it
    // alive as long as the routes.
    std::weak_ptr<State> weak = m_state;
    // Turns a State method into a handler that locks the state for the length of the request and
    // answers 503 once it is gone.
    const auto route = [weak](FakeResponse (State::*handler)(const FakeRequest &)) {
        return [weak, handler](const FakeRequest &request) {
            const auto state = weak.lock();
            return state ? ((*state).*handler)(request) : FakeResponse::json(503, "{}");
        };
    };
    cloud.onRequest("GET", QStringLiteral("/api/v1/sync"), route(&State::pull));
    // Only records the batch id; an acknowledgement moves neither the cursor nor the queue.
    cloud.onRequest("POST", QStringLiteral("/api/v1/sync/ack"), [weak](const FakeRequest &request) {
        if (const auto state = weak.lock())
            state->acks.push_back(json::text(request.json(), "batch_id"));
        return FakeResponse::json(200, R"({"ok":true})");
    });
    cloud.onRequest("POST", QStringLiteral("/api/v1/sync/snapshots"), [weak](const FakeRequest &request) {
        const auto state = weak.lock();
        if (!state)
            return FakeResponse::json(503, "{}");
        state->snapshotKeys.push_back(QString::fromUtf8(request.header("Idempotency-Key").value_or(QByteArray())));
        Json handle = Json::object();
        handle["snapshot_id"] = json::fromString(state->snapshotId);
        handle["through_seq"] = state->snapshotThrough;
        // The page route below expects this form: "page-" and a zero-based number.
        handle["page_token"] = "page-0";
        handle["next_token"] = json::fromString(state->snapshotNextToken);
        return FakeResponse::json(200, json::dump(handle));
    });
    cloud.onRequest("GET", QStringLiteral("/api/v1/sync/snapshots/*"), [weak](const FakeRequest &request) {
        const auto state = weak.lock();
        if (!state)
            return FakeResponse::json(503, "{}");
        const QString token = request.query(QStringLiteral("page_token")).value_or(QString());
        // "page-2" gives 2. Text that is no number gives 0, and a negative number turns into a
        // huge unsigned one that the bound check refuses.
        const std::size_t index = std::size_t(token.mid(5).toLongLong());
        if (!token.startsWith(QLatin1String("page-")) || index >= state->snapshotPages.size())
            return FakeResponse::json(404, R"({"error":{"code":"page_not_found"}})");
        const QByteArray body = state->snapshotPage(index);
        FakeResponse response = FakeResponse::json(200, body);
        // Covers the exact bytes of the body, whereas page_sha256 inside it is taken over the
        // canonical form of the page.
        response.headers.push_back({"x-content-sha256", sha256Hex(body).toLatin1()});
        return response;
    });
    cloud.onRequest("POST", QStringLiteral("/api/v1/sessions/*/turns"), route(&State::turn));
    cloud.onRequest("POST", QStringLiteral("/api/v1/sessions/*/turns/*/inputs"), route(&State::turn));
    cloud.onRequest("POST", QStringLiteral("/api/v1/attachments"), route(&State::init));
    cloud.onRequest("PUT", QStringLiteral("/api/v1/attachments/*/chunks/*"), route(&State::chunk));
    cloud.onRequest("POST", QStringLiteral("/api/v1/attachments/*/complete"), route(&State::complete));
    // Only marks the upload as cancelled; chunks already stored are kept.
    cloud.onRequest("DELETE", QStringLiteral("/api/v1/attachments/*/pending"), [weak](const FakeRequest &request) {
        if (const auto state = weak.lock())
            state->attachments[state->uploadOf(request)].cancelled = true;
        return FakeResponse::json(200, "{}");
    });
}

// Gives up the one lasting strong reference to the state, after which the handlers find it gone.
FakeAccountSyncServer::~FakeAccountSyncServer() = default;

// Releases every held poll, not just one: those the batch does not reach are answered with an
// empty batch or whatever else is due for their cursor.
void FakeAccountSyncServer::queueBatch(Json batch)
{
    m_state->queued.push_back({std::move(batch), {}});
    if (!m_state->held.empty())
        m_state->releaseHeld();
}

// Leaves held polls waiting, because a stream that has begun can no longer take another status.
void FakeAccountSyncServer::queuePullResponse(FakeResponse response)
{
    m_state->queued.push_back({std::nullopt, std::move(response)});
}

int FakeAccountSyncServer::heldPolls() const
{
    int open = 0;
    for (const State::HeldPoll &poll : m_state->held) {
        // A poll is noted before the cloud has made its stream, so the index is checked before it
        // is used.
        if (poll.stream < m_cloud.streamCount() && m_cloud.stream(poll.stream).isOpen())
            ++open;
    }
    return open;
}

// Counts polls the client closed while they were held. Releasing the held polls empties the list,
// and this count starts again from zero.
int FakeAccountSyncServer::abandonedPolls() const
{
    int gone = 0;
    for (const State::HeldPoll &poll : m_state->held) {
        if (poll.stream < m_cloud.streamCount() && !m_cloud.stream(poll.stream).isOpen())
            ++gone;
    }
    return gone;
}

void FakeAccountSyncServer::releaseHeldPolls()
{
    m_state->releaseHeld();
}

QList<FakeRequest> FakeAccountSyncServer::pulls() const
{
    return m_cloud.requests("GET", QStringLiteral("/api/v1/sync"));
}

QStringList FakeAccountSyncServer::acknowledgedBatchIds() const
{
    return m_state->acks;
}

// Forgets the recorded answers too; otherwise a pull from a token used earlier would get its old
// batch back instead of following the new cursor.
void FakeAccountSyncServer::setCursor(const QString &nextToken, qint64 lastSeq)
{
    m_state->cursorToken = nextToken;
    m_state->cursorSeq = lastSeq;
    m_state->sentFrom.clear();
}

void FakeAccountSyncServer::setSnapshot(const QString &snapshotId, qint64 throughSeq, const QString &nextToken,
                                        const std::vector<std::vector<Json>> &pages)
{
    m_state->snapshotId = snapshotId;
    m_state->snapshotThrough = throughSeq;
    m_state->snapshotNextToken = nextToken;
    // No pages becomes one empty page, so the "page-0" token handed out with the snapshot can
    // still be fetched.
    m_state->snapshotPages = pages.empty() ? std::vector<std::vector<Json>>{{}} : pages;
    // Pulls after the snapshot go on from where it ends, so empty batches carry its token and
    // sequence number.
    m_state->cursorToken = nextToken;
    m_state->cursorSeq = throughSeq;
}

QStringList FakeAccountSyncServer::snapshotKeys() const
{
    return m_state->snapshotKeys;
}

// An empty handler brings back the default 202 answer.
void FakeAccountSyncServer::setTurnHandler(TurnHandler handler)
{
    m_state->turnHandler = std::move(handler);
}

void FakeAccountSyncServer::echoAcceptedTurns(bool echo)
{
    m_state->echo = echo;
}

QHash<QString, int> FakeAccountSyncServer::turnRequestsByKey() const
{
    return m_state->turnKeys;
}

QHash<QString, Json> FakeAccountSyncServer::acceptedTurns() const
{
    return m_state->accepted;
}

// Must be above zero: init divides by it, even when a claimed total replaces the result.
void FakeAccountSyncServer::setAttachmentChunkSize(qint64 size)
{
    m_state->chunkSize = size;
}

// An empty value returns to the computed count.
void FakeAccountSyncServer::setClaimedTotalChunks(std::optional<qint64> total)
{
    m_state->claimedTotal = total;
}

// Adds to the responses still waiting rather than replacing them.
void FakeAccountSyncServer::queueChunkResponses(QList<FakeResponse> responses)
{
    for (FakeResponse &response : responses)
        m_state->chunkScript.push_back(std::move(response));
}

QHash<QString, QHash<qint64, QByteArray>> FakeAccountSyncServer::chunks() const
{
    return m_state->chunks;
}

// The prefix takes in the whole life of an upload: start, chunks, completion and cancelling,
// whatever the HTTP method.
QList<FakeRequest> FakeAccountSyncServer::attachmentRequests() const
{
    QList<FakeRequest> found;
    for (const FakeRequest &request : m_cloud.requests()) {
        if (request.path.startsWith("/api/v1/attachments"))
            found.push_back(request);
    }
    return found;
}
