/*
 * Gives the optional key and base-URL calls of a kernel a default that fails with
 * UnsupportedOperationError, and decides which sign-in addresses may be opened.
 */
#include "providers/settings/ai_settings_services.h"

#include "core/errors.h"
#include "services/cloud/api_service.h"

QCoro::Task<QString> AiSettingsKernel::readApiKey()
{
    throw UnsupportedOperationError(QStringLiteral("this kernel keeps no API key"));
    // Never reached, but a co_return makes the function a coroutine, so the error reaches the
    // caller through the awaited task.
    co_return {};
}

QCoro::Task<void> AiSettingsKernel::storeApiKey(QString)
{
    throw UnsupportedOperationError(QStringLiteral("this kernel keeps no API key"));
    co_return;
}

QCoro::Task<KernelAccountStatus> AiSettingsKernel::saveApiKey(QString)
{
    throw UnsupportedOperationError(QStringLiteral("this kernel keeps no API key"));
    co_return {};
}

QCoro::Task<QString> AiSettingsKernel::readBaseUrl()
{
    throw UnsupportedOperationError(QStringLiteral("this kernel keeps no base URL"));
    co_return {};
}

QCoro::Task<void> AiSettingsKernel::saveBaseUrl(QString)
{
    throw UnsupportedOperationError(QStringLiteral("this kernel keeps no base URL"));
    co_return;
}

bool isOpenableSignInUrl(const QUrl &url)
{
    // The host check comes first, so an https address without a host is refused too.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    return scheme == QLatin1String("http") && ApiService::isLoopbackHost(url.host());
}
