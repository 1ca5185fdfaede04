#pragma once

#include "agent_kernel/ai_kernel.h"
#include "core/json.h"
#include "core/json_object.h"
#include "models/cloud_storage_details.h"
#include "models/session_agent_profile_state.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

class ApiService;

// The cloud calls the cloud development self-test makes, so that its stages
// can be driven by a scripted cloud in tests.
class DesktopCloudSmokeApi {
public:
    virtual ~DesktopCloudSmokeApi() = default;

    // The cloud's answer object.
    virtual QCoro::Task<Json> createSession(QString displayName, QString sessionId) = 0;
    virtual QCoro::Task<void> updateSessionMeta(QString bindingType, QString displayName, QString sessionId) = 0;
    virtual QCoro::Task<CloudStorageDetails> getCloudStorageDetails(QString sessionId) = 0;
    virtual QCoro::Task<AccountAgentDefaultState> getAccountAgentDefault() = 0;
    virtual QCoro::Task<void> updateSessionAgentProfile(AiKernel kernel, QString modelId, QString modelSource,
                                                        QString reasoningEffort, QString sessionId) = 0;
    // The cloud's answer object.
    virtual QCoro::Task<Json> sendCommand(QString sessionId, QString command, QString paramsJson,
                                          QString clientMessageId) = 0;
    virtual QCoro::Task<QList<JsonObject>> getSessions() = 0;
    virtual QCoro::Task<QByteArray> downloadFile(QString fileId, QString sessionId) = 0;
    virtual QCoro::Task<void> deleteSession(QString sessionId) = 0;
    // One page of up to 100 messages of the session, as the cloud answered it.
    virtual QCoro::Task<Json> getMessagesRaw(QString sessionId) = 0;
};

// The self-test's calls on the one API client, each forwarded to the call
// of the same name.
class ApiServiceDesktopCloudSmokeApi final : public DesktopCloudSmokeApi {
public:
    explicit ApiServiceDesktopCloudSmokeApi(ApiService &api) : m_api(api) {}

    QCoro::Task<Json> createSession(QString displayName, QString sessionId) override;
    QCoro::Task<void> updateSessionMeta(QString bindingType, QString displayName, QString sessionId) override;
    QCoro::Task<CloudStorageDetails> getCloudStorageDetails(QString sessionId) override;
    QCoro::Task<AccountAgentDefaultState> getAccountAgentDefault() override;
    QCoro::Task<void> updateSessionAgentProfile(AiKernel kernel, QString modelId, QString modelSource,
                                                QString reasoningEffort, QString sessionId) override;
    QCoro::Task<Json> sendCommand(QString sessionId, QString command, QString paramsJson,
                                  QString clientMessageId) override;
    QCoro::Task<QList<JsonObject>> getSessions() override;
    // Through a private temporary folder, gone once the bytes are read.
    QCoro::Task<QByteArray> downloadFile(QString fileId, QString sessionId) override;
    QCoro::Task<void> deleteSession(QString sessionId) override;
    QCoro::Task<Json> getMessagesRaw(QString sessionId) override;

private:
    ApiService &m_api;
};
