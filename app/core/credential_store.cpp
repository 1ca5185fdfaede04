/*
 * Builds the message of a storage failure from the operation, the entry's key and the reason.
 */
#include "core/credential_store.h"

CredentialStoreError CredentialStoreError::of(const QString &operation, const QString &key, const QString &reason)
{
    return CredentialStoreError(QStringLiteral("Cannot ") + operation + QStringLiteral(" credential \"") + key
                                + QStringLiteral("\": ") + reason);
}
