/*
 * Builds the factory that turns a session's MessageProvider into a thread pane with its file,
 * edit, download, image and feedback actions connected. Each call of the factory makes its own
 * timeline source, service callbacks and, given a cache, thumbnails, and only then the pane that
 * uses them. Callbacks that need the view are made before it exists, so they share a handle that
 * is filled once the pane stands and is empty again when the view is gone. File actions and
 * full-size images both go through the file action service, which gets a local file before
 * anything is done with it.
 */
#include "screens/shell/shell_centre_threads.h"

#include "core/errors.h"
#include "l10n/tovira_localizations_context.h"
#include "providers/centre/attachment_image_fetch.h"
#include "providers/composer/tovira_composer_state.h"
#include "providers/file_panel/tovira_file_panel_state.h"
#include "screens/centre/desktop_attachment_images.h"
#include "screens/centre/image_preview_screen.h"
#include "services/cloud/api_service.h"
#include "screens/thread/thread_view.h"
#include "services/desktop/file_action_service.h"
#include "theme/tovira_desktop_theme.h"
#include "widgets/desktop_feedback.h"

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>

namespace {

// Keeps a thread's source as long as the thread: a child of the view, so
// it goes after the view has let go of it.
class ShellThreadSourceHolder final : public QObject {
public:
    ShellThreadSourceHolder(std::unique_ptr<ThreadTimelineSource> source, QObject *parent)
        : QObject(parent)
        , m_source(std::move(source))
    {
    }

private:
    // Held for its lifetime alone: the pane works through a plain reference to the same object.
    std::unique_ptr<ThreadTimelineSource> m_source;
};

// A free coroutine taking its strings by value, so they live in its own frame while the download
// is suspended; captures of a lambda coroutine would be lost with the lambda.
QCoro::Task<void> shellDownloadChatFile(ApiService *api, QString fileId, QString sessionId, QString path)
{
    co_await api->downloadFile(std::move(fileId), std::move(sessionId), std::move(path));
}

// A file of the cloud's file service, downloaded into the file cache the
// first time it is needed.
FileReference shellCloudFileReference(ApiService &api, const QString &fileId, const QString &sessionId,
                                      const QString &name)
{
    FileReference reference;
    reference.id = fileId;
    reference.fileName = name;
    ApiService *client = &api;
    // Nothing is fetched here; the download starts when this callback is called with a target
    // path.
    reference.download = [client, fileId, sessionId](QString path) {
        return shellDownloadChatFile(client, fileId, sessionId, std::move(path));
    };
    return reference;
}

QCoro::Task<void> shellThreadFileAction(FileActionService *service, ApiService *api, ThreadFileAction action,
                                        ThreadFileReference file)
{
    FileReference reference;
    // A local path wins over a cloud id: with both set, the local file is used and no download is
    // attached. With neither, the reference carries just the id and name, and ensureLocalFile
    // decides what comes of it.
    if (file.localPath.isEmpty() && !file.fileId.isEmpty()) {
        reference = shellCloudFileReference(*api, file.fileId, file.sessionId, file.name);
    } else {
        reference.id = file.localPath.isEmpty() ? file.id : file.localPath;
        reference.fileName = file.name;
        reference.localPath = file.localPath;
    }
    // The action waits for the local file; if this throws, none of the actions below is started
    // and the error goes to whoever awaits the task.
    const ResolvedLocalFile resolved = co_await service->ensureLocalFile(reference);
    switch (action) {
    case ThreadFileAction::open:
        co_await service->openFile(resolved);
        break;
    case ThreadFileAction::reveal:
        co_await service->revealInFolder(resolved);
        break;
    case ThreadFileAction::copy:
        co_await service->copyFile(resolved);
        break;
    }
}

// The full-size image of a message in the file cache, for the gallery.
QCoro::Task<QString> shellEnsureLocalImage(FileActionService *service, ApiService *api, PushMessage message)
{
    // A blank name is replaced by one made from the file id, so id 42 gives "image-42.jpg"; any
    // other name is passed on as it is, outer spaces included.
    const QString name = message.fileName.trimmed().isEmpty()
                             ? QStringLiteral("image-") + message.fileId + QStringLiteral(".jpg")
                             : message.fileName;
    const FileReference reference = shellCloudFileReference(*api, message.fileId, message.sessionId, name);
    const ResolvedLocalFile resolved = co_await service->ensureLocalFile(reference);
    co_return resolved.path;
}

// The feedback dialog over the thread's window; nothing once the thread is
// gone.
ThreadViewServices::Feedback shellThreadFeedback(std::shared_ptr<QPointer<QWidget>> view,
                                                 const ToviraLocalizationsContext &l10n)
{
    const ToviraLocalizationsContext *texts = &l10n;
    // The handle is read when a message is to be shown, not when the callback is made, because the
    // view does not exist yet at that point. The dialog runs on without being awaited here.
    return [view, texts](const QString &message) {
        if (*view)
            QCoro::connect(showDesktopFeedback(*view, message, *texts), view->data(), [] {});
    };
}

void shellThreadCopyImage(const QByteArray &bytes)
{
    // Decoded before the clipboard is touched, so bytes that are no readable image raise the error
    // and leave the clipboard's contents alone.
    const QImage image = QImage::fromData(bytes);
    if (image.isNull())
        throw StateError(QStringLiteral("图片无法解码"));
    QGuiApplication::clipboard()->setImage(image);
}

// Keeps the gallery over the window below its title bar, which stays the
// user's to move, maximise and close the window with, as the window is
// resized or maximised.
class ShellGalleryPlacement final : public QObject {
public:
    // Owned by the gallery, so it goes with it, and Qt then drops the event filter from the
    // window.
    ShellGalleryPlacement(QWidget *window, QWidget *gallery)
        : QObject(gallery)
        , m_window(window)
        , m_gallery(gallery)
    {
        window->installEventFilter(this);
        place();
    }

    void place()
    {
        if (!m_window || !m_gallery)
            return;
        QRect area = m_window->rect();
        // Found by object name, so a title bar renamed elsewhere would be covered by the gallery.
        const QWidget *titleBar = m_window->findChild<QWidget *>(QStringLiteral("desktop_title_bar"));
        if (titleBar && titleBar->isVisible()) {
            // In a window 1200 by 800 with a visible title bar 48 high at the top, below is 48 and
            // the gallery gets 752 rows. The bound keeps the top edge within a window lower than
            // its title bar.
            const int below = titleBar->mapTo(m_window, QPoint(0, titleBar->height())).y();
            area.setTop(qBound(0, below, area.bottom()));
        }
        m_gallery->setGeometry(area);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window
            && (event->type() == QEvent::Resize || event->type() == QEvent::WindowStateChange
                || event->type() == QEvent::LayoutRequest))
            place();
        // The event is only observed; the base class lets it through, so the window still handles
        // it.
        return QObject::eventFilter(watched, event);
    }

private:
    QPointer<QWidget> m_window;
    QPointer<QWidget> m_gallery;
};

// The gallery covers the thread's window below its title bar until its back
// button.
void shellThreadShowGallery(QWidget *window, QList<ImagePreviewItem> items, qint64 start, const ShellThreadParts &parts)
{
    // The emptiness check also guards constFirst below, which needs at least one item.
    if (!window || items.isEmpty())
        return;
    ImagePreviewServices services;
    ApiService *api = &parts.api;
    const QString folder = parts.imageTempFolder;
    // The API client's byte download applies its own header rule per URL,
    // the same the items carry: the bearer never reaches a foreign host.
    services.fetchUrl = [api, folder](QString url, HttpHeaders) -> QCoro::Task<QByteArray> {
        return downloadAttachmentBytes(*api, std::move(url), folder);
    };
    services.copyImage = shellThreadCopyImage;
    // A copy and not a reference, because the list it comes from is moved away in the very call
    // that uses it.
    const ImagePreviewItem first = items.constFirst();
    auto *gallery = new ImagePreviewScreen(first.url, first.name, std::move(items), start, std::move(services),
                                           parts.l10n, parts.clock, window);
    gallery->setObjectName(QStringLiteral("image_preview"));
    new ShellGalleryPlacement(window, gallery);
    // Closed, it gives the keyboard back to what had it before.
    QPointer<QWidget> before(window->focusWidget());
    // The widget focused before may have been deleted or hidden meanwhile, hence the guarded
    // pointer and the visibility check. The gallery is the sender of this signal, so it is deleted
    // later and not inside its own call.
    QObject::connect(gallery, &ImagePreviewScreen::closeRequested, gallery, [gallery, before] {
        if (before && before->isVisible())
            before->setFocus(Qt::OtherFocusReason);
        gallery->deleteLater();
    });
    gallery->show();
    gallery->raise();
    gallery->setFocus();
}

ImagePreviewItem shellThreadGalleryItem(ApiService &api, const PushMessage &message)
{
    ImagePreviewItem item;
    item.url = message.downloadUrl.trimmed().isEmpty() ? api.getFileDownloadUrl(message.fileId, message.sessionId)
                                                       : api.resolveServerUrl(message.downloadUrl);
    item.name = QStringLiteral("desktop_img_") + message.id;
    // Headers depend on the final address, so this has to follow the choice of url above.
    item.headers = api.fileRequestHeadersFor(QUrl(item.url));
    return item;
}

// The thread's thumbnails, kept in the shared cache; none without the
// cloud's client or the cache. The caller parents them to the view, whose
// painting they must outlive.
DesktopAttachmentImages *shellThreadImages(const ShellThreadParts &parts, std::shared_ptr<QPointer<QWidget>> view)
{
    if (!parts.imageCache)
        return nullptr;
    ApiService *api = &parts.api;
    FileActionService *files = &parts.fileActions;
    AttachmentImageServices images;
    images.fetchThumbnail = apiThumbnailFetcher(*api, parts.imageTempFolder);
    images.ensureLocalImage = [files, api](PushMessage message) {
        return shellEnsureLocalImage(files, api, std::move(message));
    };
    images.galleryItem = [api](const PushMessage &message) { return shellThreadGalleryItem(*api, message); };
    // Takes its own copy of the parts, whose references still lead to the same services. The
    // window is looked up at the time of the click, since the pane may be created without a parent
    // and placed in a window afterwards.
    images.showGallery = [view, parts](QList<ImagePreviewItem> items, qint64 start) {
        if (*view)
            shellThreadShowGallery((*view)->window(), std::move(items), start, parts);
    };
    images.copyImage = shellThreadCopyImage;
    images.showFeedback = shellThreadFeedback(view, parts.l10n);
    auto *made = new DesktopAttachmentImages(*parts.imageCache, std::move(images), parts.clock,
                                             parts.l10n.localizations());
    made->setObjectName(QStringLiteral("attachment_images"));
    return made;
}

} // namespace

// The returned function can be called for one session after another; the parts and the composer
// are shared by all the threads it makes, everything else is made anew per call.
ShellCentreColumn::ThreadFactory shellThreadFactory(ShellThreadParts parts, ToviraComposerState &composer)
{
    ToviraComposerState *state = &composer;
    return [parts, state](MessageProvider &provider, QWidget *parent) -> ActiveThreadPane * {
        std::unique_ptr<ThreadTimelineSource> source = threadSourceFor(provider);
        // Taken before the source is moved into its holder; moving the unique pointer leaves the
        // object where it is, so the reference stays valid.
        ThreadTimelineSource &held = *source;
        FileActionService *files = &parts.fileActions;
        ApiService *api = &parts.api;
        // Empty until the pane has made its view; the feedback and gallery callbacks hold this
        // same handle and do nothing while it is null.
        auto viewHandle = std::make_shared<QPointer<QWidget>>();
        ThreadViewServices::FileAction fileAction = [files, api](ThreadFileAction action, ThreadFileReference file) {
            return shellThreadFileAction(files, api, action, std::move(file));
        };
        ThreadViewServices::MessageAction beginEdit = [state](const PushMessage &message) {
            state->sender().beginEditMessage(message);
        };
        // Guarded because the callback may be called after the panel's state is gone; the click
        // then does nothing.
        QPointer<ToviraFilePanelState> panel(&parts.filePanel);
        ThreadViewServices::MessageAction download = [panel](const PushMessage &message) {
            if (panel)
                panel->startDetached("file_panel_download_failed", panel->downloadFromFilePanel(message));
        };
        ThreadViewServices services(
            QUrl(api->baseUrl()), [](const QUrl &url) { QDesktopServices::openUrl(url); }, std::move(fileAction),
            std::move(beginEdit), std::move(download), shellThreadFeedback(viewHandle, parts.l10n));
        // Installed into the services before these are moved into the pane; afterwards the local
        // object no longer holds them.
        DesktopAttachmentImages *images = shellThreadImages(parts, viewHandle);
        if (images)
            installAttachmentImages(services, *images);
        auto *pane = new ActiveThreadPane(held, std::move(services), parts.typesetter, ToviraDesktopTheme::light(),
                                          parts.l10n.localizations(), parts.clock, parent);
        // The error line follows a change of language at once.
        QObject::connect(&parts.l10n, &ToviraLocalizationsContext::localeChanged, pane,
                         [pane] { pane->refreshError(); });
        ThreadView *view = pane->threadView();
        view->setObjectName(QStringLiteral("agent-thread"));
        *viewHandle = view;
        // The source goes after the pane's views have let go of it.
        new ShellThreadSourceHolder(std::move(source), pane);
        if (images) {
            // Only now is there a view to own the images; until this line they have no parent.
            images->setParent(view);
            repaintThreadOnImages(*images, *view);
        }
        return pane;
    };
}
