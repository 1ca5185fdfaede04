/*
 * Keeps an ordered log of events for each account and lets clients follow it. append() gives an
 * event the account's next sequence number, stores it and calls release(), which answers the pulls
 * held for that account. pull() answers at once when there is something after the client's cursor,
 * and otherwise may hold the request in m_held until an event or its timer comes. A client can
 * also start from a snapshot, the last event of each entity up to a fixed sequence, and go on
 * pulling from the cursor that comes with it.
 */
#include "devcloud/dev_cloud_parts.h"

#include "core/sha256.h"
#include "core/sqlite_database.h"
#include "devcloud/sync_events.h"
#include "services/cloud/canonical_json.h"

#include <nlohmann/json.hpp>

namespace devcloud {

namespace {

// The upper bound for the limit a pull may ask for.
constexpr int kMaxBatchEvents = 200;
// Page tokens carry only an index, so this size decides which entities a token means. Changing it
// shifts the pages of a snapshot that a client is halfway through.
constexpr int kSnapshotPageEvents = 200;

// The family an event type writes: events of one family and entity id
// describe one entity, whose revision counts up across them.
QString entityFamily(const QString &type)
{
    // A type "x.created" gives "x", as does "x.renamed.twice", since the first dot counts. A type
    // without a dot is its own family.
    const qsizetype dot = type.indexOf(QLatin1Char('.'));
    return dot < 0 ? type : type.left(dot);
}

// The opaque cursor after the sequence.
QString cursorToken(qint64 seq)
{
    return QStringLiteral("c.") + QString::number(seq);
}

// Reads what cursorToken() wrote: "c.42" gives 42. No token means the start of the log. Anything
// else, such as "42" or "c.-1", gives no value, and pull() answers that with a reset.
std::optional<qint64> cursorSeq(const QString &token)
{
    if (token.isEmpty())
        return 0;
    if (!token.startsWith(QLatin1String("c.")))
        return std::nullopt;
    bool parsed = false;
    const qint64 seq = token.mid(2).toLongLong(&parsed);
    if (!parsed || seq < 0)
        return std::nullopt;
    return seq;
}

// Completes a batch and seals it. The sealing comes last, on the batch with all its fields set, so
// a new field belongs above it. An empty batch has no events to take its sequence range from, so
// both ends become emptyAt.
Json sealedBatch(const QString &batchId, std::vector<Json> events, qint64 emptyAt, const QString &nextToken, bool hasMore,
                 bool limited, bool resetRequired)
{
    Json batch = syncBatchJson(events, nextToken);
    batch["batch_id"] = json::fromString(batchId);
    if (events.empty()) {
        batch["first_seq"] = emptyAt;
        batch["last_seq"] = emptyAt;
    }
    batch["has_more"] = hasMore;
    batch["limited"] = limited;
    batch["reset_required"] = resetRequired;
    batch["server_time"] = json::fromString(nowIso());
    resealBatchJson(batch);
    return batch;
}

// The snapshot's id: the same key over the same stream asks for the same
// snapshot, also after a restart of the server.
QString snapshotIdFor(const QString &email, const QString &key, qint64 throughSeq)
{
    // The sequence is part of the id, so snapshotPage() can serve a snapshot from the id alone,
    // without a stored list. For sequence 57 the id is "snap_", 20 hex digits and "_57".
    return QStringLiteral("snap_") + sha256Hex((email + QLatin1Char('\n') + key).toUtf8()).left(20)
           + QLatin1Char('_') + QString::number(throughSeq);
}

// Takes the number after the last underscore, the reverse of snapshotIdFor().
std::optional<qint64> snapshotThrough(const QString &snapshotId)
{
    const qsizetype underscore = snapshotId.lastIndexOf(QLatin1Char('_'));
    bool parsed = false;
    const qint64 seq = snapshotId.mid(underscore + 1).toLongLong(&parsed);
    if (!snapshotId.startsWith(QLatin1String("snap_")) || underscore < 0 || !parsed)
        return std::nullopt;
    return seq;
}

} // namespace

Sync::Sync(Core &core)
    : m_core(core)
{
}

void Sync::mount()
{
    // The pull is deferred because its answer may come much later, from release(); the other
    // routes answer before they return.
    m_core.deferred("GET", QStringLiteral("/api/v1/sync"),
                    [this](const FakeRequest &request, FakeResponder responder) { pull(request, std::move(responder)); });
    m_core.route("POST", QStringLiteral("/api/v1/sync/ack"), [this](const FakeRequest &request) { return acknowledge(request); });
    m_core.route("POST", QStringLiteral("/api/v1/sync/snapshots"), [this](const FakeRequest &request) { return snapshot(request); });
    m_core.route("GET", QStringLiteral("/api/v1/sync/snapshots/*"),
                 [this](const FakeRequest &request) { return snapshotPage(request); });
}

// The sequence of the newest event, or 0 when the account has none or no row.
qint64 Sync::headSeq(const QString &email) const
{
    SqliteStatement query = m_core.db->prepare("SELECT last_seq FROM accounts WHERE email = ?");
    query.bind(1, email);
    return query.step() ? query.columnInt64(0) : 0;
}

// Returns the new event's sequence. The account's row must already exist: the UPDATE creates none,
// and without it headSeq() would stay at 0 and the next event would get sequence 1 again.
qint64 Sync::append(const QString &email, const QString &type, const QString &entityId, const QString &sessionId,
                    const Json &payload)
{
    const QString entityKey = entityFamily(type) + QLatin1Char(':') + entityId;
    qint64 seq = 0;
    {
        // An immediate transaction takes SQLite's write lock before the head is read. Otherwise
        // two writers could read the same head and give out the same number.
        SqliteTransaction transaction(*m_core.db, SqliteTransaction::Mode::immediate);
        seq = headSeq(email) + 1;
        SqliteStatement revisionQuery =
            m_core.db->prepare("SELECT MAX(entity_revision) FROM events WHERE email = ? AND entity_key = ?");
        revisionQuery.bind(1, email).bind(2, entityKey);
        // MAX over no rows still yields a row, holding NULL, which SQLite reads as 0; an entity's
        // first event thus gets revision 1.
        const qint64 revision = revisionQuery.step() ? revisionQuery.columnInt64(0) + 1 : 1;
        EventSpec spec;
        spec.type = type;
        spec.seq = seq;
        spec.entityId = entityId;
        spec.payload = payload;
        spec.sessionId = sessionId;
        spec.revision = revision;
        spec.serverCreatedAt = nowIso();
        // Unique within one account only, as every account counts from 1.
        spec.eventId = QStringLiteral("ev_") + QString::number(seq);
        const Json event = syncEventJson(spec);
        m_core.db
            ->prepare("INSERT INTO events(email, account_seq, event_type, entity_key, entity_revision, session_id, "
                      "event_json) VALUES (?, ?, ?, ?, ?, ?, ?)")
            .bind(1, email)
            .bind(2, seq)
            .bind(3, type)
            .bind(4, entityKey)
            .bind(5, revision)
            .bind(6, sessionId)
            .bind(7, json::dump(event))
            .step();
        m_core.db->prepare("UPDATE accounts SET last_seq = ? WHERE email = ?").bind(1, seq).bind(2, email).step();
        transaction.commit();
    }
    // Comes after the commit and outside the transaction's scope, so that the held pulls are
    // answered from stored events.
    release(email);
    return seq;
}

Json Sync::batchAfter(const QString &email, qint64 since, int limit, qint64 maxBytes) const
{
    SqliteStatement query = m_core.db->prepare(
        "SELECT account_seq, event_json FROM events WHERE email = ? AND account_seq > ? ORDER BY account_seq LIMIT ?");
    // One row more than the limit is asked for: if it arrives, there is more to fetch, and no
    // second query is needed.
    query.bind(1, email).bind(2, since).bind(3, limit + 1);
    std::vector<Json> events;
    qint64 bytes = 0;
    bool limited = false;
    qint64 last = since;
    while (query.step()) {
        const QByteArray text = query.columnText(1).toUtf8();
        // One event always goes, whatever its size, so that a pull advances.
        if (int(events.size()) >= limit || (!events.empty() && maxBytes > 0 && bytes + text.size() > maxBytes)) {
            limited = true;
            break;
        }
        const std::optional<Json> event = json::parse(text);
        if (!event)
            continue;
        bytes += text.size();
        events.push_back(*event);
        last = query.columnInt64(0);
    }
    const QString batchId = QStringLiteral("b_%1_%2").arg(since).arg(last);
    // The cursor moves to the last event sent, not to the head, so the next pull goes on where
    // this batch stopped. After 10, events 11 to 15 give "b_10_15" and "c.15"; with no events the
    // cursor stays at 10.
    return sealedBatch(batchId, std::move(events), since, cursorToken(last), limited, limited, false);
}

// Tells the client that its cursor is of no use. The batch is empty and its cursor stands at the
// head, so pulls from there bring only later events.
Json Sync::resetBatch(const QString &email) const
{
    const qint64 head = headSeq(email);
    return sealedBatch(QStringLiteral("reset_%1").arg(head), {}, head, cursorToken(head), false, false, true);
}

void Sync::pull(const FakeRequest &request, FakeResponder responder)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller) {
        responder.respond(unauthorized());
        return;
    }
    const std::optional<qint64> since = cursorSeq(request.query(QStringLiteral("since")).value_or(QString()).trimmed());
    // A cursor beyond the head, such as 50 when the log ends at 40, cannot come from this log as
    // it stands.
    if (!since || *since > headSeq(caller->email)) {
        responder.respond(ok(resetBatch(caller->email)));
        return;
    }
    HeldPull held{responder, 0, 200, 0, nullptr};
    held.since = *since;
    // A missing or unreadable limit reads as 0 and becomes 1; 500 becomes 200.
    held.limit = std::clamp(request.query(QStringLiteral("limit")).value_or(QString()).toInt(), 1, kMaxBatchEvents);
    held.maxBytes = std::max<qint64>(0, request.query(QStringLiteral("max_bytes")).value_or(QString()).toLongLong());
    // A pull that comes again (a duplicate) starts one event early: the
    // client must take the replayed event as one it already has.
    if (request.repeated && held.since > 0)
        --held.since;
    const qint64 wait = request.query(QStringLiteral("wait_seconds")).value_or(QString()).toLongLong();
    // The cursor was at most the head, so a repeated pull that was moved back by one finds an
    // event here and is answered at once instead of being held.
    if (wait < 1 || headSeq(caller->email) > held.since) {
        responder.respond(ok(batchAfter(caller->email, held.since, held.limit, held.maxBytes)));
        return;
    }
    const std::chrono::seconds limit = std::min(std::chrono::seconds(wait), m_core.options.longPollLimit);
    held.timer = std::make_shared<QTimer>();
    // release() recognises an expired pull by its inactive timer. A repeating timer would still be
    // active when it fires, and the pull would be put back.
    held.timer->setSingleShot(true);
    const QString email = caller->email;
    QObject::connect(held.timer.get(), &QTimer::timeout, held.timer.get(), [this, email] { release(email); });
    held.timer->start(limit);
    m_held[email].push_back(std::move(held));
}

// Answers the account's held pulls that have news or have run out of time. A pull at 12 with the
// head at 12 goes back to waiting; once 13 is appended it gets that event. An expired one gets an
// empty batch with its cursor unchanged.
void Sync::release(const QString &email)
{
    const auto it = m_held.find(email);
    if (it == m_held.end())
        return;
    // The list is taken out of the map first, because the loop puts pulls that must wait longer
    // back under the same email. Adding to the list being walked would invalidate the iteration.
    std::vector<HeldPull> waiting = std::move(it->second);
    m_held.erase(it);
    const qint64 head = headSeq(email);
    for (HeldPull &held : waiting) {
        if (!held.responder.isOpen())
            continue;
        const bool expired = held.timer && !held.timer->isActive();
        if (head <= held.since && !expired) {
            m_held[email].push_back(std::move(held));
            continue;
        }
        held.responder.respond(ok(batchAfter(email, held.since, held.limit, held.maxBytes)));
    }
}

// Stopping the timers makes the pulls look expired, so release() answers them even without news.
// The emails are copied first because release() erases from m_held, which must not happen while it
// is being walked.
void Sync::releaseAll()
{
    std::vector<QString> emails;
    for (const auto &[email, held] : m_held)
        emails.push_back(email);
    for (const QString &email : emails) {
        for (HeldPull &held : m_held[email]) {
            if (held.timer)
                held.timer->stop();
        }
        release(email);
    }
}

// Stores the acknowledgement as one document per device, so a newer one replaces the older. It
// removes no events from the log.
FakeResponse Sync::acknowledge(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const std::optional<Json> body = jsonObjectBody(request);
    if (!body || trimmedText(*body, "batch_id").isEmpty())
        return badRequest(QStringLiteral("batch_id is required"));
    m_core.db
        ->prepare("INSERT INTO documents(email, kind, id, document) VALUES (?, 'ack', ?, ?) "
                  "ON CONFLICT(email, kind, id) DO UPDATE SET document = excluded.document")
        .bind(1, caller->email)
        .bind(2, caller->deviceId)
        .bind(3, json::dump(*body))
        .step();
    return ok(Json{{"ok", true}});
}

// Reduces the log to one event per entity. If entity A has events 1 and 3 and entity B has event
// 2, the result through 3 is 2 and 3, and through 2 it is 1 and 2. The numbered parameter ?1
// stands in both queries, so one bind serves both.
std::vector<Json> Sync::snapshotEntities(const QString &email, qint64 throughSeq) const
{
    SqliteStatement query = m_core.db->prepare(
        "SELECT event_json FROM events WHERE email = ?1 AND account_seq IN "
        "(SELECT MAX(account_seq) FROM events WHERE email = ?1 AND account_seq <= ?2 GROUP BY entity_key) "
        "ORDER BY account_seq");
    query.bind(1, email).bind(2, throughSeq);
    std::vector<Json> entities;
    while (query.step()) {
        if (std::optional<Json> event = json::parse(query.columnText(0)))
            entities.push_back(std::move(*event));
    }
    return entities;
}

FakeResponse Sync::snapshot(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString key = QString::fromUtf8(request.header("Idempotency-Key").value_or(QByteArray())).trimmed();
    // The snapshot of a key is fixed when it is first asked for: a client
    // that resumes with the same key gets the same handle.
    SqliteStatement known = m_core.db->prepare("SELECT document FROM documents WHERE email = ? AND kind = 'snapshot' AND id = ?");
    known.bind(1, caller->email).bind(2, key);
    qint64 throughSeq = headSeq(caller->email);
    // Without a key nothing is looked up or stored, and the snapshot simply ends at the present
    // head.
    if (!key.isEmpty() && known.step()) {
        throughSeq = json::parse(known.columnText(0)).value_or(Json::object()).value("through_seq", throughSeq);
    } else if (!key.isEmpty()) {
        Json document = Json::object();
        document["through_seq"] = throughSeq;
        m_core.db->prepare("INSERT INTO documents(email, kind, id, document) VALUES (?, 'snapshot', ?, ?)")
            .bind(1, caller->email)
            .bind(2, key)
            .bind(3, json::dump(document))
            .step();
    }
    Json handle = Json::object();
    handle["snapshot_id"] = json::fromString(snapshotIdFor(caller->email, key, throughSeq));
    handle["through_seq"] = throughSeq;
    handle["page_token"] = "page-0";
    // Pulling from this cursor begins with the first event after the snapshot, so nothing falls
    // between the two.
    handle["next_token"] = json::fromString(cursorToken(throughSeq));
    return ok(handle);
}

FakeResponse Sync::snapshotPage(const FakeRequest &request)
{
    const std::optional<Caller> caller = m_core.caller(request);
    if (!caller)
        return unauthorized();
    const QString snapshotId = pathSegment(request, 5);
    const std::optional<qint64> throughSeq = snapshotThrough(snapshotId);
    const QString token = request.query(QStringLiteral("page_token")).value_or(QString());
    bool parsed = false;
    const qint64 index = token.mid(5).toLongLong(&parsed);
    if (!throughSeq || *throughSeq > headSeq(caller->email) || !token.startsWith(QLatin1String("page-")) || !parsed
        || index < 0)
        return notFound(QStringLiteral("snapshot page not found"));
    // The list is built anew for each page. It stays the same between pages because later events
    // have higher sequences, which throughSeq cuts off.
    const std::vector<Json> entities = snapshotEntities(caller->email, *throughSeq);
    // Rounds up, with at least one page: no entities give one empty page, 200 give one, 201 give
    // two.
    const qint64 pages = std::max<qint64>(1, (qint64(entities.size()) + kSnapshotPageEvents - 1) / kSnapshotPageEvents);
    if (index >= pages)
        return notFound(QStringLiteral("snapshot page not found"));
    Json pageEntities = Json::array();
    // With 450 entities, page 1 holds the indexes 200 to 399 and page 2 the remaining 50.
    for (qint64 i = index * kSnapshotPageEvents; i < std::min<qint64>(qint64(entities.size()), (index + 1) * kSnapshotPageEvents); ++i)
        pageEntities.push_back(entities[std::size_t(i)]);
    const bool more = index + 1 < pages;
    Json page = Json::object();
    page["snapshot_id"] = json::fromString(snapshotId);
    page["through_seq"] = *throughSeq;
    page["entities"] = std::move(pageEntities);
    page["has_more"] = more;
    page["next_page_token"] = json::fromString(more ? QStringLiteral("page-%1").arg(index + 1) : QString());
    // The hash cannot cover its own value, so it is computed with this placeholder in the field.
    // Whoever checks it must put the placeholder back first.
    page["page_sha256"] = "";
    page["page_sha256"] = json::fromString(payloadSha256(page));
    // Serialised once, so that the header's hash is taken over the same bytes that are sent.
    const QByteArray body = json::dump(page);
    FakeResponse response = FakeResponse::json(200, body);
    response.headers.push_back({"x-content-sha256", sha256Hex(body).toLatin1()});
    return response;
}

} // namespace devcloud
