/*
 * The constructor registers two POST handlers that work on one table of records, keyed by command
 * id. The first route creates a record or repeats it, the second appends to its state history, and
 * state() and states() let the test read that history. A command needs a first-route request
 * before a state move can succeed.
 */
#include "support/fake_context_recovery_cloud.h"

#include "core/sha256.h"

#include "devcloud/fake_cloud.h"

#include <QtCore/QUrl>

#include <nlohmann/json.hpp>

// `states` holds each command's history, oldest first, with the current state last. `answers`
// holds the first answer as it was sent. A command in `answers` must have a non-empty history,
// because a repeated request takes its last entry unchecked.
struct FakeContextRecoveryCloud::Records {
    QHash<QString, QStringList> states;
    QHash<QString, Json> answers;
};

namespace {

// The command id segment of ".../commands/<id>/context-recovery...".
QString recoveryCommandId(const FakeRequest &request)
{
    // For "/api/v1/local-worker/commands/c1/context-recovery" the leading slash gives an empty
    // first segment, "commands" is at 4 and the id at 5. Splitting before decoding keeps an id
    // such as "a%2Fb" in one segment.
    const QList<QByteArray> segments = request.path.split('/');
    const qsizetype at = segments.indexOf("commands");
    return at < 0 || at + 1 >= segments.size() ? QString() : QUrl::fromPercentEncoding(segments[at + 1]);
}

} // namespace

FakeContextRecoveryCloud::FakeContextRecoveryCloud(FakeCloud &cloud)
    : m_records(std::make_shared<Records>())
{
    // The handlers share ownership of the records. The first one also reads sessionId, turns and
    // edit through `this` when a request comes, so tests can change them after construction, but
    // the object must live as long as that route is used.
    const std::shared_ptr<Records> records = m_records;
    cloud.onRequest("POST", QStringLiteral("/api/v1/local-worker/commands/*/context-recovery"),
                    [this, records](const FakeRequest &request) {
                        const QString commandId = recoveryCommandId(request);
                        if (const auto known = records->answers.constFind(commandId);
                            known != records->answers.cend()) {
                            // A copy, so the stored answer stays as first sent. Only the created
                            // flag and the state are refreshed; the generation in the repeated
                            // request is ignored.
                            Json again = known.value();
                            again["created"] = false;
                            again["recovery"]["state"] = json::fromString(records->states.value(commandId).last());
                            return FakeResponse::json(200, json::dump(again));
                        }
                        const qint64 generation = json::integerOr(request.json(), "assignment_generation", 0);
                        Json answer = response(commandId, sessionId, generation, QStringLiteral("r1"),
                                               snapshot(sessionId, turns));
                        // Runs once per record and before storing, so its changes reappear in
                        // repeats. It must leave a "recovery" object with a "state", which becomes
                        // the first entry of the history.
                        if (edit)
                            edit(answer);
                        records->answers.insert(commandId, answer);
                        records->states.insert(commandId, {json::text(answer["recovery"], "state")});
                        return FakeResponse::json(200, json::dump(answer));
                    });
    cloud.onRequest("POST", QStringLiteral("/api/v1/local-worker/commands/*/context-recovery/state"),
                    [records](const FakeRequest &request) {
                        const QString commandId = recoveryCommandId(request);
                        const Json body = request.json();
                        QStringList &states = records->states[commandId];
                        // Moving from "snapshot_created" to "b" succeeds once; the same body sent
                        // again gets 409, since the last state is now "b". An unknown command has
                        // an empty history and gets 409 too.
                        if (states.isEmpty() || states.last() != json::text(body, "expected_state"))
                            return FakeResponse::json(409, R"({"error":"recovery state changed"})");
                        states.append(json::text(body, "state"));
                        return FakeResponse::json(200, R"({"ok":true})");
                    });
}

FakeContextRecoveryCloud::~FakeContextRecoveryCloud() = default;

Json FakeContextRecoveryCloud::response(const QString &commandId, const QString &sessionId, qint64 generation,
                                        const QString &recoveryId, const QString &snapshotJson, bool created,
                                        const QString &state)
{
    Json recovery = Json::object();
    recovery["id"] = json::fromString(recoveryId);
    recovery["state"] = json::fromString(state);
    recovery["command_id"] = json::fromString(commandId);
    recovery["session_id"] = json::fromString(sessionId);
    recovery["assignment_generation"] = generation;
    recovery["attempt_no"] = 1;
    // Hashes the UTF-8 bytes of the very text sent as snapshot_json; formatting the snapshot again
    // for either use would break the match.
    recovery["snapshot_hash"] = json::fromString(sha256Hex(snapshotJson.toUtf8()));
    Json answer = Json::object();
    answer["recovery"] = recovery;
    answer["snapshot_json"] = json::fromString(snapshotJson);
    answer["created"] = created;
    return answer;
}

QString FakeContextRecoveryCloud::snapshot(const QString &sessionId, const Json &turns)
{
    Json document = Json::object();
    document["session_id"] = json::fromString(sessionId);
    document["version"] = 1;
    document["turns"] = turns;
    return json::dumpText(document);
}

QString FakeContextRecoveryCloud::state(const QString &commandId) const
{
    const QStringList states = m_records->states.value(commandId);
    return states.isEmpty() ? QString() : states.last();
}

QStringList FakeContextRecoveryCloud::states(const QString &commandId) const
{
    return m_records->states.value(commandId);
}
