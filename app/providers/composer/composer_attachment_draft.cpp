/*
 * Builds the records for files attached in the composer and chooses the Chinese texts shown for
 * their progress and failures. A draft gets its ids when it is created, and its later status and
 * retryable flag decide which failure message applies to the whole list.
 */
#include "providers/composer/composer_attachment_draft.h"

#include "models/outgoing_attachment.h"

#include <algorithm>

QString composerAttachmentStatusLabel(ComposerAttachmentStatus status)
{
    switch (status) {
    case ComposerAttachmentStatus::uploading:
        return QStringLiteral("正在上传");
    case ComposerAttachmentStatus::ready:
        return QStringLiteral("已上传");
    case ComposerAttachmentStatus::sending:
        return QStringLiteral("正在发送");
    case ComposerAttachmentStatus::failed:
        return QStringLiteral("上传失败");
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // when a new status is not handled.
    return QStringLiteral("上传失败");
}

ComposerAttachmentDraft ComposerAttachmentDraft::create(const QString &sessionId, qint64 stamp,
                                                        const QString &fileName, const QString &path,
                                                        bool deleteSourceAfterUse)
{
    ComposerAttachmentDraft draft;
    // Both ids come from the stamp: session s1 with stamp 42 gives composer_attachment_42 and
    // composer_s1_42. Callers must pass a different stamp for each draft, or the ids coincide.
    draft.id = QStringLiteral("composer_attachment_") + QString::number(stamp);
    draft.clientUploadId = QStringLiteral("composer_") + sessionId + u'_' + QString::number(stamp);
    draft.sessionId = sessionId;
    draft.fileName = fileName;
    draft.path = path;
    draft.deleteSourceAfterUse = deleteSourceAfterUse;
    return draft;
}

bool composerAttachmentIsImage(const ComposerAttachmentDraft &attachment)
{
    return OutgoingAttachment::isImageFileName(attachment.fileName);
}

QString composerFailedAttachmentsError(const QList<ComposerAttachmentDraft> &attachments)
{
    const auto failed = [](const ComposerAttachmentDraft &attachment) {
        return attachment.status == ComposerAttachmentStatus::failed;
    };
    // The order sets the priority: a failure that cannot be retried comes first, then a failed
    // non-image, then images. A failed picture beside a failed document, both retryable, gives the
    // file message.
    if (std::any_of(attachments.cbegin(), attachments.cend(),
                    [&](const ComposerAttachmentDraft &attachment) { return failed(attachment) && !attachment.retryable; }))
        return QStringLiteral("附件超过 100 MB 上限，请移除后再发送");
    if (std::any_of(attachments.cbegin(), attachments.cend(), [&](const ComposerAttachmentDraft &attachment) {
            return failed(attachment) && !composerAttachmentIsImage(attachment);
        }))
        return QStringLiteral("文件上传失败，请重试或移除");
    return QStringLiteral("图片上传失败，请重试或移除");
}

QString composerAttachmentSendFailurePrefix(const QList<ComposerAttachmentDraft> &attachments)
{
    // Looks at the kind of every attachment, not its status: one document among pictures gives the
    // file prefix, and an empty list the picture one.
    return std::all_of(attachments.cbegin(), attachments.cend(), composerAttachmentIsImage)
               ? QStringLiteral("图片发送失败：")
               : QStringLiteral("文件发送失败：");
}
