/*
 * Carries the self-test's cloud calls to the api_routes functions, and the file download to the
 * client itself. The methods take their strings by value and move them into the awaited call, so
 * no caller's string has to outlast a suspended task. Nothing is kept between calls but the client
 * reference, which must outlive a running task. What a route throws passes through co_await to the
 * self-test's stage.
 */
#include "services/self_test/desktop_cloud_smoke_api.h"

#include "core/errors.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_command_routes.h"
#include "services/cloud/routes/api_profile_routes.h"
#include "services/cloud/routes/api_session_routes.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <nlohmann/json.hpp>

QCoro::Task<Json> ApiServiceDesktopCloudSmokeApi::createSession(QString displayName, QString sessionId)
{
    // The id comes from the caller, not the cloud, so the runner knows beforehand which session to
    // delete and can compare the answer's id with it.
    api_routes::CreateSessionOptions options;
    options.sessionId = std::move(sessionId);
    co_return co_await api_routes::createSession(m_api, std::move(displayName), std::move(options));
}

QCoro::Task<void> ApiServiceDesktopCloudSmokeApi::updateSessionMeta(QString bindingType, QString displayName,
                                                                    QString sessionId)
{
    co_await api_routes::updateSessionMeta(m_api, std::move(bindingType), std::move(displayName), std::move(sessionId));
}

QCoro::Task<CloudStorageDetails> ApiServiceDesktopCloudSmokeApi::getCloudStorageDetails(QString sessionId)
{
    co_return co_await api_routes::getCloudStorageDetails(m_api, std::move(sessionId));
}

QCoro::Task<AccountAgentDefaultState> ApiServiceDesktopCloudSmokeApi::getAccountAgentDefault()
{
    co_return co_await api_routes::getAccountAgentDefault(m_api);
}

QCoro::Task<void> ApiServiceDesktopCloudSmokeApi::updateSessionAgentProfile(AiKernel kernel, QString modelId,
                                                                            QString modelSource,
                                                                            QString reasoningEffort,
                                                                            QString sessionId)
{
    api_routes::AgentProfileSaveOptions options;
    options.reasoningEffort = std::move(reasoningEffort);
    // The route takes the source before the model, the reverse of this method's parameters. Both
    // are QStrings, so a swap would still compile.
    co_await api_routes::updateSessionAgentProfile(m_api, std::move(sessionId), kernel, std::move(modelSource),
                                                   std::move(modelId), std::move(options));
}

QCoro::Task<Json> ApiServiceDesktopCloudSmokeApi::sendCommand(QString sessionId, QString command, QString paramsJson,
                                                              QString clientMessageId)
{
    // The runner sends the same id twice to see the second command deduplicated, so it must go
    // through unchanged.
    api_routes::SendCommandOptions options;
    options.clientMessageId = std::move(clientMessageId);
    co_return co_await api_routes::sendCommand(m_api, std::move(sessionId), std::move(command), std::move(paramsJson),
                                               std::move(options));
}

QCoro::Task<QList<JsonObject>> ApiServiceDesktopCloudSmokeApi::getSessions()
{
    co_return co_await api_routes::getSessions(m_api);
}

QCoro::Task<QByteArray> ApiServiceDesktopCloudSmokeApi::downloadFile(QString fileId, QString sessionId)
{
    // The folder goes with its content when this object is destroyed, on return and on a throw
    // alike. It stays declared before the QFile, which is then destroyed, and so closed, first.
    const QTemporaryDir folder;
    if (!folder.isValid())
        throw FileSystemError(QStringLiteral("cannot make a temporary folder for the download"), folder.path());
    const QString target = folder.filePath(QStringLiteral("download"));
    co_await m_api.downloadFile(std::move(fileId), std::move(sessionId), target);
    QFile file(target);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("cannot read the downloaded file"), target);
    co_return file.readAll();
}

QCoro::Task<void> ApiServiceDesktopCloudSmokeApi::deleteSession(QString sessionId)
{
    co_await api_routes::deleteSession(m_api, std::move(sessionId));
}

QCoro::Task<Json> ApiServiceDesktopCloudSmokeApi::getMessagesRaw(QString sessionId)
{
    // 100 is the page size the interface promises.
    co_return co_await api_routes::getMessagesRaw(m_api, std::move(sessionId), 100);
}
