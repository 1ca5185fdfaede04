#pragma once

#include "core/completer.h"
#include "providers/composer/composer_attachments.h"

#include <QtCore/QList>
#include <QtCore/QPair>

#include <deque>
#include <optional>

// Account sync's upload as the composer sees it, answered by the test: each
// upload waits until the test completes it, so that removals can land before,
// during or after it.
class HeldAttachmentUploader final : public ComposerAttachmentUploader {
public:
    struct Upload {
        AccountAttachmentUploadRequest request;
        Completer<AccountAttachmentUpload> answer;
    };

    QCoro::Task<AccountAttachmentUpload> uploadAttachmentPath(AccountAttachmentUploadRequest request) override
    {
        const Completer<AccountAttachmentUpload> answer;
        uploads.push_back(Upload{request, answer});
        co_return co_await answer;
    }

    QCoro::Task<void> cancelPendingAttachment(QString attachmentId, QString clientUploadId) override
    {
        cancels.append({attachmentId, clientUploadId});
        if (failCancel)
            throw StateError(QStringLiteral("cancel refused"));
        co_return;
    }

    void commit(std::size_t index, const QString &attachmentId)
    {
        uploads.at(index).answer.complete(AccountAttachmentUpload{attachmentId, 4, QStringLiteral("ab12")});
    }

    std::deque<Upload> uploads;
    QList<QPair<QString, QString>> cancels;
    bool failCancel = false;
};

// A picker that gives what the test set.
class ScriptedFilePicker final : public ComposerFilePicker {
public:
    QCoro::Task<QList<ComposerPickedFile>> pickFiles(bool images) override
    {
        askedForImages.append(images);
        // A copy: co_return moves from what it is given.
        co_return QList<ComposerPickedFile>(next);
    }

    QList<ComposerPickedFile> next;
    QList<bool> askedForImages;
};
