#pragma once

#include "core/completer.h"

#include <QtCore/QString>

// The handle of one enqueued item: `delivered` completes when the cloud has
// committed the item and fails when its failure is permanent. Every ticket of
// one event id shares the one completion while the item is waited for.
struct DurableAgentEventTicket {
    QString eventId;
    Completer<void> delivered;
};
