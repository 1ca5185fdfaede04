#include "providers/composer/composer_attachment_draft.h"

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
    return QStringLiteral("上传失败");
}

ComposerAttachmentDraft ComposerAttachmentDraft::create(const QString &sessionId, qint64 stamp,
                                                        const QString &fileName, const QString &path,
                                                        bool deleteSourceAfterUse)
{
    ComposerAttachmentDraft draft;
    draft.id = QStringLiteral("composer_attachment_") + QString::number(stamp);
    draft.clientUploadId = QStringLiteral("composer_") + sessionId + u'_' + QString::number(stamp);
    draft.sessionId = sessionId;
    draft.fileName = fileName;
    draft.path = path;
    draft.deleteSourceAfterUse = deleteSourceAfterUse;
    return draft;
}
