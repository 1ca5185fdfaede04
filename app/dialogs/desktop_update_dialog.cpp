/*
 * Shows one update's details and follows the update service through download, check and
 * installation. The dialog keeps no copy of the progress: each changed signal runs rebuild(),
 * which reads the service and replaces both the scrolled content and the button row. A press of
 * the main button goes back to the service, whose next signal redraws the dialog. The service is
 * held by reference, so it must outlive the dialog.
 */
#include "dialogs/desktop_update_dialog.h"

#include "core/errors.h"
#include "l10n/tovira_localizations_context.h"
#include "services/desktop_update/desktop_update_service.h"
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"

#include <QtCore/QPointer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kUpdateDialogContentMaxHeight = 520;
constexpr int kUpdateDialogMaxWidth = 480;

// The states in which work is running: the dialog then cannot be dismissed and its main button is
// disabled. readyToInstall is not among them, because there the button still has to start the
// installation.
bool updateDialogBusy(DesktopUpdateState state)
{
    return state == DesktopUpdateState::downloading || state == DesktopUpdateState::verifying
           || state == DesktopUpdateState::installing;
}

// The service records its own failures; what reaches here is unexpected and
// only printed, since the dialog has nothing more to show than the service.
QCoro::Task<void> runUpdateDialogAction(QCoro::Task<void> action)
{
    try {
        co_await std::move(action);
    } catch (const std::exception &) {
        printFailure(QStringLiteral("update dialog action failed: "), std::current_exception());
    }
}

QLabel *updateDialogLabel(const QString &text, const ToviraTextStyle &style, QWidget *parent,
                          const QColor &colour = {})
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setFont(theme.font(style));
    QPalette palette = label->palette();
    // An invalid colour, the default argument, stands for the style's own colour.
    palette.setColor(QPalette::WindowText, colour.isValid() ? colour : theme.colour(style));
    label->setPalette(palette);
    return label;
}

} // namespace

DesktopUpdateDialog::DesktopUpdateDialog(DesktopUpdateService &service, AppUpdateInfo update,
                                         ToviraLocalizationsContext &l10n, QWidget *parent)
    : QDialog(parent)
    , m_service(service)
    , m_update(std::move(update))
    , m_l10n(l10n)
{
    setObjectName(QStringLiteral("desktopUpdateDialog"));
    setModal(true);
    setWindowTitle(m_l10n.tr(m_update.title.isEmpty() ? QStringLiteral("发现新版本") : m_update.title));
    setMaximumWidth(kUpdateDialogMaxWidth);
    setMinimumWidth(360);
    auto *layout = new QVBoxLayout(this);
    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setMaximumHeight(kUpdateDialogContentMaxHeight);
    layout->addWidget(m_scroll);
    m_actions = new QHBoxLayout;
    layout->addLayout(m_actions);
    // The first rebuild() below needs m_scroll and m_actions, so both are created before this
    // point.
    connect(&m_service, &DesktopUpdateService::changed, this, &DesktopUpdateDialog::rebuild);
    rebuild();
}

// Depends on the service's current state, so it is asked afresh at each use. A forced update
// cannot be dismissed in any state, not even after an error.
bool DesktopUpdateDialog::canDismiss() const
{
    return !m_update.forced && !updateDialogBusy(m_service.state());
}

// QDialog's close handling calls this and ignores the close event if the dialog is still visible
// afterwards, so doing nothing here keeps the window open.
void DesktopUpdateDialog::reject()
{
    // Escape and the window's close button end here, like the back action.
    if (canDismiss())
        QDialog::reject();
}

void DesktopUpdateDialog::rebuild()
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    // Read once, so that the status text and the main button's label describe the same state.
    const DesktopUpdateState state = m_service.state();

    // Has no parent until setWidget() below hands it to the scroll area. It is filled completely
    // before the old content is taken out.
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("desktopUpdateContent"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    const QString title = m_update.title.isEmpty() ? QStringLiteral("发现新版本") : m_update.title;
    column->addWidget(updateDialogLabel(m_l10n.tr(title), theme.text.titleLarge, content));
    column->addWidget(updateDialogLabel(
        m_l10n.tr(QStringLiteral("版本: {version}"), {{QStringLiteral("version"), m_update.resolvedVersionLabel()}}),
        theme.text.bodyMedium, content));
    if (const QString size = m_update.sizeLabel(); !size.isEmpty())
        column->addWidget(updateDialogLabel(m_l10n.tr(QStringLiteral("大小: {size}"), {{QStringLiteral("size"), size}}),
                                            theme.text.bodyMedium, content));
    if (!m_update.changelog.isEmpty()) {
        column->addSpacing(4);
        column->addWidget(updateDialogLabel(m_l10n.tr(QStringLiteral("更新内容")), theme.text.titleMedium, content));
        // Changelog items are shown as they came, without a translation lookup.
        for (const QString &item : m_update.changelog)
            column->addWidget(updateDialogLabel(QStringLiteral("• ") + item, theme.text.bodyMedium, content));
    }
    column->addSpacing(8);

    auto addProgress = [&](bool withValue) {
        auto *bar = new QProgressBar(content);
        bar->setObjectName(QStringLiteral("desktop-update-progress"));
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        if (withValue) {
            bar->setRange(0, 1000);
            // The bar counts in thousandths: a progress of 0.4274 gives 427, and anything above 1
            // is held at 1000.
            bar->setValue(int(std::lround(std::clamp(m_service.progress(), 0.0, 1.0) * 1000)));
        } else {
            // An empty range makes Qt draw a busy indicator without a value.
            bar->setRange(0, 0);
        }
        column->addWidget(bar);
    };
    // Only the status text goes into this inner widget. The progress bar and its label are added
    // to the outer column and so land below it.
    auto *status = new QWidget(content);
    status->setObjectName(QStringLiteral("desktopUpdateStatus"));
    auto *statusColumn = new QVBoxLayout(status);
    statusColumn->setContentsMargins(0, 0, 0, 0);
    column->addWidget(status);
    auto statusText = [&](const QString &text, const QColor &colour = {}) {
        QLabel *label = updateDialogLabel(text, theme.text.bodyMedium, status, colour);
        label->setObjectName(QStringLiteral("desktopUpdateStatusText"));
        statusColumn->addWidget(label);
    };
    switch (state) {
    case DesktopUpdateState::downloading:
        statusText(m_l10n.tr(QStringLiteral("正在下载更新包…")));
        // Until some progress is reported, the bar shows activity instead of standing empty at
        // zero.
        addProgress(m_service.progress() > 0);
        column->addWidget(updateDialogLabel(m_l10n.tr(QStringLiteral("进度: {progress}"),
                                                      {{QStringLiteral("progress"), m_service.buildProgressLabel()}}),
                                            theme.text.bodySmall, content, theme.mutedText));
        break;
    case DesktopUpdateState::verifying:
        statusText(m_l10n.tr(QStringLiteral("正在校验下载包（SHA-256）…")));
        addProgress(false);
        break;
    case DesktopUpdateState::readyToInstall:
        statusText(m_l10n.tr(QStringLiteral("下载完成，正在准备安装…")));
        break;
    case DesktopUpdateState::installing:
        statusText(m_l10n.tr(QStringLiteral("正在启动升级程序，窗口将自动关闭，请稍候…")));
        addProgress(false);
        break;
    case DesktopUpdateState::error:
        // The service's own texts have translations; a network or updater
        // message is shown as it came.
        statusText(m_l10n.tr(m_service.buildErrorMessage()), theme.colors.error);
        break;
    default:
        statusText(m_l10n.tr(QStringLiteral("点击“立即更新”后将自动下载并安装。")));
        break;
    }
    column->addStretch(1);
    // A button of the old content may be the one whose press led here.
    if (QWidget *old = m_scroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    // setWidget() deletes at once any widget the area still holds, which is why the old one was
    // taken out first and left to deleteLater().
    m_scroll->setWidget(content);
    // A scroll area shows a widget set while it is visible only when told.
    content->show();
    content->adjustSize();
    // The area grows with its content up to the cap: a content height of 300 gives a minimum of
    // 300, while 700 gives 520 and the rest scrolls.
    m_scroll->setMinimumHeight(qMin(content->sizeHint().height(), kUpdateDialogContentMaxHeight));

    // takeAt() gives up the layout item but not its button, so the two are deleted separately. The
    // button goes later, as its own click may have led here, and is hidden so that it does not
    // linger on screen. The stretch item has no widget.
    while (QLayoutItem *item = m_actions->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    m_actions->addStretch(1);
    if (canDismiss()) {
        auto *later = new QPushButton(m_l10n.tr(QStringLiteral("稍后再说")), this);
        later->setObjectName(QStringLiteral("desktop-update-later-action"));
        setToviraButtonKind(later, ToviraButtonKind::text);
        // The button exists only if canDismiss() held during this rebuild, so the click goes
        // straight to done() and does not pass through reject().
        connect(later, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
        m_actions->addWidget(later);
        later->show();
    }
    // The cases hold source texts; the one chosen is translated when the button is made.
    QString label;
    switch (state) {
    case DesktopUpdateState::downloading:
        label = QStringLiteral("下载中");
        break;
    case DesktopUpdateState::verifying:
        label = QStringLiteral("校验中");
        break;
    case DesktopUpdateState::readyToInstall:
        label = QStringLiteral("准备安装");
        break;
    case DesktopUpdateState::installing:
        label = QStringLiteral("升级中…");
        break;
    case DesktopUpdateState::error:
        label = QStringLiteral("重试");
        break;
    default:
        label = QStringLiteral("立即更新");
        break;
    }
    auto *primary = new QPushButton(m_l10n.tr(label), this);
    primary->setObjectName(QStringLiteral("desktop-update-primary-action"));
    setToviraButtonKind(primary, ToviraButtonKind::filled);
    primary->setEnabled(!updateDialogBusy(state));
    // Each rebuild makes a new button, so the default role, which lets Enter press it, is set
    // again.
    primary->setDefault(true);
    connect(primary, &QPushButton::clicked, this, &DesktopUpdateDialog::pressPrimary);
    m_actions->addWidget(primary);
    // Layouts leave hidden widgets out of their size, so the buttons are shown before adjustSize()
    // measures the dialog.
    primary->show();
    adjustSize();
}

// Decides by the service's state at the moment of the press, not by the label the button was built
// with. Apart from readyToInstall, every state that is not busy starts the update, so a retry
// after an error takes the same path as the first attempt.
void DesktopUpdateDialog::pressPrimary()
{
    if (updateDialogBusy(m_service.state()))
        return;
    if (m_service.state() == DesktopUpdateState::readyToInstall)
        runUpdateDialogAction(m_service.applyUpdateAndRestart());
    else
        runUpdateDialogAction(m_service.startUpdate());
}
