#include "main/shell_voice_call_page.h"

#include "core/completer.h"
#include "screens/shell/desktop_title_bar.h"
#include "screens/voice/voice_call_screen.h"

#include <QtCore/QEvent>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtWidgets/QWidget>

#include <memory>
#include <utility>

namespace {

// The part of the screen the page covers: all of it below the window's own
// title bar, which stays so that the window can still be moved, minimised
// and closed during a call.
QRect voicePageArea(const QWidget *screen)
{
    const auto *bar = screen->findChild<DesktopTitleBar *>(QString(), Qt::FindDirectChildrenOnly);
    const int top = bar && bar->isVisible() ? bar->geometry().bottom() + 1 : 0;
    return screen->rect().adjusted(0, top, 0, 0);
}

// Keeps the page over that part of the screen.
class VoicePageSizeFollower final : public QObject {
public:
    VoicePageSizeFollower(QWidget *screen, QWidget *page)
        : QObject(page)
        , m_page(page)
    {
        screen->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize)
            m_page->setGeometry(voicePageArea(static_cast<QWidget *>(watched)));
        return false;
    }

private:
    QWidget *m_page;
};

// While the page is open nothing under it takes clicks, keys, focus or the
// shortcuts of the widgets it covers; what was enabled before is enabled
// again when the page closes, and what was disabled stays so.
class VoicePageCover {
public:
    VoicePageCover(QWidget *screen, QWidget *page)
    {
        for (QWidget *child : screen->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (child == page)
                continue;
            // Of the title bar only the window's buttons (and the bar's
            // empty part, which moves the window) stay in use.
            if (auto *bar = qobject_cast<DesktopTitleBar *>(child)) {
                for (QWidget *part : bar->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
                    if (part != bar->windowControls())
                        cover(part);
                }
                continue;
            }
            cover(child);
        }
    }

    void lift()
    {
        for (const QPointer<QWidget> &child : std::exchange(m_covered, {})) {
            if (child)
                child->setEnabled(true);
        }
    }

private:
    void cover(QWidget *widget)
    {
        if (!widget->isEnabled())
            return;
        widget->setEnabled(false);
        m_covered.append(widget);
    }

    QList<QPointer<QWidget>> m_covered;
};

} // namespace

QCoro::Task<void> showVoiceCallPage(QPointer<QWidget> screen, ApiService &api, Clock &clock,
                                    const ToviraLocalizationsContext &l10n, VoiceCallFactory calls,
                                    VoiceCallPageRequest request)
{
    if (!screen || !request.provider)
        co_return;
    VoiceCallScreenState::Services services{api,           request.provider, request.sessionId,
                                            request.sessionTitle, request.sendTranscript, std::move(calls),
                                            clock};
    auto *page = new VoiceCallScreen(std::move(services), l10n, screen);
    new VoicePageSizeFollower(screen, page);
    auto cover = std::make_shared<VoicePageCover>(screen, page);
    page->setGeometry(voicePageArea(screen));
    page->show();
    page->raise();
    page->setFocus();

    const Completer<void> closed;
    QObject::connect(page, &VoiceCallScreen::closed, page, [page, closed, cover] {
        page->hide();
        page->deleteLater();
        cover->lift();
        closed.complete();
    });
    // The screen went first (a sign-out): the page went with it.
    QObject::connect(page, &QObject::destroyed, [closed] { closed.complete(); });
    co_await closed;
}
