#pragma once

#include "core/errors.h"

// The file was written by a newer version of the application. It is left as
// it is: opening it fails every time until it is replaced.
class AccountLocalDatabaseDowngradeException : public AppError {
public:
    AccountLocalDatabaseDowngradeException(int foundVersion, int supportedVersion);

    int foundVersion() const noexcept { return m_foundVersion; }
    int supportedVersion() const noexcept { return m_supportedVersion; }

private:
    int m_foundVersion;
    int m_supportedVersion;
};

// A backup that the recovery of a file depends on could not be made or
// verified; the file stays where it was.
class AccountLocalDatabaseRecoveryException : public AppError {
public:
    explicit AccountLocalDatabaseRecoveryException(const QString &reason);

    const QString &reason() const noexcept { return m_reason; }

private:
    QString m_reason;
};
