/*
 * Keeps a settings page in step with its state by throwing the content widget away and building
 * another. A language switch, or a subclass that calls scheduleRebuild(), posts rebuildNow(),
 * which lets the subclass fill a new list through build(), swaps it into the scroll area and then
 * carries the scroll position, the keyboard focus and the caret over. runSettingsAction() stands
 * apart: it starts a page's coroutine and prints the standard exception it may end with.
 */
#include "screens/settings/settings_page_view.h"

#include "core/errors.h"
#include "l10n/tovira_localizations_context.h"
#include "screens/settings/settings_rows.h"

#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

SettingsPageView::SettingsPageView(ToviraLocalizationsContext &l10n, QWidget *parent)
    : QScrollArea(parent)
    , m_l10n(l10n)
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    connect(&m_l10n, &ToviraLocalizationsContext::localeChanged, this, &SettingsPageView::scheduleRebuild);
}

void SettingsPageView::scheduleRebuild()
{
    if (m_rebuildPosted)
        return;
    m_rebuildPosted = true;
    QMetaObject::invokeMethod(this, &SettingsPageView::rebuildNow, Qt::QueuedConnection);
}

void SettingsPageView::rebuildNow()
{
    // Cleared before build() runs, so a change that build() sets off posts a further rebuild
    // instead of being lost.
    m_rebuildPosted = false;
    const int scroll = verticalScrollBar()->value();
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("settingsPageContent"));
    auto *list = new QVBoxLayout(content);
    m_builtDesktop = usesDesktopSettingsLayout(viewport()->width());
    list->setContentsMargins(settingsContentPadding(*m_builtDesktop));
    list->setSpacing(22);
    build(list);
    list->addStretch(1);
    // The keyboard stays with the control it was in (a search field whose
    // Enter brought this rebuild): its new copy, found by name.
    QString focusedName;
    int focusedCaret = -1;
    // Must come before takeWidget() and hide(): hiding the old content takes the focus away from
    // it.
    if (QWidget *focused = QApplication::focusWidget(); focused && widget() && widget()->isAncestorOf(focused)) {
        focusedName = focused->objectName();
        if (auto *field = qobject_cast<QLineEdit *>(focused))
            focusedCaret = field->cursorPosition();
    }
    // The old rows go on the event loop: a rebuild that a row's own click
    // caused never deletes that row inside its event.
    if (QWidget *old = takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    setWidget(content);
    verticalScrollBar()->setValue(scroll);
    if (!focusedName.isEmpty()) {
        QWidget *again = content->findChild<QWidget *>(focusedName);
        if (again && again->isEnabled() && again->focusPolicy() != Qt::NoFocus) {
            again->setFocus(Qt::OtherFocusReason);
            if (auto *field = qobject_cast<QLineEdit *>(again); field && focusedCaret >= 0)
                field->setCursorPosition(focusedCaret);
        }
    }
    if (QPointer<QWidget> shown = m_reveal) {
        m_reveal = nullptr;
        // Once the area has laid the new list out.
        QMetaObject::invokeMethod(
            this,
            [this, shown] {
                // Null when another rebuild has deleted the widget in the meantime.
                if (shown)
                    ensureWidgetVisible(shown, 0, 24);
            },
            Qt::QueuedConnection);
    }
}

// With an empty `revealed`, "Saved" gives true and "Saved" again gives false; an empty text clears
// the memory, so the next "Saved" gives true once more.
bool SettingsPageView::isNewResult(const QString &shown, QString &revealed)
{
    if (shown.isEmpty()) {
        revealed.clear();
        return false;
    }
    if (shown == revealed)
        return false;
    revealed = shown;
    return true;
}

void SettingsPageView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    // Before the first build there is nothing to compare with, so early resizes post nothing here.
    if (m_builtDesktop && *m_builtDesktop != usesDesktopSettingsLayout(viewport()->width()))
        scheduleRebuild();
}

QString SettingsPageView::text(const QString &key, const ToviraTextArgs &args) const
{
    return m_l10n.tr(key, args);
}

QString SettingsPageView::text(const SettingsText &shown) const
{
    return shown.in(m_l10n.localizations());
}

namespace {
QCoro::Task<void> awaitSettingsAction(QCoro::Task<void> action)
{
    try {
        co_await std::move(action);
    } catch (const std::exception &) {
        printFailure(QStringLiteral("settings action failed: "), std::current_exception());
    }
}
} // namespace

void runSettingsAction(QCoro::Task<void> action)
{
    // The returned task may be dropped: a QCoro task starts at once and runs on without its
    // handle.
    awaitSettingsAction(std::move(action));
}
