/*
 * Builds each exception's message in its AppError base and keeps the bare reason or event type
 * beside it, so a handler need not parse the text.
 */
#include "services/account_sync/sync_apply_errors.h"

SyncBatchValidationException::SyncBatchValidationException(const QString &reason)
    : AppError(QStringLiteral("SyncBatchValidationException: ") + reason)
    , m_reason(reason)
{
}

UnsupportedSyncEventException::UnsupportedSyncEventException(const QString &eventType)
    : AppError(QStringLiteral("Unsupported required sync event: ") + eventType)
    , m_eventType(eventType)
{
}

SyncResetRequiredException::SyncResetRequiredException()
    : AppError(QStringLiteral("The server requires a snapshot reset"))
{
}
