#include "screens/shell/shell_centre_threads.h"

#include "core/errors.h"
#include "l10n/tovira_localizations_context.h"
#include "providers/composer/tovira_composer_state.h"
#include "screens/thread/thread_view.h"
#include "services/desktop/file_action_service.h"
#include "theme/tovira_desktop_theme.h"

#include <QtGui/QDesktopServices>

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

} // namespace

ShellCentreColumn::ThreadFactory shellThreadFactory(ShellThreadParts parts, ToviraComposerState &composer)
{
    ToviraComposerState *state = &composer;
    return [parts, state](MessageProvider &provider, QWidget *parent) -> ThreadView * {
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
        services.downloadFile = [](const PushMessage &) {};
        services.showFeedback = [](const QString &) {};
        auto *view = new ThreadView(held, std::move(services), parts.typesetter, ToviraDesktopTheme::light(),
                                    parts.l10n.localizations(), parts.clock, parent);
        view->setObjectName(QStringLiteral("agent-thread"));
        new ShellThreadSourceHolder(std::move(source), view);
        return view;
    };
}
