#pragma once

#include "core/json.h"

#include <QtCore/QString>

// Where the host's answers on the worker link go: one {type, data} frame
// each. Nothing is queued for a later link; a frame that finds no link is
// lost, and the next worker_ready tells the cloud the host's state instead.
class WorkerFrameSink {
public:
    virtual ~WorkerFrameSink() = default;
    // False when there is no link or the send failed.
    virtual bool sendWorkerFrame(const QString &type, const Json &data) = 0;
};
