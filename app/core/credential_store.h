#pragma once

#include "core/errors.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

// The platform's secure storage for secrets: tokens, API keys, the cache key.
class CredentialStoreError : public AppError {
public:
    using AppError::AppError;
    // "Cannot <operation> credential \"<key>\": <reason>"
    static CredentialStoreError of(const QString &operation, const QString &key, const QString &reason);
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The stored value, or none when the entry does not exist. Any other
    // failure raises CredentialStoreError.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Creates or replaces the entry.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Deletes the entry; deleting a missing entry succeeds.
    virtual QCoro::Task<void> remove(QString key) = 0;
};
