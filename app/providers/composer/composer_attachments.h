#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/lifetime.h"
#include "providers/composer/composer_attachment_draft.h"
#include "providers/composer/composer_hooks.h"
#include "providers/composer/composer_paste_files.h"
#include "services/account_sync/account_attachment_upload.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>

class AccountChatSyncSource;

// What the composer needs of account sync for its attachments.
class ComposerAttachmentUploader {
public:
    virtual ~ComposerAttachmentUploader() = default;
    virtual QCoro::Task<AccountAttachmentUpload> uploadAttachmentPath(AccountAttachmentUploadRequest request) = 0;
    virtual QCoro::Task<void> cancelPendingAttachment(QString attachmentId, QString clientUploadId) = 0;
};

// The account's coordinator as the uploader; it must outlive this.
class AccountSyncAttachmentUploader final : public ComposerAttachmentUploader {
public:
    explicit AccountSyncAttachmentUploader(AccountChatSyncSource &sync)
        : m_sync(sync)
    {
    }
    QCoro::Task<AccountAttachmentUpload> uploadAttachmentPath(AccountAttachmentUploadRequest request) override;
    QCoro::Task<void> cancelPendingAttachment(QString attachmentId, QString clientUploadId) override;

private:
    AccountChatSyncSource &m_sync;
};

// Turns a bitmap into PNG bytes; none when it does not decode. The image
// library lives above the state objects, so the view layer supplies it.
class ComposerImageCodec {
public:
    virtual ~ComposerImageCodec() = default;
    virtual std::optional<QByteArray> bmpToPng(const QByteArray &bmp) const = 0;
};

// One file a picker gave: a path, or for some images only the bytes.
struct ComposerPickedFile {
    QString name;
    QString path;
    QByteArray bytes;
};

class ComposerFilePicker {
public:
    virtual ~ComposerFilePicker() = default;
    // Several files; images only (with their contents read) or any file
    // (contents not read). Empty when cancelled.
    virtual QCoro::Task<QList<ComposerPickedFile>> pickFiles(bool images) = 0;
};

// The attachments of every session, uploaded as soon as they are attached so
// that a send carries only the cloud's ids. Only the selected session's list
// is shown and edited; uploads of the others go on. At most one upload
// attempt runs per attachment. A removal and an upload still running can end
// in either order: the pending upload is cancelled at the cloud once its id
// is known, and a temporary file goes once the upload has settled.
class ToviraComposerAttachments : public QObject {
    Q_OBJECT

public:
    struct Services {
        ComposerAttachmentUploader &uploader;
        Clock &clock;
        const ComposerImageCodec &codec;
        const ComposerPasteFiles &pasteFiles;
        ComposerFilePicker *picker = nullptr;
        ComposerHooks hooks = {};
    };

    explicit ToviraComposerAttachments(Services services, QObject *parent = nullptr);
    ~ToviraComposerAttachments() override;

    QList<ComposerAttachmentDraft> composerAttachmentsFor(const QString &sessionId) const;
    QList<ComposerAttachmentDraft> selectedComposerAttachments() const;
    std::optional<ComposerAttachmentDraft> attachment(const QString &localId) const;
    bool hasSession(const QString &sessionId) const { return m_lists.count(sessionId) > 0; }

    // Gives the running attempt, or starts one.
    QCoro::Task<void> ensureComposerAttachmentUploadStarted(QString localId);
    QCoro::Task<void> retryComposerAttachment(QString localId);
    QCoro::Task<void> removeComposerAttachment(QString localId);
    // The screen ends: everything goes, pending uploads are cancelled.
    void discardAllPreparedAttachments();
    // The session's list goes, its pending uploads cancelled.
    void discardSessionAttachments(const QString &sessionId);

    // The send's steps: the attachments go to sending, then either back to
    // failed with the error's text, or are marked sent, leave their
    // session's list and lose their temporary files.
    void markComposerAttachmentsSending(const QStringList &localIds);
    void markComposerAttachmentsFailed(const QStringList &localIds, const QString &error);
    void completeSentComposerAttachments(const QStringList &localIds);

    QCoro::Task<void> stageComposerImagePath(QString path, bool deleteSourceAfterUse = false);
    // AppError "无法读取剪贴板位图" for a bitmap that does not decode.
    QCoro::Task<void> stageClipboardImageBytes(QByteArray bytes, QString mimeType);
    QCoro::Task<void> attachFile();
    QCoro::Task<void> attachImage();
    QCoro::Task<void> handleInsertedImage(QByteArray bytes, QString mimeType);

    // The unsent attachments leave for a composer that takes this one's
    // place: an uploaded one keeps its upload, one still on its way is
    // given up here (its upload cancelled once it ends) and starts again
    // there. Nothing is listed here after.
    QList<ComposerAttachmentDraft> handOver();
    // Takes what another composer handed over.
    void adopt(const QList<ComposerAttachmentDraft> &attachments);

    // Discards everything; nothing changes or is drawn after.
    void dispose();

Q_SIGNALS:
    void changed();

private:
    struct Entry {
        ComposerAttachmentDraft draft;
        std::optional<Completer<void>> upload;
    };
    using EntryPtr = std::shared_ptr<Entry>;

    EntryPtr find(const QString &localId) const;
    EntryPtr findInSelected(const QString &localId) const;
    qint64 takeStamps(qsizetype count);
    void append(const QString &sessionId, const QList<EntryPtr> &entries);
    void startUpload(const EntryPtr &entry);
    QCoro::Task<void> ensureUpload(EntryPtr entry);
    QCoro::Task<void> prepareComposerAttachment(EntryPtr entry);
    QCoro::Task<void> cancelPreparedAttachment(EntryPtr entry);
    void deleteComposerTempFile(const EntryPtr &entry) const;
    QCoro::Task<QString> ensureSession();

    Services m_services;
    std::map<QString, QList<EntryPtr>> m_lists;
    qint64 m_lastStamp = 0;
    bool m_disposed = false;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
