/*
 * Asks the user things through dialogs and hands the answers back to awaiting coroutines. Most
 * prompts follow one path: makeSettingsDialog supplies the frame and heading, the prompt appends
 * its widgets and buttons, and askDialog suspends until the dialog is answered. The result is then
 * turned into a bool, an optional value or nothing. Rows appear in the order they are appended, so
 * buttons are added last. Folder picking and the update dialog skip the shared frame but are
 * awaited in the same way.
 */
#include "screens/settings/settings_dialogs.h"

#include "dialogs/asked_dialog.h"
#include "dialogs/desktop_update_dialog.h"
#include "l10n/tovira_localizations_context.h"
#include "providers/settings/desktop_update_checker.h"
#include "providers/settings/general_settings_screen_state.h"
#include "services/desktop_update/desktop_update_service.h"
#include "services/settings/locale_settings_service.h"
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtGui/QAction>
#include <QtGui/QColor>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <iterator>

// The dialogs are window-modal and awaited: the page states guard
// themselves against their page going away while one is open, and a dialog
// whose window goes first is gone with it (its one owner), which answers it
// as cancelled.

QDialog *makeSettingsDialog(QWidget *parent, const QString &title)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("settingsDialog"));
    dialog->setWindowTitle(title);
    dialog->setMinimumWidth(380);
    auto *layout = new QVBoxLayout(dialog);
    auto *titleRow = new QHBoxLayout;
    // addSettingsDialogCloseButton finds the row by this name, so the two strings must stay equal.
    titleRow->setObjectName(QStringLiteral("settingsDialogTitleRow"));
    auto *heading = new QLabel(title, dialog);
    heading->setFont(ToviraDesktopTheme::light().font(ToviraDesktopTheme::light().text.titleMedium));
    // The stretch gives the heading all spare width, which keeps a close button added later at the
    // far end.
    titleRow->addWidget(heading, 1);
    layout->addLayout(titleRow);
    return dialog;
}

QPushButton *addSettingsDialogCloseButton(QDialog *dialog, const QString &tooltip)
{
    // findChild searches recursively and so reaches this layout nested inside the dialog's own.
    // The dialog has to come from makeSettingsDialog; the assert checks that in debug builds only.
    auto *titleRow = dialog->findChild<QHBoxLayout *>(QStringLiteral("settingsDialogTitleRow"));
    Q_ASSERT(titleRow);
    auto *close = new QPushButton(dialog);
    close->setObjectName(QStringLiteral("settingsDialogClose"));
    close->setIcon(toviraGlyph(QStringLiteral("x"), ToviraDesktopTheme::light().colors.onSurface));
    close->setToolTip(tooltip);
    close->setAccessibleName(tooltip);
    setToviraButtonKind(close, ToviraButtonKind::icon);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    titleRow->addWidget(close, 0, Qt::AlignTop);
    return close;
}

QLabel *addSettingsDialogText(QDialog *dialog, const QString &text)
{
    auto *label = new QLabel(text, dialog);
    label->setWordWrap(true);
    dialog->layout()->addWidget(label);
    return label;
}

// The parent is held as a QPointer and reads as null once the window is destroyed. The
// localizations context is a plain reference and must outlive this object and its open dialogs.
DialogSettingsPrompts::DialogSettingsPrompts(QWidget *parent, ToviraLocalizationsContext &l10n)
    : m_parent(parent)
    , m_l10n(l10n)
{
}

// Title, text and button labels arrive as localization keys and are translated here, while the
// details are shown exactly as given. The result is true only for an accepted dialog.
QCoro::Task<bool> DialogSettingsPrompts::confirm(QString title, QString text, ToviraTextArgs textArgs,
                                                 QStringList details, QString cancelLabel, QString confirmLabel,
                                                 bool destructive)
{
    QDialog *dialog = makeSettingsDialog(m_parent, m_l10n.tr(title));
    addSettingsDialogText(dialog, m_l10n.tr(text, textArgs));
    // One detail per line; the height limit makes a long list scroll instead of stretching the
    // dialog.
    if (!details.isEmpty()) {
        auto *list = new QPlainTextEdit(details.join(QLatin1Char('\n')), dialog);
        list->setObjectName(QStringLiteral("settingsDialogDetails"));
        list->setReadOnly(true);
        list->setMaximumHeight(140);
        dialog->layout()->addWidget(list);
    }
    auto *buttons = new QDialogButtonBox(dialog);
    // The role, not the order of adding, decides which signal of the button box a click raises,
    // and the platform's style may place the buttons by role too.
    QPushButton *cancel = buttons->addButton(m_l10n.tr(cancelLabel), QDialogButtonBox::RejectRole);
    setToviraButtonKind(cancel, ToviraButtonKind::text);
    QPushButton *accept = buttons->addButton(m_l10n.tr(confirmLabel), QDialogButtonBox::AcceptRole);
    setToviraButtonKind(accept, ToviraButtonKind::filled);
    if (destructive)
        accept->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; }").arg(ToviraDesktopTheme::light().colors.error.name()));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    dialog->layout()->addWidget(buttons);
    const DialogAnswer answer = co_await askDialog(dialog);
    co_return answer.accepted();
}

// An empty optional means cancelled. Accepting with nothing typed returns an empty string instead,
// so callers have to tell the two apart.
QCoro::Task<std::optional<QString>> DialogSettingsPrompts::askAccountDeletionPassword()
{
    QDialog *dialog = makeSettingsDialog(m_parent, m_l10n.tr(QStringLiteral("删除账号")));
    addSettingsDialogText(dialog,
                          m_l10n.tr(QStringLiteral("账号将立即停用，并在 30 天内删除关联的云端数据。此操作无法撤销。")));
    auto *field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("deleteAccountPassword"));
    field->setPlaceholderText(m_l10n.tr(QStringLiteral("当前密码")));
    field->setEchoMode(QLineEdit::Password);
    const QColor iconColour = ToviraDesktopTheme::light().mutedText;
    QAction *toggle = field->addAction(toviraGlyph(QStringLiteral("eye"), iconColour), QLineEdit::TrailingPosition);
    toggle->setToolTip(m_l10n.tr(QStringLiteral("显示密码")));
    // A local reference lets the lambda capture the context itself and not this object.
    ToviraLocalizationsContext &l10n = m_l10n;
    QObject::connect(toggle, &QAction::triggered, field, [field, toggle, &l10n, iconColour] {
        // Read before the mode is switched, so it describes the old state: if the password was
        // visible, it becomes hidden, the icon returns to "eye" and the tooltip offers to show it
        // again.
        const bool shown = field->echoMode() == QLineEdit::Normal;
        field->setEchoMode(shown ? QLineEdit::Password : QLineEdit::Normal);
        toggle->setIcon(toviraGlyph(shown ? QStringLiteral("eye") : QStringLiteral("eye-off"), iconColour));
        toggle->setToolTip(shown ? l10n.tr(QStringLiteral("显示密码")) : l10n.tr(QStringLiteral("隐藏密码")));
    });
    dialog->layout()->addWidget(field);
    field->setFocus();
    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *cancel = buttons->addButton(m_l10n.tr(QStringLiteral("取消")), QDialogButtonBox::RejectRole);
    setToviraButtonKind(cancel, ToviraButtonKind::text);
    QPushButton *accept = buttons->addButton(m_l10n.tr(QStringLiteral("确认删除")), QDialogButtonBox::AcceptRole);
    setToviraButtonKind(accept, ToviraButtonKind::text);
    accept->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; }").arg(ToviraDesktopTheme::light().colors.error.name()));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    dialog->layout()->addWidget(buttons);
    const DialogAnswer answer = co_await askDialog(dialog);
    if (!answer.accepted())
        co_return std::nullopt;
    // The field belongs to the dialog, so it is read only after an accepted answer; a dialog that
    // was destroyed counts as cancelled and has returned above.
    co_return field->text();
}

QCoro::Task<void> DialogSettingsPrompts::showMessage(QString title, QString text)
{
    QDialog *dialog = makeSettingsDialog(m_parent, m_l10n.tr(title));
    addSettingsDialogText(dialog, m_l10n.tr(text));
    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *ok = buttons->addButton(m_l10n.tr(QStringLiteral("确定")), QDialogButtonBox::AcceptRole);
    setToviraButtonKind(ok, ToviraButtonKind::text);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    dialog->layout()->addWidget(buttons);
    // Resumes once the dialog is closed; how it was closed makes no difference.
    const DialogAnswer closed = co_await askDialog(dialog);
}

QCoro::Task<std::optional<QString>> DialogSettingsPrompts::pickFolder()
{
    const QString folder = co_await askExistingFolder(m_parent, QString());
    // An empty path is turned into an empty optional, so callers test for cancelling as in the
    // other prompts.
    if (folder.isEmpty())
        co_return std::nullopt;
    co_return folder;
}

QCoro::Task<std::optional<ToviraLocaleMode>> DialogSettingsPrompts::chooseLanguage(ToviraLocaleMode current)
{
    QDialog *dialog = makeSettingsDialog(m_parent, m_l10n.tr(QStringLiteral("语言")));
    auto *list = new QListWidget(dialog);
    list->setObjectName(QStringLiteral("languageChoices"));
    // This order is both the row order and the index used to decode the answer, so adding a mode
    // here is enough for the two to agree.
    const ToviraLocaleMode modes[] = {ToviraLocaleMode::system, ToviraLocaleMode::zhCn, ToviraLocaleMode::en};
    for (ToviraLocaleMode mode : modes) {
        const QString label = GeneralSettingsScreenState::localeModeLabel(mode);
        // The English label stays untranslated, so it reads the same whatever the current language
        // is.
        auto *item = new QListWidgetItem(mode == ToviraLocaleMode::en ? label : m_l10n.tr(label), list);
        // Every row keeps the check's place, so the names stand in one column.
        const QColor mark = ToviraDesktopTheme::light().colors.primary;
        item->setIcon(toviraGlyph(QStringLiteral("check"), mode == current ? mark : QColor(Qt::transparent)));
    }
    // The choices as a short menu: one row of the menu's height each, the
    // list exactly as tall as its rows.
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    list->setFrameShape(QFrame::NoFrame);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The first two arg calls fill %1 and %2. The last one fills %3 and %4 together, and %3
    // appears twice because hovered and selected rows keep the normal text colour.
    list->setStyleSheet(QStringLiteral("QListWidget#languageChoices { background: transparent; }"
                                       " QListWidget#languageChoices::item { padding: 0px %1px; border-radius: %2px; color: %3; }"
                                       " QListWidget#languageChoices::item:hover,"
                                       " QListWidget#languageChoices::item:selected { background: %4; color: %3; }")
                            .arg(theme.menu.itemHorizontalPadding)
                            .arg(theme.menu.itemRadius)
                            .arg(theme.colors.onSurface.name(), theme.colors.surfaceContainerHigh.name()));
    for (int row = 0; row < list->count(); ++row)
        list->item(row)->setSizeHint(QSize(0, theme.menu.itemMinimumSize.height()));
    // With both scroll bars off, a shorter list would leave rows out of sight, so the height
    // follows the row count.
    list->setFixedHeight(list->count() * theme.menu.itemMinimumSize.height());
    QObject::connect(list, &QListWidget::itemClicked, dialog, [dialog, list](QListWidgetItem *item) {
        // The clicked row travels in the dialog's result code. Accepted is 1, so rows 0, 1 and 2
        // finish with 1, 2 and 3, and none of them collides with Rejected, which is 0.
        dialog->done(QDialog::Accepted + list->row(item));
    });
    dialog->layout()->addWidget(list);
    const DialogAnswer answer = co_await askDialog(dialog);
    // Undoes the offset: a result of 3 gives index 2, English, while a rejected dialog gives -1
    // and fails the range check. A dialog that no longer exists also yields no choice.
    const int chosen = answer.result() - QDialog::Accepted;
    if (!answer.dialog() || chosen < 0 || chosen >= int(std::size(modes)))
        co_return std::nullopt;
    co_return modes[chosen];
}

QCoro::Task<void> DialogSettingsPrompts::showUpdateDialog(DesktopUpdateChecker *checker, AppUpdateInfo update)
{
    // Without a checker or its service nothing is shown and the task finishes at once.
    DesktopUpdateService *service = checker ? checker->service() : nullptr;
    if (!service)
        co_return;
    // The dialog works on the service by reference, so the service has to outlive it.
    auto *dialog = new DesktopUpdateDialog(*service, std::move(update), m_l10n, m_parent);
    const DialogAnswer closed = co_await askDialog(dialog);
}
