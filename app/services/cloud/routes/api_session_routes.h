#pragma once

#include "core/json.h"
#include "core/json_object.h"
#include "models/cloud_storage_details.h"
#include "models/message_history_page.h"
#include "models/push_message.h"
#include "models/session_file_page.h"
#include "models/session_read_state.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

class ApiService;

// The cloud routes of chat sessions, their read marks, message and file
// pages, the cloud storage figures and the pushes of agent events. Each
// operation is one request through the given client, which must outlive the
// returned task. Failures are those of ApiService::send unless said
// otherwise.
namespace api_routes {

struct CreateSessionOptions {
    QString sessionId = {};
    QString conversationProjectId = {};
    QString conversationProjectName = {};
};

// The optional texts of a session meta update; all are sent as given.
struct SessionMetaFields {
    QString machineName = {};
    QString projectName = {};
    QString projectId = {};
    QString projectPath = {};
    QString ideType = {};
    QString description = {};
    QString bindingDeviceId = {};
    QString bindingDeviceName = {};
    QString bindingProjectId = {};
    QString bindingProjectName = {};
    QString bindingProjectPath = {};
};

// One streamed agent event. Texts go out untrimmed; an empty metadata map
// is left out.
struct StreamEventPush {
    qint64 chunkIndex = 0;
    QString commandName = {};
    QString content = {};
    QString conversationId = {};
    QString eventId = {};
    QString eventType = {};
    bool isFinal = false;
    JsonObject metadata = {};
    QString opencodeMessageId = {};
    QString opencodeSessionId = {};
    QString partId = {};
    QString renderTarget = {};
    QString sessionId = {};
    QString stage = {};
    QString streamId = {};
};

// The final chat message of an agent turn.
struct FinalAgentMessagePush {
    qint64 chunkIndex = 0;
    QString commandName = {};
    QString content = {};
    QString conversationId = {};
    QString eventId = {};
    JsonObject metadata = {};
    QString opencodeMessageId = {};
    QString opencodeSessionId = {};
    QString partId = {};
    QString sessionId = {};
    QString stage = {};
    QString streamId = {};
};

// The failure of an agent stream, shown as an activity line.
struct StreamErrorPush {
    QString content = {};
    QString conversationId = {};
    QString eventId = {};
    JsonObject metadata = {};
    QString opencodeMessageId = {};
    QString opencodeSessionId = {};
    QString sessionId = {};
    QString streamId = {};
};

// The objects of the answer's "sessions"; none when it is missing.
QCoro::Task<QList<JsonObject>> getSessions(ApiService &api);
// The answer object; its "session" is the new session.
QCoro::Task<Json> createSession(ApiService &api, QString displayName, CreateSessionOptions options = {});
// Any 2xx answer is success, whatever its body. Otherwise raises AppError
// (not ApiRequestException) with the body's "error", else "更新会话失败".
QCoro::Task<void> updateSessionMeta(ApiService &api, QString bindingType, QString displayName, QString sessionId,
                                    SessionMetaFields fields = {});
// ArgumentError for a blank session id; nothing is sent.
QCoro::Task<void> setSessionArchived(ApiService &api, bool archived, QString sessionId);
// ArgumentError for a blank session id. A 409 answer: the session already
// belongs to a conversation project.
QCoro::Task<void> setSessionConversationProject(ApiService &api, QString conversationProjectId,
                                                QString conversationProjectName, QString sessionId);
// ArgumentError for a blank session id. A 409 answer: a turn of the session
// is still running.
QCoro::Task<void> deleteSession(ApiService &api, QString sessionId);
// ArgumentError for a negative sequence; nothing is sent.
QCoro::Task<SessionReadState> markSessionRead(ApiService &api, QString sessionId, qint64 readThroughSeq);

// One page of 200 file entries, older than the cursor when it is given.
QCoro::Task<SessionFilePage> getSessionFilesPage(ApiService &api, QString sessionId, QString before,
                                                 QString beforeId);
// Every page in turn (at most 100), newest first. FormatError "session file
// cursor did not advance" when a page hands back the cursor that fetched it.
QCoro::Task<QList<PushMessage>> getAllSessionFiles(ApiService &api, QString sessionId);

// The answer object of one message page; the limit is clamped to 1..200 and
// a negative afterSeq is not sent.
QCoro::Task<Json> getMessagesRaw(ApiService &api, QString sessionId, int limit = 100,
                                 std::optional<qint64> afterSeq = std::nullopt);
QCoro::Task<QList<PushMessage>> getMessages(ApiService &api, QString sessionId);
QCoro::Task<MessageHistoryPage> getMessageEventsAfter(ApiService &api, QString sessionId, qint64 afterSeq);

// The answer objects; the event counts as committed only when its "success"
// or "ok" is true, which the caller decides.
QCoro::Task<Json> pushStreamEvent(ApiService &api, StreamEventPush push);
QCoro::Task<Json> pushFinalAgentMessage(ApiService &api, FinalAgentMessagePush push);
QCoro::Task<Json> pushStreamError(ApiService &api, StreamErrorPush push);

// FormatError "cloud storage details missing" when the answer's "storage"
// is not an object.
QCoro::Task<CloudStorageDetails> getCloudStorageDetails(ApiService &api, QString sessionId = {});

} // namespace api_routes
