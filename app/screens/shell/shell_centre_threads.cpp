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

#include <QtCore/QPointer>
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
    std::unique_ptr<ThreadTimelineSource> m_source;
};

QCoro::Task<void> shellThreadFileAction(FileActionService *service, ThreadFileAction action, ThreadFileReference file)
{
    if (!service)
        throw StateError(QStringLiteral("文件尚未下载"));
    FileReference reference;
    reference.id = file.localPath.isEmpty() ? file.fileId : file.localPath;
    reference.fileName = file.name;
    reference.localPath = file.localPath;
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

void shellThreadCopyImage(const QByteArray &bytes)
{
    const QImage image = QImage::fromData(bytes);
    if (image.isNull())
        throw StateError(QStringLiteral("图片无法解码"));
    QGuiApplication::clipboard()->setImage(image);
}

// The gallery covers the thread's window until its back button.
void shellThreadShowGallery(QWidget *window, QList<ImagePreviewItem> items, qint64 start, const ShellThreadParts &parts)
{
    if (!window || items.isEmpty())
        return;
    ImagePreviewServices services;
    ApiService *api = parts.api;
    const QString folder = parts.imageTempFolder;
    // The API client's byte download applies its own header rule per URL,
    // the same the items carry: the bearer never reaches a foreign host.
    services.fetchUrl = [api, folder](QString url, HttpHeaders) -> QCoro::Task<QByteArray> {
        return downloadAttachmentBytes(*api, std::move(url), folder);
    };
    services.copyImage = shellThreadCopyImage;
    const ImagePreviewItem first = items.constFirst();
    auto *gallery = new ImagePreviewScreen(first.url, first.name, std::move(items), start, std::move(services),
                                           parts.l10n, parts.clock, window);
    gallery->setObjectName(QStringLiteral("image_preview"));
    gallery->setGeometry(window->rect());
    QObject::connect(gallery, &ImagePreviewScreen::closeRequested, gallery, &QObject::deleteLater);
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
    item.headers = api.fileRequestHeadersFor(QUrl(item.url));
    return item;
}

// The thread's thumbnails, kept in the shared cache; none without the
// cloud's client or the cache. The caller parents them to the view, whose
// painting they must outlive.
DesktopAttachmentImages *shellThreadImages(const ShellThreadParts &parts, std::shared_ptr<QPointer<QWidget>> view)
{
    if (!parts.api || !parts.imageCache)
        return nullptr;
    ApiService *api = parts.api;
    AttachmentImageServices images;
    images.fetchThumbnail = apiThumbnailFetcher(*api, parts.imageTempFolder);
    images.galleryItem = [api](const PushMessage &message) { return shellThreadGalleryItem(*api, message); };
    images.showGallery = [view, parts](QList<ImagePreviewItem> items, qint64 start) {
        if (*view)
            shellThreadShowGallery((*view)->window(), std::move(items), start, parts);
    };
    images.copyImage = shellThreadCopyImage;
    auto *made = new DesktopAttachmentImages(*parts.imageCache, std::move(images), parts.clock,
                                             parts.l10n.localizations());
    made->setObjectName(QStringLiteral("attachment_images"));
    return made;
}

} // namespace

ShellCentreColumn::ThreadFactory shellThreadFactory(ShellThreadParts parts, ToviraComposerState &composer)
{
    ToviraComposerState *state = &composer;
    return [parts, state](MessageProvider &provider, QWidget *parent) -> ActiveThreadPane * {
        std::unique_ptr<ThreadTimelineSource> source = threadSourceFor(provider);
        ThreadTimelineSource &held = *source;
        ThreadViewServices services;
        services.apiBaseUrl = parts.apiBaseUrl;
        services.openExternalUrl = [](const QUrl &url) { QDesktopServices::openUrl(url); };
        FileActionService *files = parts.fileActions;
        services.fileAction = [files](ThreadFileAction action, ThreadFileReference file) {
            return shellThreadFileAction(files, action, std::move(file));
        };
        services.beginEditMessage = [state](const PushMessage &message) { state->sender().beginEditMessage(message); };
        QPointer<ToviraFilePanelState> panel(parts.filePanel);
        services.downloadFile = [panel](const PushMessage &message) {
            if (panel)
                panel->startDetached("file_panel_download_failed", panel->downloadFromFilePanel(message));
        };
        services.showFeedback = [](const QString &) {};
        auto viewHandle = std::make_shared<QPointer<QWidget>>();
        DesktopAttachmentImages *images = shellThreadImages(parts, viewHandle);
        if (images)
            installAttachmentImages(services, *images);
        auto *pane = new ActiveThreadPane(held, std::move(services), parts.typesetter, ToviraDesktopTheme::light(),
                                          parts.l10n.localizations(), parts.clock, parent);
        ThreadView *view = pane->threadView();
        view->setObjectName(QStringLiteral("agent-thread"));
        *viewHandle = view;
        // The source goes after the pane's views have let go of it.
        new ShellThreadSourceHolder(std::move(source), pane);
        if (images) {
            images->setParent(view);
            repaintThreadOnImages(*images, *view);
        }
        return pane;
    };
}
