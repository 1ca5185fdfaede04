#pragma once

#include "core/json.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

class FakeCloud;

// The cloud's side of context recovery on a fake cloud: the two
// local-worker routes with one record per command. The first request for a
// command makes a record in "snapshot_created" with a snapshot of the
// session; a repeated one answers the same record with created false. A
// state move is taken only from the record's current state (else 409).
class FakeContextRecoveryCloud {
public:
    explicit FakeContextRecoveryCloud(FakeCloud &cloud);
    ~FakeContextRecoveryCloud();

    // A valid answer of the first route, with the snapshot's hash.
    static Json response(const QString &commandId, const QString &sessionId, qint64 generation,
                         const QString &recoveryId, const QString &snapshotJson, bool created = true,
                         const QString &state = QStringLiteral("snapshot_created"));
    // {"session_id", "version": 1, "turns": [...]}, compact.
    static QString snapshot(const QString &sessionId, const Json &turns = Json::array());

    // The session of every command's snapshot.
    QString sessionId = QStringLiteral("s1");
    // The turns the snapshot of a new record carries.
    Json turns = Json::array();
    // Changes the first route's answer before it is sent.
    std::function<void(Json &answer)> edit{};

    // The state of the command's record, "" without one.
    QString state(const QString &commandId) const;
    // Every state the command's record reached, in order, from
    // "snapshot_created" on.
    QStringList states(const QString &commandId) const;

private:
    struct Records;
    std::shared_ptr<Records> m_records;
};
