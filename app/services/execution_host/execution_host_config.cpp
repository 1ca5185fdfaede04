/*
 * Builds the host's settings from environment variables, then checks them in a separate step.
 * Reading never rejects a value: missing text becomes empty, and an unusable kind or quota falls
 * back to a default. Only validate() throws, and only for a cloud machine, so a caller that needs
 * complete settings must run it after reading.
 */
#include "services/execution_host/execution_host_config.h"

#include "core/errors.h"

namespace {

QString variable(const EnvironmentMap &environment, const char *name, PathStyle style)
{
    // Trimming makes a variable of blanks equal to a missing one, so validate() can test for
    // emptiness alone.
    return environmentValue(environment, QString::fromLatin1(name), style).value_or(QString()).trimmed();
}

} // namespace

ExecutionHostConfig ExecutionHostConfig::fromEnvironment()
{
    return fromEnvironment(currentEnvironment(), hostPathStyle());
}

ExecutionHostConfig ExecutionHostConfig::fromEnvironment(const EnvironmentMap &environment, PathStyle style)
{
    ExecutionHostConfig config;
    config.workerId = variable(environment, "KELVRA_EXECUTION_WORKER_ID", style);
    config.workerToken = variable(environment, "KELVRA_EXECUTION_WORKER_TOKEN", style);
    config.kind = normalizeKind(variable(environment, "KELVRA_EXECUTION_HOST_KIND", style));
    config.dataRoot = variable(environment, "KELVRA_EXECUTION_DATA_ROOT", style);
    bool parsed = false;
    const qint64 quota = variable(environment, "KELVRA_CLOUD_STORAGE_QUOTA_BYTES", style).toLongLong(&parsed, 10);
    // An overflowing number also clears parsed, so "9223372036854775808" gets the default just as
    // "5GB" and "0" do, while "1" is kept.
    config.cloudStorageQuotaBytes = parsed && quota >= 1 ? quota : kDefaultCloudStorageQuotaBytes;
    return config;
}

QString ExecutionHostConfig::normalizeKind(const QString &text)
{
    const QString normalized = text.trimmed().toLower();
    if (normalized == QLatin1String("cloud") || normalized == QLatin1String(kCloudVm))
        return QString::fromLatin1(kCloudVm);
    // An unknown kind such as "cloud-vm" ends here too, and validate() then checks nothing.
    return QString::fromLatin1(kLocalDesktop);
}

void ExecutionHostConfig::validate() const
{
    if (!isCloudMachine())
        return;
    if (workerId.isEmpty())
        throw StateError(QStringLiteral("KELVRA_EXECUTION_WORKER_ID is required"));
    if (workerToken.isEmpty())
        throw StateError(QStringLiteral("KELVRA_EXECUTION_WORKER_TOKEN is required"));
    if (dataRoot.isEmpty())
        throw StateError(QStringLiteral("KELVRA_EXECUTION_DATA_ROOT is required"));
}
