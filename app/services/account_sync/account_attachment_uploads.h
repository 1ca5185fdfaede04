#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/lifetime.h"
#include "services/account_sync/account_attachment_upload.h"
#include "services/account_sync/account_local_database.h"
#include "services/account_sync/account_sync_frame.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>

class AccountAttachmentUploadCancelled : public AppError {
public:
    AccountAttachmentUploadCancelled();
};

// The lower-cased, trimmed name's ending decides; "application/octet-stream"
// when none of the known endings matches.
QString attachmentMimeType(const QString &fileName);

// What attachment uploads ask of the coordinator.
struct AccountAttachmentHooks {
    std::function<QCoro::Task<AccountLocalDatabase *>()> accountDatabase;
    AccountLocalDatabase::ProtectText protectText;
    // Starts the loops when they do not run yet.
    std::function<QCoro::Task<void>()> startSync;
    // Wakes every loop of the coordinator.
    std::function<void()> wakeLoops;
    // One outbox pass, joined when one runs.
    std::function<QCoro::Task<void>()> runOutboxPass;
};

// Attachment uploads through the outbox: a file is queued as an
// "attachment_upload" row, the outbox pass uploads it in chunks (init,
// chunks, complete, each retried), and the caller waiting on the upload gets
// the outcome. Cancellation marks the row failed and asks the cloud to drop
// the pending attachment.
class AccountAttachmentUploads {
public:
    static constexpr std::chrono::seconds kRequestTimeout{120};
    static constexpr qint64 kMaxBytes = kAccountAttachmentMaxBytes;
    static constexpr qint64 kMaxChunk = 1'048'576;
    static constexpr int kRequestTries = 6;
    static constexpr std::chrono::seconds kCancellationMemory{1200};

    // The frame must outlive the uploads.
    AccountAttachmentUploads(AccountSyncFrame &frame, AccountAttachmentHooks hooks);
    ~AccountAttachmentUploads();
    AccountAttachmentUploads(const AccountAttachmentUploads &) = delete;
    AccountAttachmentUploads &operator=(const AccountAttachmentUploads &) = delete;

    // Queues the file and waits until the outbox has uploaded it (or the
    // row failed for good).
    QCoro::Task<AccountAttachmentUpload> uploadPath(AccountAttachmentUploadRequest request);
    QCoro::Task<void> cancelPending(QString attachmentId, QString clientUploadId);

    // The upload of an outbox row's payload; AccountAttachmentUploadCancelled
    // when its id was cancelled.
    QCoro::Task<AccountAttachmentUpload> uploadV1Attachment(Json payload);
    // The row of the upload was committed: its waiting caller gets the result.
    void completeAttachmentUpload(const QString &clientUploadId, const AccountAttachmentUpload &upload);
    void completeAttachmentUploadError(const QString &clientUploadId, std::exception_ptr failure);
    void clearAttachmentCancellation(const QString &clientUploadId);
    // Ends every waiting upload with ConnectionError and forgets the
    // cancellations; the rows stay in the outbox for the next start.
    void abandonUploads();

private:
    QCoro::Task<ApiAnswer> retryAttachmentRequest(std::function<QCoro::Task<ApiAnswer>()> send,
                                                  QString cancelUploadId = {});
    void throwIfAttachmentCancelled(const QString &clientUploadId) const;
    void reportProgress(const QString &clientUploadId, double progress) const;

    AccountSyncFrame &m_frame;
    AccountAttachmentHooks m_hooks;
    std::map<QString, Completer<AccountAttachmentUpload>> m_uploadCompleters;
    std::map<QString, std::function<void(const QString &)>> m_attachmentIdCallbacks;
    std::map<QString, std::function<void(double)>> m_progressCallbacks;
    QSet<QString> m_cancelledUploads;
    std::map<QString, ClockTimer> m_cancellationTimers;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
