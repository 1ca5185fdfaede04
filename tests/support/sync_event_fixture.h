#pragma once

#include "core/json.h"
#include "services/account_sync/account_sync_batch.h"

#include <QtCore/QString>

#include <nlohmann/json.hpp>

#include <vector>

// Sync events and batches as the server sends them, with correct digests,
// for tests that are about what happens after validation.
struct EventSpec {
    QString type = {};
    qint64 seq = 0;
    QString entityId = {};
    Json payload = {};
    QString sessionId = {};
    qint64 revision = 1;
    bool required = true;
    QString serverCreatedAt = QStringLiteral("2024-05-06T07:08:09Z");
    // Empty: "ev-<seq>".
    QString eventId = {};
};

// The event's JSON with its payload digest.
Json syncEventJson(const EventSpec &spec);
AccountSyncEvent syncEvent(const EventSpec &spec);
// The batch's JSON with bounds and digest matching its events.
Json syncBatchJson(const std::vector<Json> &events, const QString &nextToken = QStringLiteral("next"));
AccountSyncBatch syncBatch(const std::vector<EventSpec> &events, const QString &nextToken = QStringLiteral("next"));
// Recomputes batch_sha256 after a test changed the document.
void resealBatchJson(Json &batch);
