#pragma once

#include "core/errors.h"

#include <QtCore/QString>

// A batch or snapshot failed an integrity, order or staging check; nothing of
// it was written. The text form is "SyncBatchValidationException: <reason>".
class SyncBatchValidationException : public AppError {
public:
    explicit SyncBatchValidationException(const QString &reason);

    const QString &reason() const noexcept { return m_reason; }

private:
    QString m_reason;
};

// A required event of a type this device does not know: skipping it could
// leave the local copy wrong, so the whole batch stops.
class UnsupportedSyncEventException : public AppError {
public:
    explicit UnsupportedSyncEventException(const QString &eventType);

    const QString &eventType() const noexcept { return m_eventType; }

private:
    QString m_eventType;
};

// The server no longer accepts the cursor; a snapshot replaces the batch.
class SyncResetRequiredException : public AppError {
public:
    SyncResetRequiredException();
};
