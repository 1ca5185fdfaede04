#pragma once

#include "core/json.h"
#include "devcloud/sync_events.h"
#include "services/account_sync/account_sync_batch.h"

#include <QtCore/QString>

#include <nlohmann/json.hpp>

#include <vector>

// The records the app parses from the documents of devcloud/sync_events.h,
// for tests that are about what happens after validation.
AccountSyncEvent syncEvent(const EventSpec &spec);
AccountSyncBatch syncBatch(const std::vector<EventSpec> &events, const QString &nextToken = QStringLiteral("next"));
