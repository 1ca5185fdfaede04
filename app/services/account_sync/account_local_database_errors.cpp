/*
 * Builds the message texts of the two local database errors and also keeps the versions or the
 * reason as separate fields, so a handler need not parse the text.
 */
#include "services/account_sync/account_local_database_errors.h"

AccountLocalDatabaseDowngradeException::AccountLocalDatabaseDowngradeException(int foundVersion, int supportedVersion)
    : AppError(QStringLiteral("Local database schema %1 is newer than supported schema %2")
                   .arg(foundVersion)
                   .arg(supportedVersion))
    , m_foundVersion(foundVersion)
    , m_supportedVersion(supportedVersion)
{
}

AccountLocalDatabaseRecoveryException::AccountLocalDatabaseRecoveryException(const QString &reason)
    : AppError(QStringLiteral("Local database recovery failed: ") + reason)
    , m_reason(reason)
{
}
