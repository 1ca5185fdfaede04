#pragma once

#include "core/json.h"

#include "devcloud/fake_cloud.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <vector>

// The cloud's account-sync API on a FakeCloud: the pull with its long poll,
// acknowledgements, snapshots, the turn and input routes and the attachment
// upload, each with the idempotency the real service keeps.
//
// Pulls answer the queued batches in order. A batch once sent is the answer
// to every later pull from the same cursor, as the service answers by the
// client's cursor: a client that aborted a pull while the batch was on its
// way gets it again. A pull that asks to wait while nothing is queued is
// held open until the test releases it (or queues a batch); one that does
// not wait gets an empty batch at the current cursor.
class FakeAccountSyncServer {
public:
    explicit FakeAccountSyncServer(FakeCloud &cloud);
    ~FakeAccountSyncServer();
    FakeAccountSyncServer(const FakeAccountSyncServer &) = delete;
    FakeAccountSyncServer &operator=(const FakeAccountSyncServer &) = delete;

    // --- pull ---

    // A batch document (support/sync_event_fixture.h builds them); its
    // next_token becomes the cursor of later empty batches.
    void queueBatch(Json batch);
    // An answer other than a batch for the next pull (an error status).
    void queuePullResponse(FakeResponse response);
    // Held polls whose client is still connected.
    int heldPolls() const;
    // Held polls the client went away from (an abort).
    int abandonedPolls() const;
    // Answers every held poll: the next queued batch, else an empty one.
    void releaseHeldPolls();
    QList<FakeRequest> pulls() const;
    // The batch ids of the acknowledgements, in order.
    QStringList acknowledgedBatchIds() const;
    // Rewinds the server to this cursor, the one an empty batch carries; the
    // batches it sent are forgotten, so a queued one answers the next pull.
    void setCursor(const QString &nextToken, qint64 lastSeq);

    // --- snapshots ---

    // The snapshot every snapshot request is answered with; each inner list
    // is one page of entity documents.
    void setSnapshot(const QString &snapshotId, qint64 throughSeq, const QString &nextToken,
                     const std::vector<std::vector<Json>> &pages);
    // The Idempotency-Key of every snapshot request, in order.
    QStringList snapshotKeys() const;

    // --- turns and inputs ---

    // Decides the answer of a turn or input request; the default accepts
    // with 202 {"turn_id": "turn-<client turn id>"}.
    using TurnHandler = std::function<FakeResponse(const FakeRequest &)>;
    void setTurnHandler(TurnHandler handler);
    // Every accepted new turn also queues the server's copy of its user
    // message (a "message.upsert" event keyed by its client id) for the
    // next pull.
    void echoAcceptedTurns(bool echo);
    // How many requests each Idempotency-Key of the turn routes got.
    QHash<QString, int> turnRequestsByKey() const;
    // The body of the first accepted request of each key.
    QHash<QString, Json> acceptedTurns() const;

    // --- attachments ---

    void setAttachmentChunkSize(qint64 size);
    // The total_chunks the init answer claims; none: the right count.
    void setClaimedTotalChunks(std::optional<qint64> total);
    // Answers for the chunk route ahead of the normal handling, in order.
    void queueChunkResponses(QList<FakeResponse> responses);
    // The chunks received per attachment id, by index.
    QHash<QString, QHash<qint64, QByteArray>> chunks() const;
    QList<FakeRequest> attachmentRequests() const;

    struct State;

private:
    FakeCloud &m_cloud;
    std::shared_ptr<State> m_state;
};
