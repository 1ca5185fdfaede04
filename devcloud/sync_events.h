#pragma once

#include "core/json.h"

#include <QtCore/QString>

#include <nlohmann/json.hpp>

#include <vector>

// Sync events and batches as the cloud sends them, with correct digests.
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
// The batch's JSON with bounds and digest matching its events.
Json syncBatchJson(const std::vector<Json> &events, const QString &nextToken = QStringLiteral("next"));
// Recomputes batch_sha256 after the document changed.
void resealBatchJson(Json &batch);
