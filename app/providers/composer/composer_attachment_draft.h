#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

// Where one composer attachment stands.
enum class ComposerAttachmentStatus {
    uploading,
    ready,
    sending,
    failed,
};

// The status as the tile names it, a localization key.
QString composerAttachmentStatusLabel(ComposerAttachmentStatus status);

// One file or image attached in the composer, uploaded before the message is
// sent. A copy of what the composer holds at one moment.
struct ComposerAttachmentDraft {
    // "composer_attachment_" and the stamp.
    QString id;
    // "composer_" + session id + "_" + the stamp: the upload's identity in
    // the account outbox.
    QString clientUploadId;
    QString sessionId;
    QString fileName;
    QString path;
    // The file is a temporary one the composer wrote; it goes when the
    // attachment is finished with.
    bool deleteSourceAfterUse = false;
    // The cloud's id; empty until the cloud named it.
    QString attachmentId;
    qint64 byteSize = 0;
    // Lower-case hex; empty until the upload was committed.
    QString contentSha256;
    // The last failure's text.
    QString error;
    double progress = 0;
    ComposerAttachmentStatus status = ComposerAttachmentStatus::uploading;
    bool removed = false;
    bool sent = false;
    bool cancelled = false;
    bool uploadSettled = false;
    // False once a failure that no retry can mend was met (the file is over
    // the upload limit); the error then names the limit.
    bool retryable = true;

    // A draft for a file, stamped with microseconds since the epoch.
    static ComposerAttachmentDraft create(const QString &sessionId, qint64 stamp, const QString &fileName,
                                          const QString &path, bool deleteSourceAfterUse);

    friend bool operator==(const ComposerAttachmentDraft &, const ComposerAttachmentDraft &) = default;
};

// The error line of a send refused for failed attachments, a localization
// key: the limit when a file is over it, else a retry asked for in the
// words of what failed (pictures or files).
QString composerFailedAttachmentsError(const QList<ComposerAttachmentDraft> &attachments);
// The prefix of a send of these attachments that failed, a localization key.
QString composerAttachmentSendFailurePrefix(const QList<ComposerAttachmentDraft> &attachments);
// Whether the attachment is a picture (by its name).
bool composerAttachmentIsImage(const ComposerAttachmentDraft &attachment);
