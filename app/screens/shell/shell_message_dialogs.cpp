/*
 * Builds the main screen's dialogs in code and turns each into a coroutine that returns the user's
 * answer. An ask method builds its widgets, hands the dialog to askDialog and suspends; button
 * slots write into state shared with the coroutine or just end the dialog, and the resumed
 * coroutine reads the outcome. m_open holds the dialog stored last so that closeAll, which the
 * destructor also runs, can end it. Approval and input dialogs ignore reject() and are ended
 * through done(); the form dialogs also close on Escape, which counts as no answer.
 */
#include "screens/shell/shell_message_dialogs.h"

#include "models/push_session.h"

#include "dialogs/asked_dialog.h"

#include "services/workspace/project_folder_service.h"
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"

#include <QtCore/QFileInfo>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <qcoro/qcorotask.h>

namespace {

constexpr int kShellDialogWidth = 520;

// Escape and a click outside do not close it: only its buttons answer.
class ShellModalDialog final : public QDialog {
public:
    using QDialog::QDialog;

protected:
    // QDialog sends both Escape and the window's close request through reject(), so an empty body
    // turns both into nothing. done() does not pass through here, and it is what the buttons and
    // closeAll call; a slot connected to reject() would leave this dialog open.
    void reject() override {}
};

QDialogButtonBox *shellDialogButtons(QDialog *dialog, const QString &refuse, const QString &accept)
{
    auto *buttons = new QDialogButtonBox(dialog);
    QPushButton *no = buttons->addButton(refuse, QDialogButtonBox::RejectRole);
    QPushButton *yes = buttons->addButton(accept, QDialogButtonBox::AcceptRole);
    // The slots hang on the two buttons themselves, not on the box's accepted and rejected
    // signals, and pass the result code straight to done().
    QObject::connect(no, &QPushButton::clicked, dialog, [dialog] { dialog->done(QDialog::Rejected); });
    QObject::connect(yes, &QPushButton::clicked, dialog, [dialog] { dialog->done(QDialog::Accepted); });
    return buttons;
}

// Outcome of one creation attempt: on success path is set and error is empty, on refusal path is
// nullopt and error holds the service's message. Test path, not error.
struct ShellFolderCreation {
    std::optional<QString> path;
    QString error;
};

// The folder service's refusal is shown inside the dialog.
QCoro::Task<ShellFolderCreation> shellCreateProjectFolder(QString name, QString parent)
{
    // The service object, like the by-value name and parent, lives in the coroutine frame and so
    // outlasts the co_await below. References to a caller's strings might not.
    const ProjectFolderService folders;
    try {
        const QString path = co_await folders.create(name, parent);
        co_return ShellFolderCreation{path, {}};
    } catch (const ProjectFolderException &failure) {
        // Only a ProjectFolderException becomes a result; another exception type leaves through
        // the task. The message is passed on untranslated and is translated where it is shown.
        co_return ShellFolderCreation{std::nullopt, failure.message()};
    }
}

} // namespace

// m_parent is a QPointer: if the window is destroyed first, it reads as null and a dialog built
// after that has no parent.
ShellMessageDialogs::ShellMessageDialogs(QWidget *parent, Translate translate)
    : m_parent(parent)
    , m_translate(std::move(translate))
{
}

ShellMessageDialogs::~ShellMessageDialogs()
{
    // Ends a dialog that is still open. No ask method reads a member after its co_await, so its
    // coroutine does not need this object to finish; code added after a co_await has to keep to
    // local and shared state.
    closeAll();
}

// Returns true for the accept button. Another result, such as the Rejected that closeAll passes to
// done(), comes back as false, so a dialog ended from outside counts as a refusal.
QCoro::Task<std::optional<bool>> ShellMessageDialogs::askApproval(QString title, QString detail)
{
    // A QPointer and not a plain pointer, because the parent may delete the dialog while the
    // coroutine is suspended.
    QPointer<QDialog> dialog = new ShellModalDialog(m_parent);
    dialog->setObjectName(QStringLiteral("kernelApprovalDialog"));
    dialog->setWindowTitle(title);
    auto *layout = new QVBoxLayout(dialog);
    auto *body = new QLabel(detail, dialog);
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The cap is on the label, not on the dialog: a short detail may give a narrower window, while
    // a long one wraps at 520 pixels.
    body->setMaximumWidth(kShellDialogWidth);
    layout->addWidget(body);
    layout->addWidget(shellDialogButtons(dialog, m_translate(QStringLiteral("拒绝")), m_translate(QStringLiteral("允许"))));
    // Has to be set before the co_await: while the coroutine is suspended, m_open is the handle
    // closeAll has on the dialog.
    m_open = dialog;
    const DialogAnswer answer = co_await askDialog(dialog);
    co_return answer.result() == QDialog::Accepted;
}

// Returns one text per question, in the order of the questions, or nullopt when the user refuses.
// A question left blank still takes its place: two questions with only the first answered give
// that text and an empty string.
QCoro::Task<std::optional<QStringList>> ShellMessageDialogs::askUserInput(QString title,
                                                                          QList<ShellUserInputQuestion> questions)
{
    QPointer<QDialog> dialog = new ShellModalDialog(m_parent);
    dialog->setObjectName(QStringLiteral("kernelUserInputDialog"));
    dialog->setWindowTitle(title);
    dialog->setFixedWidth(kShellDialogWidth);
    auto *layout = new QVBoxLayout(dialog);
    QList<QPointer<QLineEdit>> fields;
    for (const ShellUserInputQuestion &question : questions) {
        layout->addWidget(new QLabel(question.question, dialog));
        auto *field = new QLineEdit(dialog);
        // Password mode masks only what the field shows; text() still returns what was typed, so a
        // secret answer travels back in the same list as the others.
        if (question.secret)
            field->setEchoMode(QLineEdit::Password);
        layout->addWidget(field);
        fields.push_back(field);
    }
    layout->addWidget(shellDialogButtons(dialog, m_translate(QStringLiteral("取消")), m_translate(QStringLiteral("提交"))));
    m_open = dialog;
    const DialogAnswer answer = co_await askDialog(dialog);
    if (!answer.accepted())
        co_return std::nullopt;
    QStringList texts;
    // A field that no longer exists gives an empty string instead of being skipped, so positions
    // in the list still match the questions.
    for (const QPointer<QLineEdit> &field : fields)
        texts.push_back(field ? field->text() : QString());
    co_return texts;
}

void ShellMessageDialogs::closeAll()
{
    // m_open reads as null once its dialog is deleted, and the call then does nothing. done() is
    // used because reject() has no effect on a ShellModalDialog.
    if (m_open)
        m_open->done(QDialog::Rejected);
}

namespace {

constexpr int kShellFormWidth = 420;

QDialog *newShellFormDialog(QWidget *parent, const QString &objectName, const QString &title)
{
    // A plain QDialog, unlike ShellModalDialog: Escape and the window's close button reach the
    // normal reject() and end the form as its cancel button does.
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(objectName);
    dialog->setWindowTitle(title);
    dialog->setFixedWidth(kShellFormWidth);
    return dialog;
}

QPushButton *shellFormButton(QWidget *parent, const QString &text, const QString &objectName, ToviraButtonKind kind)
{
    auto *button = new QPushButton(text, parent);
    if (!objectName.isEmpty())
        button->setObjectName(objectName);
    setToviraButtonKind(button, kind);
    // Enter presses a form's accepting button only (shellAcceptingButton),
    // never whichever button comes first.
    button->setAutoDefault(false);
    return button;
}

// The button Enter presses in a form dialog.
QPushButton *shellAcceptingButton(QPushButton *button)
{
    // As shellFormButton turns autoDefault off, moving the focus to another form button does not
    // take the default role away from this one.
    button->setDefault(true);
    return button;
}

} // namespace

// The dialog changes nothing itself: it returns what the user asked for, with action telling save,
// remove, archive and unarchive apart. nullopt means that no action was chosen, as after cancel,
// Escape or closeAll.
QCoro::Task<std::optional<ShellSessionSettingsAnswer>> ShellMessageDialogs::askSessionSettings(ShellSessionSettingsForm form)
{
    const QString id = form.sessionId;
    QPointer<QDialog> dialog =
        newShellFormDialog(m_parent, QStringLiteral("sessionSettingsDialog"), m_translate(QStringLiteral("会话设置")));
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(m_translate(QStringLiteral("会话名称")), dialog));
    // The program's own title ("新会话") reads in the interface's language; left
    // as it is, the session keeps its stored name.
    const bool programTitle = PushSession::isProgramTitle(form.sessionName);
    const QString shownName = programTitle ? m_translate(form.sessionName) : form.sessionName;
    auto *name = new QLineEdit(shownName, dialog);
    name->setObjectName(QStringLiteral("session_name_field_") + id);
    layout->addWidget(name);
    layout->addWidget(new QLabel(m_translate(QStringLiteral("会话项目")), dialog));
    auto *project = new QLineEdit(form.projectName, dialog);
    project->setObjectName(QStringLiteral("conversation_project_field_") + id);
    project->setPlaceholderText(m_translate(QStringLiteral("例如：molvek")));
    // A session that already has a project keeps its project, binding and folder: this field is
    // read-only and the choices and folder buttons below are disabled. The session name stays
    // editable.
    project->setReadOnly(form.hasProject);
    layout->addWidget(project);

    // State the slots share until the dialog ends. bindingType starts at the form's value and
    // follows the radio buttons; chosen turns true only when a choice is clicked, so the answer
    // tells a picked binding from the preset one.
    struct Working {
        QString bindingType;
        QString folder;
        bool chosen = false;
    };
    auto working = std::make_shared<Working>(Working{form.bindingType, form.folderPath.trimmed(), false});

    auto *choices = new QButtonGroup(dialog);
    // Captures by reference, so it may be called only while this function is still building the
    // dialog. The slot it connects outlives the call and therefore takes working and value by
    // copy.
    auto addChoice = [&](const QString &text, const QString &value, bool enabled) {
        auto *choice = new QRadioButton(m_translate(text), dialog);
        choice->setObjectName(QStringLiteral("session_binding_") + value + QLatin1Char('_') + id);
        // Checking a button by code emits no clicked signal, so chosen stays false. A bindingType
        // that matches none of the three values leaves no choice marked.
        choice->setChecked(working->bindingType == value);
        choice->setEnabled(enabled);
        choices->addButton(choice);
        layout->addWidget(choice);
        QObject::connect(choice, &QRadioButton::clicked, dialog, [working, value] {
            working->bindingType = value;
            working->chosen = true;
        });
        return choice;
    };
    addChoice(QStringLiteral("普通对话"), QStringLiteral("none"), !form.hasProject);
    QRadioButton *local = addChoice(QStringLiteral("绑定项目文件夹"), QStringLiteral("local_project"), !form.hasProject);

    auto *folderRow = new QWidget(dialog);
    auto *folderLayout = new QHBoxLayout(folderRow);
    folderLayout->setContentsMargins(24, 0, 0, 0);
    auto *folderLabel = new QLabel(folderRow);
    // Plain text keeps a path with angle brackets in it from being read as markup.
    folderLabel->setTextFormat(Qt::PlainText);
    // The minimum of 1 pixel and the Ignored policy keep a long path from demanding its full
    // width, so the label is cut and the two buttons keep their room. The tooltip set in
    // refreshFolder holds the whole path.
    folderLabel->setMinimumWidth(1);
    folderLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QPushButton *select = shellFormButton(folderRow, m_translate(QStringLiteral("选择")),
                                          QStringLiteral("select_project_folder_") + id, ToviraButtonKind::text);
    QPushButton *create = shellFormButton(folderRow, m_translate(QStringLiteral("创建")),
                                          QStringLiteral("create_project_folder_") + id, ToviraButtonKind::text);
    select->setEnabled(!form.hasProject);
    create->setEnabled(!form.hasProject);
    folderLayout->addWidget(folderLabel, 1);
    folderLayout->addWidget(select);
    folderLayout->addWidget(create);
    layout->addWidget(folderRow);
    const QString noFolder = m_translate(QStringLiteral("未选择文件夹"));
    // Brings the folder row in line with working. The row shows only for local_project, but the
    // folder is kept when another choice is clicked: it reappears on switching back and is part of
    // the saved answer whatever the binding.
    auto refreshFolder = [folderRow, folderLabel, working, noFolder] {
        folderRow->setVisible(working->bindingType == QLatin1String("local_project"));
        folderLabel->setText(working->folder.isEmpty() ? noFolder : working->folder);
        folderLabel->setToolTip(working->folder);
    };
    // Takes over a picked or newly created folder. It also replaces the session name with the
    // folder's name, overwriting what was typed there. An empty path means that nothing was picked
    // and leaves everything as it was.
    auto takeFolder = [working, name, refreshFolder](const QString &picked) {
        const QString path = picked.trimmed();
        if (path.isEmpty())
            return;
        working->folder = path;
        name->setText(folderNameFromPath(path));
        name->setCursorPosition(name->text().size());
        refreshFolder();
    };
    // A button emits its own clicked before its group emits buttonClicked, so working->bindingType
    // already holds the new value when the row is refreshed.
    QObject::connect(choices, &QButtonGroup::buttonClicked, dialog, [refreshFolder] { refreshFolder(); });
    const QString pickTitle = m_translate(QStringLiteral("选择会话绑定文件夹"));
    // The slot returns at once and the picker runs as a coroutine. With the dialog as context,
    // takeFolder is called only if the dialog still exists when the picker answers.
    QObject::connect(select, &QPushButton::clicked, dialog, [dialog, pickTitle, takeFolder] {
        QCoro::connect(askExistingFolder(dialog, pickTitle), dialog.data(), takeFolder);
    });
    // The current folder is passed so that the new dialog starts from its parent: with
    // /home/me/app chosen, it proposes /home/me. When nullopt comes back, the selection stays as
    // it was.
    QObject::connect(create, &QPushButton::clicked, dialog, [this, dialog, working, takeFolder] {
        QCoro::connect(askNewProjectFolder(dialog, working->folder), dialog.data(),
                       [takeFolder](const std::optional<QString> &path) {
                           if (path)
                               takeFolder(*path);
                       });
    });
    // Added after folderRow, so that the row sits directly below the choice it belongs to; the
    // layout shows widgets in the order they were added.
    addChoice(QStringLiteral("云开发"), QStringLiteral("cloud_project"), !form.hasProject && !form.cloudDisabled);
    Q_UNUSED(local);
    refreshFolder();

    // Empty until an action button writes to it. The slots fill it before they call accept(),
    // since accept() ends the dialog and the coroutine may then read it.
    auto answer = std::make_shared<std::optional<ShellSessionSettingsAnswer>>();
    auto *actions = new QHBoxLayout();
    QPushButton *remove = shellFormButton(dialog, m_translate(QStringLiteral("删除会话")),
                                          QStringLiteral("delete_session_action_") + id, ToviraButtonKind::text);
    remove->setProperty("toviraTone", QStringLiteral("error"));
    QPushButton *archive = shellFormButton(
        dialog, m_translate(form.archived ? QStringLiteral("恢复会话") : QStringLiteral("归档会话")),
        QStringLiteral("archive_session_action_") + id, ToviraButtonKind::text);
    QPushButton *cancel = shellFormButton(dialog, m_translate(QStringLiteral("取消")), {}, ToviraButtonKind::text);
    QPushButton *save = shellAcceptingButton(shellFormButton(dialog, m_translate(QStringLiteral("保存")),
                                        QStringLiteral("save_session_settings_") + id, ToviraButtonKind::filled));
    actions->addWidget(remove);
    actions->addWidget(archive);
    actions->addStretch(1);
    actions->addWidget(cancel);
    actions->addWidget(save);
    layout->addLayout(actions);
    const bool archived = form.archived;
    // Reports the wish and deletes nothing. Only action is set; the other fields keep their
    // defaults.
    QObject::connect(remove, &QPushButton::clicked, dialog, [dialog, answer] {
        *answer = ShellSessionSettingsAnswer{.action = ShellSessionSettingsAnswer::Action::remove};
        dialog->accept();
    });
    // archived is the state at opening, the same one that chose the button's text, so text and
    // action agree: an archived session offers to restore and answers unarchive.
    QObject::connect(archive, &QPushButton::clicked, dialog, [dialog, answer, archived] {
        *answer = ShellSessionSettingsAnswer{.action = archived ? ShellSessionSettingsAnswer::Action::unarchive
                                                                : ShellSessionSettingsAnswer::Action::archive};
        dialog->accept();
    });
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->reject(); });
    const QString storedName = form.sessionName;
    // A program title is shown translated, so an unchanged field must give back storedName: if 新会话
    // is shown as New session, saving returns 新会话. After an edit the trimmed field text is
    // returned, and an emptied field gives an empty name.
    QObject::connect(save, &QPushButton::clicked, dialog,
                     [dialog, answer, working, name, project, programTitle, shownName, storedName] {
        // A folder binding without a folder is not accepted: the click is ignored and the dialog
        // stays open until a folder or another binding is chosen.
        if (working->bindingType == QLatin1String("local_project") && working->folder.trimmed().isEmpty())
            return;
        *answer = ShellSessionSettingsAnswer{.action = ShellSessionSettingsAnswer::Action::save,
                                             .displayName = programTitle && name->text().trimmed() == shownName.trimmed()
                                                                ? storedName
                                                                : name->text().trimmed(),
                                             .bindingType = working->bindingType,
                                             .bindingChosen = working->chosen,
                                             .folderPath = working->folder.trimmed(),
                                             .projectName = project->text().trimmed()};
        dialog->accept();
    });
    m_open = dialog;
    const DialogAnswer closed = co_await askDialog(dialog);
    co_return *answer;
}

// Returns true only for the delete button; cancel, Escape and closeAll give false. The session id
// serves just to name that button.
QCoro::Task<bool> ShellMessageDialogs::confirmDeleteSession(QString sessionId)
{
    QPointer<QDialog> dialog =
        newShellFormDialog(m_parent, QStringLiteral("deleteSessionDialog"), m_translate(QStringLiteral("删除会话")));
    auto *layout = new QVBoxLayout(dialog);
    auto *text = new QLabel(m_translate(QStringLiteral("此会话的消息和附件也会被删除，且无法恢复。")), dialog);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto *actions = new QHBoxLayout();
    QPushButton *cancel = shellFormButton(dialog, m_translate(QStringLiteral("取消")), {}, ToviraButtonKind::text);
    // Not passed through shellAcceptingButton, so the dialog has no default button for Enter to
    // press.
    QPushButton *remove = shellFormButton(dialog, m_translate(QStringLiteral("删除")),
                                          QStringLiteral("confirm_delete_session_") + sessionId,
                                          ToviraButtonKind::filled);
    remove->setProperty("toviraTone", QStringLiteral("error"));
    actions->addStretch(1);
    actions->addWidget(cancel);
    actions->addWidget(remove);
    layout->addLayout(actions);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->reject(); });
    QObject::connect(remove, &QPushButton::clicked, dialog, [dialog] { dialog->accept(); });
    m_open = dialog;
    const DialogAnswer answer = co_await askDialog(dialog);
    co_return answer.result() == QDialog::Accepted;
}

// Returns the word of the chosen action, such as rename, or nullopt. The words do not tell
// directions apart: pin is returned for a pinned project as well as for an unpinned one, and
// archive likewise, so the caller has to go by the state it passed in.
QCoro::Task<std::optional<QString>> ShellMessageDialogs::askProjectAction(ShellProjectMenu menu)
{
    // The group of sessions without a project is named in the user's language;
    // a project's own name is shown as it is.
    const QString heading = menu.heading == QStringLiteral("未分类") ? m_translate(menu.heading) : menu.heading;
    QPointer<QDialog> dialog = newShellFormDialog(m_parent, QStringLiteral("projectMenuDialog"), heading);
    auto *layout = new QVBoxLayout(dialog);
    // The place's own name is shown as it is.
    QString place = m_translate(menu.environmentKind);
    if (!menu.environmentDetail.isEmpty())
        place += QStringLiteral(" · ") + menu.environmentDetail;
    QString environment = m_translate(QStringLiteral("执行环境：{environment}"));
    // The placeholder is replaced after translation, so a translation may put the place anywhere
    // in the sentence.
    environment.replace(QStringLiteral("{environment}"), place);
    auto *environmentLine = new QLabel(environment, dialog);
    environmentLine->setObjectName(QStringLiteral("project_menu_environment"));
    layout->addWidget(environmentLine);
    auto answer = std::make_shared<std::optional<QString>>();
    // Each button shares answer and carries its own copy of word. The helper itself refers to
    // locals and, like addChoice above, is for building the dialog only.
    auto addAction = [&](const QString &text, const QString &word) {
        QPushButton *button =
            shellFormButton(dialog, m_translate(text), QStringLiteral("project_action_") + word, ToviraButtonKind::text);
        layout->addWidget(button);
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, answer, word] {
            *answer = word;
            dialog->accept();
        });
    };
    if (!menu.folder.isEmpty())
        addAction(QStringLiteral("打开所在文件夹"), QStringLiteral("open_folder"));
    addAction(QStringLiteral("重命名项目"), QStringLiteral("rename"));
    addAction(menu.pinned ? QStringLiteral("取消置顶项目") : QStringLiteral("置顶项目"), QStringLiteral("pin"));
    addAction(QStringLiteral("标记项目会话已读"), QStringLiteral("mark_read"));
    addAction(menu.archived ? QStringLiteral("恢复项目会话") : QStringLiteral("归档项目会话"), QStringLiteral("archive"));
    QPushButton *cancel = shellFormButton(dialog, m_translate(QStringLiteral("取消")), {}, ToviraButtonKind::text);
    layout->addWidget(cancel);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->reject(); });
    m_open = dialog;
    const DialogAnswer closed = co_await askDialog(dialog);
    co_return *answer;
}

// Returns the trimmed text, which may be empty, or nullopt when the dialog was not accepted. The
// two mean different things.
QCoro::Task<std::optional<QString>> ShellMessageDialogs::askProjectName(QString current)
{
    QPointer<QDialog> dialog =
        newShellFormDialog(m_parent, QStringLiteral("renameProjectDialog"), m_translate(QStringLiteral("重命名项目")));
    auto *layout = new QVBoxLayout(dialog);
    auto *field = new QLineEdit(current, dialog);
    layout->addWidget(field);
    auto *actions = new QHBoxLayout();
    QPushButton *cancel = shellFormButton(dialog, m_translate(QStringLiteral("取消")), {}, ToviraButtonKind::text);
    QPushButton *save =
        shellAcceptingButton(shellFormButton(dialog, m_translate(QStringLiteral("保存")), {}, ToviraButtonKind::filled));
    actions->addStretch(1);
    actions->addWidget(cancel);
    actions->addWidget(save);
    layout->addLayout(actions);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->reject(); });
    QObject::connect(save, &QPushButton::clicked, dialog, [dialog] { dialog->accept(); });
    // Mirrors the field's text so that no widget has to be read after the co_await. It is seeded
    // with current below, because textChanged reports later changes only: saving without an edit
    // would otherwise return an empty name.
    auto text = std::make_shared<QString>();
    QObject::connect(field, &QLineEdit::textChanged, dialog, [text](const QString &value) { *text = value; });
    *text = current;
    field->setFocus();
    m_open = dialog;
    const DialogAnswer answer = co_await askDialog(dialog);
    if (answer.result() != QDialog::Accepted)
        co_return std::nullopt;
    co_return text->trimmed();
}

QCoro::Task<std::optional<ShellNewProjectAnswer>> ShellMessageDialogs::askNewProject()
{
    QPointer<QDialog> dialog =
        newShellFormDialog(m_parent, QStringLiteral("newProjectDialog"), m_translate(QStringLiteral("新建项目")));
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(m_translate(QStringLiteral("项目名称")), dialog));
    auto *name = new QLineEdit(dialog);
    name->setObjectName(QStringLiteral("new_project_name"));
    layout->addWidget(name);
    auto state = std::make_shared<ShellNewProjectAnswer>(ShellNewProjectAnswer{{}, QStringLiteral("none"), {}});
    auto *choices = new QButtonGroup(dialog);
    const QString noFolderLine = m_translate(QStringLiteral("选择一个固定文件夹"));
    // Both are filled in by the local_project row of the loop. The code after the loop uses pick
    // without a null check, so the table has to keep that row.
    QLabel *localLine = nullptr;
    QPushButton *pick = nullptr;
    // value is the word stored in the answer, title the choice's text and line the explanation
    // below it. A null line marks the row whose text is the chosen folder.
    struct Choice {
        const char *value;
        const char *title;
        const char *line;
    };
    static constexpr Choice rows[] = {{"none", "自由会话", "项目只负责组织会话"},
                                      {"local_project", "本机项目", nullptr},
                                      {"cloud_project", "云开发", "创建后执行环境保持不变"}};
    for (const Choice &row : rows) {
        const QString value = QString::fromLatin1(row.value);
        auto *choice = new QRadioButton(m_translate(QString::fromUtf8(row.title)), dialog);
        choice->setObjectName(QStringLiteral("new_project_type_") + value);
        choice->setChecked(value == state->executionType);
        choices->addButton(choice);
        layout->addWidget(choice);
        auto *line = new QLabel(row.line ? m_translate(QString::fromUtf8(row.line)) : noFolderLine, dialog);
        line->setContentsMargins(24, 0, 0, 0);
        layout->addWidget(line);
        QObject::connect(choice, &QRadioButton::clicked, dialog, [state, value] { state->executionType = value; });
        if (value == QLatin1String("local_project")) {
            localLine = line;
            pick = shellFormButton(dialog, m_translate(QStringLiteral("选择文件夹")),
                                   QStringLiteral("new_project_pick_folder"), ToviraButtonKind::text);
            layout->addWidget(pick, 0, Qt::AlignRight);
        }
    }
    // Hides only the pick button; the line below the choice stays. A folder picked earlier remains
    // in state after a switch to another type, so folderPath has to be read together with
    // executionType.
    auto refresh = [state, pick] { pick->setVisible(state->executionType == QLatin1String("local_project")); };
    QObject::connect(choices, &QButtonGroup::buttonClicked, dialog, [refresh] { refresh(); });
    const QString pickTitle = m_translate(QStringLiteral("选择项目文件夹"));
    QObject::connect(pick, &QPushButton::clicked, dialog, [dialog, state, localLine, pickTitle] {
        QCoro::connect(askExistingFolder(dialog, pickTitle), dialog.data(), [state, localLine](const QString &folder) {
            if (folder.isEmpty())
                return;
            state->folderPath = folder;
            localLine->setText(folder);
        });
    });
    refresh();
    auto *actions = new QHBoxLayout();
    QPushButton *cancel = shellFormButton(dialog, m_translate(QStringLiteral("取消")), {}, ToviraButtonKind::text);
    QPushButton *create = shellAcceptingButton(shellFormButton(dialog, m_translate(QStringLiteral("创建")),
                                          QStringLiteral("confirm_new_project"), ToviraButtonKind::filled));
    actions->addStretch(1);
    actions->addWidget(cancel);
    actions->addWidget(create);
    layout->addLayout(actions);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->reject(); });
    // Type and folder are already in state; the name is added here, before accept() ends the
    // dialog.
    QObject::connect(create, &QPushButton::clicked, dialog, [dialog, state, name] {
        state->name = name->text().trimmed();
        dialog->accept();
    });
    name->setFocus();
    m_open = dialog;
    const DialogAnswer answer = co_await askDialog(dialog);
    if (answer.result() != QDialog::Accepted)
        co_return std::nullopt;
    co_return *state;
}

// Creates the folder while the dialog is still open and returns the path the service reported, or
// nullopt. m_open is not changed here, so closeAll still addresses the dialog stored before this
// one.
QCoro::Task<std::optional<QString>> ShellMessageDialogs::askNewProjectFolder(QWidget *parent, QString initialPath)
{
    QPointer<QDialog> dialog = newShellFormDialog(parent, QStringLiteral("createProjectFolderDialog"),
                                                  m_translate(QStringLiteral("创建项目文件夹")));
    auto *layout = new QVBoxLayout(dialog);
    layout->addWidget(new QLabel(m_translate(QStringLiteral("项目名称")), dialog));
    auto *name = new QLineEdit(dialog);
    name->setObjectName(QStringLiteral("new_project_folder_name"));
    layout->addWidget(name);
    // creating is true while the service works; created is set only by a successful attempt and is
    // what the coroutine returns.
    struct Working {
        QString location;
        bool creating = false;
        std::optional<QString> created;
    };
    auto working = std::make_shared<Working>();
    const QString initial = initialPath.trimmed();
    // Proposes the folder that holds initialPath: /home/me/app gives /home/me. A trailing slash
    // matters, since /home/me/app/ gives /home/me/app. Without an initial path the location stays
    // empty and has to be chosen.
    if (!initial.isEmpty())
        working->location = QFileInfo(initial).absolutePath();
    auto *location = new QLabel(dialog);
    const QString noLocation = m_translate(QStringLiteral("未选择保存位置"));
    location->setText(working->location.isEmpty() ? noLocation : working->location);
    layout->addWidget(location);
    QPushButton *choose = shellFormButton(dialog, m_translate(QStringLiteral("选择位置")),
                                          QStringLiteral("select_project_parent_folder"), ToviraButtonKind::text);
    layout->addWidget(choose, 0, Qt::AlignLeft);
    auto *error = new QLabel(dialog);
    error->setObjectName(QStringLiteral("new_project_folder_error"));
    error->setStyleSheet(QStringLiteral("color: %1;").arg(ToviraDesktopTheme::light().colors.error.name()));
    error->setWordWrap(true);
    error->hide();
    layout->addWidget(error);
    auto *actions = new QHBoxLayout();
    QPushButton *cancel = shellFormButton(dialog, m_translate(QStringLiteral("取消")), {}, ToviraButtonKind::text);
    QPushButton *create = shellAcceptingButton(shellFormButton(dialog, m_translate(QStringLiteral("创建")),
                                          QStringLiteral("confirm_create_project_folder"), ToviraButtonKind::filled));
    actions->addStretch(1);
    actions->addWidget(cancel);
    actions->addWidget(create);
    layout->addLayout(actions);

    auto showError = [error](const QString &text) {
        error->setText(text);
        error->setVisible(!text.isEmpty());
    };
    const QString creatingText = m_translate(QStringLiteral("创建中"));
    const QString createText = m_translate(QStringLiteral("创建"));
    // Locks the field and the buttons during creation, so that name and location cannot be edited
    // under the running request. Called with false after a refusal, it makes a second attempt
    // possible.
    auto setCreating = [=](bool creating) {
        working->creating = creating;
        name->setEnabled(!creating);
        choose->setEnabled(!creating);
        cancel->setEnabled(!creating);
        create->setEnabled(!creating);
        create->setText(creating ? creatingText : createText);
    };
    QObject::connect(name, &QLineEdit::textEdited, dialog, [showError] { showError(QString()); });
    const QString chooseTitle = m_translate(QStringLiteral("选择项目保存位置"));
    QObject::connect(choose, &QPushButton::clicked, dialog, [=] {
        QCoro::connect(askExistingFolder(dialog, chooseTitle, working->location), dialog.data(),
                       [=](const QString &picked) {
                           if (picked.isEmpty())
                               return;
                           working->location = picked;
                           location->setText(picked);
                           showError(QString());
                       });
    });
    const QString chooseLocationText = m_translate(QStringLiteral("请选择保存位置"));
    // The folder service's refusals read in the interface's language.
    const Translate translate = m_translate;
    // The name is checked before the location and the first problem ends the attempt, so a missing
    // location is reported only once the name is valid.
    auto start = [=] {
        // Enter in the name field can arrive twice, through returnPressed and through the dialog's
        // default button. The flag drops the second call once the first has started a creation.
        if (working->creating)
            return;
        if (const std::optional<QString> invalid = ProjectFolderService::validateFolderName(name->text())) {
            showError(translate(*invalid));
            return;
        }
        if (working->location.trimmed().isEmpty()) {
            showError(chooseLocationText);
            return;
        }
        // The form is locked before the task starts, because the callback below unlocks it on
        // failure and could otherwise run first.
        setCreating(true);
        showError(QString());
        QCoro::connect(shellCreateProjectFolder(name->text().trimmed(), working->location), dialog.data(),
                       [=](const ShellFolderCreation &result) {
                           // Success stores the path before accept(); a refusal unlocks the form
                           // and keeps the dialog open with the reason. If the dialog is gone by
                           // then, this callback is not run.
                           if (result.path) {
                               working->created = result.path;
                               dialog->accept();
                               return;
                           }
                           setCreating(false);
                           showError(translate(result.error));
                       });
    };
    QObject::connect(create, &QPushButton::clicked, dialog, start);
    QObject::connect(name, &QLineEdit::returnPressed, dialog, start);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog] { dialog->reject(); });
    name->setFocus();
    const DialogAnswer closed = co_await askDialog(dialog);
    co_return working->created;
}
