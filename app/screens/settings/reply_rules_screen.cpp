/*
 * Lets the user view and edit reply rules in three tabs: general rules, rules of the selected
 * project, and rules inserted with @. Each tab's list is a scope editor with a state of its own;
 * the state gets a function that opens the rule dialog as a coroutine, and it signals changes that
 * rebuild the list. The screen also holds a state that tracks the projects, and a change there
 * redraws the middle tab, replacing its editor when another project is selected. Choosing a
 * project happens on a picker page pushed on the navigator, which reports the choice to that state
 * and pops itself.
 */
#include "screens/settings/reply_rules_screen.h"

#include "dialogs/asked_dialog.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/settings/reply_rules_editor_state.h"
#include "providers/settings/skill_pages_services.h"
#include "screens/settings/settings_dialogs.h"
#include "screens/settings/settings_page_stack.h"
#include "screens/settings/settings_rows.h"
#include "services/skills/reply_rule_scope.h"
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"
#include "widgets/tovira_switch.h"

#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QVBoxLayout>

namespace {

// Makes a wrapping label in a theme style. With no colour given, the default QColor is invalid and
// the style's own colour is used.
QLabel *replyRulesLabel(const QString &text, const ToviraTextStyle &style, const QColor &colour = QColor())
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    auto *label = new QLabel(text);
    label->setFont(theme.font(style));
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour.isValid() ? colour : theme.colour(style));
    label->setPalette(palette);
    return label;
}

// The button carries no text, so the tooltip is where the user can read what it does.
QPushButton *replyRulesIconButton(const QString &glyph, const QString &tooltip, const QString &objectName)
{
    auto *button = new QPushButton;
    button->setObjectName(objectName);
    button->setIcon(toviraGlyph(glyph, ToviraDesktopTheme::light().colors.onSurface));
    button->setToolTip(tooltip);
    setToviraButtonKind(button, ToviraButtonKind::icon);
    return button;
}

// The rule dialog, modal; the state guards itself against its page closing
// while the dialog is open.
QCoro::Task<ReplyRuleDialogResult> showReplyRuleDialog(QPointer<QWidget> parent, ToviraLocalizationsContext *l10n,
                                                       ReplyRuleDialogRequest request)
{
    // The kind is translated first and then put into the title's {rule} placeholder, so both parts
    // of the title are in the same language.
    const QString kind = l10n->tr(replyRuleKindKey(request.group));
    const QString title = l10n->tr(replyRuleDialogTitleKey(request.group, request.isNew), {{QStringLiteral("rule"), kind}});
    QDialog *dialog = makeSettingsDialog(parent, title);
    dialog->setObjectName(QStringLiteral("replyRuleDialog"));
    // The rows are added to the dialog's existing layout; the cast relies on makeSettingsDialog()
    // having given it a QVBoxLayout.
    auto *layout = static_cast<QVBoxLayout *>(dialog->layout());
    layout->addWidget(new QLabel(l10n->tr(QStringLiteral("规则名称"))));
    auto *name = new QLineEdit(request.rule.name);
    name->setObjectName(QStringLiteral("replyRuleName"));
    layout->addWidget(name);
    layout->addWidget(new QLabel(l10n->tr(QStringLiteral("规则内容"))));
    auto *content = new QPlainTextEdit(request.rule.content);
    content->setObjectName(QStringLiteral("replyRuleContent"));
    content->setMinimumHeight(120);
    layout->addWidget(content);
    auto *enabledRow = new QHBoxLayout;
    enabledRow->addWidget(new QLabel(l10n->tr(QStringLiteral("启用规则"))), 1);
    auto *enabled = new ToviraSwitch(ToviraDesktopTheme::light());
    enabled->setCheckable(true);
    enabled->setObjectName(QStringLiteral("replyRuleEnabled"));
    enabled->setChecked(request.rule.enabled);
    enabledRow->addWidget(enabled);
    layout->addLayout(enabledRow);
    QLabel *error = replyRulesLabel(QString(), ToviraDesktopTheme::light().text.bodySmall,
                                    ToviraDesktopTheme::light().colors.error);
    error->setObjectName(QStringLiteral("replyRuleDialogError"));
    // Stays hidden until a confirmation fails, so the dialog opens without an empty line for it.
    error->hide();
    layout->addWidget(error);

    // Filled by the buttons, which may outlive nothing of this frame.
    auto result = std::make_shared<ReplyRuleDialogResult>();
    auto *buttons = new QDialogButtonBox;
    // A new rule has nothing to delete yet, so the button appears only when an existing one is
    // edited.
    if (!request.isNew) {
        QPushButton *remove = buttons->addButton(l10n->tr(QStringLiteral("删除")), QDialogButtonBox::DestructiveRole);
        remove->setObjectName(QStringLiteral("replyRuleDelete"));
        setToviraButtonKind(remove, ToviraButtonKind::text);
        QObject::connect(remove, &QPushButton::clicked, dialog, [result, dialog] {
            // Deleting ends the dialog as accepted, just as confirming does; this flag is what
            // tells the caller the two apart.
            result->deleted = true;
            dialog->accept();
        });
    }
    QPushButton *cancel = buttons->addButton(l10n->tr(QStringLiteral("取消")), QDialogButtonBox::RejectRole);
    setToviraButtonKind(cancel, ToviraButtonKind::text);
    // Confirming does not close the dialog by itself: its handler below checks the input first and
    // accepts only if that succeeds.
    QPushButton *confirm = buttons->addButton(l10n->tr(QStringLiteral("确认")), QDialogButtonBox::ActionRole);
    confirm->setObjectName(QStringLiteral("replyRuleConfirm"));
    setToviraButtonKind(confirm, ToviraButtonKind::filled);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(confirm, &QPushButton::clicked, dialog,
                     [result, dialog, request, name, content, enabled, error, l10n] {
                         // The outcome holds either the key of an error message or the finished
                         // rule. On an error the dialog stays open with the user's input in place,
                         // so it can be corrected and confirmed again.
                         const auto outcome =
                             confirmReplyRuleDialog(request, name->text(), content->toPlainText(), enabled->isChecked());
                         if (const QString *failure = std::get_if<QString>(&outcome)) {
                             error->setText(l10n->tr(*failure));
                             error->show();
                             return;
                         }
                         // Stored before accept(), because accepting ends the wait below and the
                         // result is read right after it.
                         result->rule = std::get<ReplyRuleItem>(outcome);
                         dialog->accept();
                     });
    layout->addWidget(buttons);
    // The coroutine is suspended here while the user works in the dialog. From this point on the
    // code touches no widget of the dialog, only the answer and the shared result.
    const DialogAnswer answer = co_await askDialog(dialog);
    // Any ending other than accepting, such as the cancel button, gives an empty result, so what
    // was typed is dropped.
    if (answer.result() != QDialog::Accepted)
        co_return ReplyRuleDialogResult{};
    co_return *result;
}

} // namespace

ReplyRulesScopeEditor::ReplyRulesScopeEditor(ReplyRulesScopeEditorState *state, ToviraLocalizationsContext &l10n,
                                             QWidget *parent)
    : SettingsPageView(l10n, parent)
    , m_state(state)
{
    // The state arrives without a parent, since it is created before its editor; from here on the
    // editor owns it.
    m_state->setParent(this);
    connect(m_state, &ReplyRulesScopeEditorState::changed, this, &ReplyRulesScopeEditor::scheduleRebuild);
    // Draws the page once with what the state holds so far; bootstrap() then brings in the rules,
    // and the change signal connected above leads to the next build.
    rebuildNow();
    runSettingsAction(m_state->bootstrap());
}

// Tells the state that its page is closing while the state still exists: as a child object it is
// deleted later, by the base class destructor.
ReplyRulesScopeEditor::~ReplyRulesScopeEditor()
{
    m_state->close();
}

// Builds a header with title, messages and buttons, then a hint line with the add button, and last
// the rules or a message that there are none. While the state is saving, the controls that start
// another change or a reload are disabled; the close button stays usable.
void ReplyRulesScopeEditor::build(QVBoxLayout *list)
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    const ReplyRulesScopeEditorState &state = *m_state;
    const ReplyRuleGroup group = state.config().group;

    auto *header = new QWidget;
    auto *headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 0);
    auto *titles = new QVBoxLayout;
    QLabel *title = replyRulesLabel(text(state.config().title), theme.text.titleLarge);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    titles->addWidget(title);
    // An empty key means the status needs no warning. Otherwise the translated text is completed
    // with the status and the time of the last update. A warning and an error can appear together,
    // as they are checked separately.
    const QString warningKey = replyRulesSourceWarningKey(state.status());
    if (!warningKey.isEmpty()) {
        QLabel *warning = replyRulesLabel(replyRulesSourceWarning(state.status(), state.updatedAt(), text(warningKey)),
                                          theme.text.bodySmall, theme.mutedText);
        warning->setObjectName(QStringLiteral("replyRulesSourceWarning"));
        titles->addWidget(warning);
    }
    if (!state.errorText().isEmpty()) {
        QLabel *error = replyRulesLabel(text(state.errorText()), theme.text.bodySmall, theme.colors.error);
        error->setObjectName(QStringLiteral("replyRulesError"));
        titles->addWidget(error);
    }
    headerLayout->addLayout(titles, 1);
    if (state.isSaving())
        headerLayout->addWidget(new SettingsBusyIndicator);
    QPushButton *refresh = replyRulesIconButton(QStringLiteral("refresh-cw"), text(QStringLiteral("刷新")),
                                                QStringLiteral("replyRulesRefresh"));
    refresh->setEnabled(!state.isSaving());
    connect(refresh, &QPushButton::clicked, this, [this] { runSettingsAction(m_state->loadRules(true)); });
    headerLayout->addWidget(refresh);
    QPushButton *close = replyRulesIconButton(QStringLiteral("x"), text(QStringLiteral("关闭")),
                                              QStringLiteral("replyRulesClose"));
    // The editor only passes the wish to close on; makeEditor() connects it to the screen's own
    // signal.
    connect(close, &QPushButton::clicked, this, &ReplyRulesScopeEditor::closeRequested);
    headerLayout->addWidget(close);
    list->addWidget(header);

    auto *hintLine = new QWidget;
    auto *hintLayout = new QHBoxLayout(hintLine);
    hintLayout->setContentsMargins(0, 0, 0, 0);
    hintLayout->addWidget(replyRulesLabel(
        text(group == ReplyRuleGroup::fixed ? QStringLiteral("自动附加到回复") : QStringLiteral("可在聊天框 @ 插入")),
        theme.text.bodyMedium, theme.mutedText), 1);
    auto *add = new QPushButton(toviraGlyph(QStringLiteral("plus"), theme.colors.primary), text(QStringLiteral("新增")));
    add->setObjectName(QStringLiteral("replyRulesAdd"));
    setToviraButtonKind(add, ToviraButtonKind::text);
    add->setEnabled(!state.isSaving());
    connect(add, &QPushButton::clicked, this, [this] { runSettingsAction(m_state->addRule()); });
    hintLayout->addWidget(add);
    list->addWidget(hintLine);

    const QList<ReplyRuleItem> &rules = state.groupRules();
    if (rules.isEmpty()) {
        const QString kind = text(replyRuleKindKey(group));
        QLabel *first = replyRulesLabel(text(QStringLiteral("还没有{rule}"), {{QStringLiteral("rule"), kind}}),
                                        theme.text.bodyLarge);
        first->setAlignment(Qt::AlignCenter);
        first->setObjectName(QStringLiteral("replyRulesEmpty"));
        list->addWidget(first);
        QLabel *second = replyRulesLabel(
            text(group == ReplyRuleGroup::fixed ? QStringLiteral("暂无自动附加规则") : QStringLiteral("暂无 @ 规则")),
            theme.text.bodySmall, theme.mutedText);
        second->setAlignment(Qt::AlignCenter);
        list->addWidget(second);
        // Without rules the page ends after the two message lines, and no empty section is drawn.
        return;
    }
    auto *section = new SettingsSection({}, {});
    for (const ReplyRuleItem &rule : rules) {
        // The rule's name is the user's own text, so it is shown as it is and does not go through
        // text().
        auto *row = new SettingsNavRow(rule.name, {}, !state.isSaving());
        // The rule's id makes the row's name unique, while the switches share one name; a
        // particular switch is found through its row.
        row->setObjectName(QStringLiteral("replyRuleRow-") + rule.id);
        auto *toggle = new ToviraSwitch(theme);
        toggle->setObjectName(QStringLiteral("replyRuleSwitch"));
        toggle->setCheckable(true);
        toggle->setChecked(rule.enabled);
        toggle->setEnabled(!state.isSaving());
        // The switch shows the saved value; a click asks for the other one.
        connect(toggle, &ToviraSwitch::clicked, this, [this, toggle, id = rule.id, enabled = rule.enabled] {
            // The click has already flipped the switch, so it is set back until the change is
            // saved. For an enabled rule the click shows "off", this line returns it to "on", and
            // toggleRule() is asked for false; a rebuild then shows the state's new value. Setting
            // it from code emits no clicked signal, so the handler does not call itself.
            toggle->setChecked(enabled);
            runSettingsAction(m_state->toggleRule(id, !enabled));
        });
        row->setTrailing(toggle);
        // The rule is copied into the handler, because the list it comes from may have been
        // replaced by the time the row is tapped.
        connect(row, &DesktopSettingsRow::tapped, this, [this, rule] { runSettingsAction(m_state->editRule(rule)); });
        section->addRow(row);
    }
    list->addWidget(section);
}

// ---------------------------------------------------------------------------

ReplyRulesScreen::ReplyRulesScreen(SkillPagesServices &services, ToviraLocalizationsContext &l10n,
                                   SettingsPageStack &navigator, QWidget *parent)
    : QWidget(parent)
    , m_services(services)
    , m_l10n(l10n)
    , m_navigator(navigator)
{
    setObjectName(QStringLiteral("replyRulesScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_tabs = new QTabBar;
    m_tabs->setObjectName(QStringLiteral("replyRulesTabs"));
    // The tabs start without text; retranslate() fills them at the end of the constructor and
    // again when the language changes.
    m_tabs->addTab(QString());
    m_tabs->addTab(QString());
    m_tabs->addTab(QString());
    // Across the page's width, as the AI page's tabs.
    m_tabs->setExpanding(true);
    m_tabs->setDrawBase(false);
    // In line with the editors' content below it.
    auto *tabsRow = new QHBoxLayout;
    tabsRow->setContentsMargins(16, 12, 16, 0);
    tabsRow->addWidget(m_tabs);
    layout->addLayout(tabsRow);
    m_pages = new QStackedWidget;
    layout->addWidget(m_pages, 1);

    // The pages have to be added in the order of the tabs, since the index of the chosen tab is
    // used directly as the index of the page: 0 for the general rules, 1 for the project, 2 for
    // the @ rules.
    m_pages->addWidget(makeEditor(QStringLiteral("global_fixed_rules"), {}, QStringLiteral("global"),
                                  QStringLiteral("default"), {}, {}, QStringLiteral("总规则"), false));
    m_projectTab = new QWidget;
    m_projectTab->setObjectName(QStringLiteral("replyRulesProjectTab"));
    // The layout installs itself on the widget it is given. rebuildProjectTab() fetches it from
    // there and fills it.
    new QVBoxLayout(m_projectTab);
    m_pages->addWidget(m_projectTab);
    m_pages->addWidget(makeEditor(QStringLiteral("global_mention_rules"), {}, QStringLiteral("global"),
                                  QStringLiteral("default"), {}, {}, QStringLiteral("@规则"), true));
    // Connected once tabs and pages are complete; both stand at index 0 by then, so they start out
    // in step.
    connect(m_tabs, &QTabBar::currentChanged, m_pages, &QStackedWidget::setCurrentIndex);

    // The function that supplies the sessions may be unset, and it may return null. In both cases
    // no editor state is created, and the middle tab shows that there is no project.
    if (AccountSessionRepository *sessions = m_services.sessions ? m_services.sessions() : nullptr) {
        m_editor = new ReplyRulesEditorState(*sessions, this);
        connect(m_editor, &ReplyRulesEditorState::changed, this, &ReplyRulesScreen::rebuildProjectTab);
        runSettingsAction(m_editor->open());
    }
    // Needed even without an editor state, as no change signal would ever fill the tab in that
    // case.
    rebuildProjectTab();
    connect(&m_l10n, &ToviraLocalizationsContext::localeChanged, this, &ReplyRulesScreen::retranslate);
    retranslate();
}

// The editor state is a child of the screen and is deleted after this body, so it can still be
// told here that the screen is closing.
ReplyRulesScreen::~ReplyRulesScreen()
{
    if (m_editor)
        m_editor->close();
}

void ReplyRulesScreen::retranslate()
{
    m_tabs->setTabText(0, m_l10n.tr(QStringLiteral("总规则")));
    m_tabs->setTabText(1, m_l10n.tr(QStringLiteral("项目规则")));
    m_tabs->setTabText(2, m_l10n.tr(QStringLiteral("@规则")));
}

// Creates a scope editor together with its state. The title is handed over as a key and translated
// by the editor's build(), so it follows a change of language; the last argument chooses between
// the optional and the fixed group of rules.
ReplyRulesScopeEditor *ReplyRulesScreen::makeEditor(const QString &key, const QString &sessionId,
                                                    const QString &scopeType, const QString &scopeId,
                                                    const QString &projectName, const QString &projectPath,
                                                    const QString &title, bool optional)
{
    ReplyRulesScopeEditorState::Config config;
    config.sessionId = sessionId;
    config.scopeType = scopeType;
    config.scopeId = scopeId;
    config.projectName = projectName;
    config.projectPath = projectPath;
    config.title = title;
    config.group = optional ? ReplyRuleGroup::optional : ReplyRuleGroup::fixed;
    // The state keeps the dialog function, so the function holds a guarded pointer to the screen:
    // it turns null if the screen is destroyed, where a plain pointer would dangle.
    QPointer<QWidget> dialogParent(this);
    ToviraLocalizationsContext *l10n = &m_l10n;
    ReplyRuleDialog dialog = [dialogParent, l10n](ReplyRuleDialogRequest request) {
        return showReplyRuleDialog(dialogParent, l10n, std::move(request));
    };
    // Created without a parent; the editor made in the next step adopts it in its constructor.
    auto *state = new ReplyRulesScopeEditorState(m_services.replyRules, m_services.clock, config, dialog);
    auto *editor = new ReplyRulesScopeEditor(state, m_l10n);
    editor->setObjectName(key);
    connect(editor, &ReplyRulesScopeEditor::closeRequested, this, &ReplyRulesScreen::closeRequested);
    return editor;
}

// Redraws the project tab after a change in the editor state. It ends in one of three forms: the
// error with a retry button, the message that no project is bound, or the selected project with
// its editor. The steps before that remove the old content and decide whether the current editor
// can stay.
void ReplyRulesScreen::rebuildProjectTab()
{
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    auto *layout = static_cast<QVBoxLayout *>(m_projectTab->layout());
    // Identifies the editor that belongs to the selected project. If project A is still selected
    // after a change, the key is equal and its editor is kept with its state; if B was picked, the
    // keys differ and a new editor is made below.
    const QString key = m_editor ? m_editor->projectEditorKey() : QString();
    // The editor of a project stays while that project stays selected.
    // Widgets go on the event loop, never inside the event that changed the
    // editor.
    if (m_projectEditor && key != m_projectEditorKey) {
        // Hidden at once because the deletion waits for the event loop; otherwise the old editor
        // would remain visible next to the new content until then.
        m_projectEditor->hide();
        m_projectEditor->deleteLater();
        m_projectEditor = nullptr;
    }
    // Takes the items out one by one until none is left. Removing an item does not delete its
    // widget, so the widgets are dealt with separately, except for an editor that is kept and
    // added again at the end. Stretches have no widget, and there only the item is deleted.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget(); widget && widget != m_projectEditor) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // Stored before the branches below, so the next call compares with the key of this one even if
    // this call returns early.
    m_projectEditorKey = key;
    if (m_editor && !m_editor->projectsError().isEmpty()) {
        QLabel *error = replyRulesLabel(m_l10n.tr(m_editor->projectsError()), theme.text.bodyMedium, theme.colors.error);
        error->setObjectName(QStringLiteral("replyRulesProjectsError"));
        error->setAlignment(Qt::AlignCenter);
        layout->addWidget(error);
        auto *retry = new QPushButton(m_l10n.tr(QStringLiteral("重试")));
        retry->setObjectName(QStringLiteral("replyRulesProjectsRetry"));
        setToviraButtonKind(retry, ToviraButtonKind::outlined);
        connect(retry, &QPushButton::clicked, this, [this] { runSettingsAction(m_editor->loadProjects(true)); });
        layout->addWidget(retry, 0, Qt::AlignHCenter);
        layout->addStretch(1);
        return;
    }
    // Covers both a screen without an editor state and one where no project is selected.
    if (!m_editor || !m_editor->selected()) {
        QLabel *none = replyRulesLabel(m_l10n.tr(QStringLiteral("暂无已绑定项目")), theme.text.bodyMedium, theme.mutedText);
        none->setObjectName(QStringLiteral("replyRulesNoProjects"));
        none->setAlignment(Qt::AlignCenter);
        layout->addWidget(none);
        layout->addStretch(1);
        return;
    }
    // Copied out of the editor state, so the values used for the row and the new editor do not
    // depend on the state's own object staying unchanged.
    const PushSession project = *m_editor->selected();
    auto *section = new SettingsSection(m_l10n.tr(QStringLiteral("当前项目")), {});
    auto *row = new SettingsNavRow(replyRuleProjectTitle(project), replyRuleProjectSubtitle(project), true);
    row->setObjectName(QStringLiteral("replyRulesProjectRow"));
    connect(row, &DesktopSettingsRow::tapped, this, &ReplyRulesScreen::openProjectPicker);
    section->addRow(row);
    // Uses the page padding at the sides, so the project row lines up with the content of the
    // editor below it.
    section->setContentsMargins(settingsContentPadding(true).left(), 12, settingsContentPadding(true).right(), 0);
    layout->addWidget(section);
    if (!m_projectEditor) {
        m_projectEditor = makeEditor(key, project.id, QStringLiteral("project"), projectScopeId(project),
                                     replyRuleProjectTitle(project), project.boundFolderPath(),
                                     QStringLiteral("项目规则"), false);
    }
    // Adds a new editor as well as a kept one, since the loop above has emptied the layout. The
    // stretch gives it the height left under the project row.
    layout->addWidget(m_projectEditor, 1);
}

// Pushes a page that lists the projects, with a check mark at the selected one. With no projects
// loaded there is nothing to choose from, and no page is opened.
void ReplyRulesScreen::openProjectPicker()
{
    if (!m_editor || m_editor->projects().isEmpty())
        return;
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("replyRulesProjectPicker"));
    auto *layout = new QVBoxLayout(page);
    auto *bar = new SimpleAppBar(m_l10n.tr(QStringLiteral("选择项目或会话")), m_l10n.tr(QStringLiteral("返回")));
    connect(bar, &SimpleAppBar::backRequested, this, [this] { m_navigator.pop(); });
    layout->addWidget(bar);
    auto *section = new SettingsSection({}, {});
    // Projects are compared by their scope id, the same value pickProject() receives. With nothing
    // selected this is an empty string.
    const QString selected = m_editor->selected() ? projectScopeId(*m_editor->selected()) : QString();
    for (const PushSession &project : m_editor->projects()) {
        const QString scope = projectScopeId(project);
        auto *row = new SettingsNavRow(replyRuleProjectTitle(project), replyRuleProjectSubtitle(project), true);
        row->setObjectName(QStringLiteral("replyRulesPickerRow-") + scope);
        // Each row gets the label, but only the selected one gets a picture in it.
        auto *mark = new QLabel;
        if (scope == selected)
            mark->setPixmap(toviraGlyphPixmap(QStringLiteral("check"), 18, theme.colors.primary));
        row->setTrailing(mark);
        // The scope is captured by value, as it is a variable of the loop. The choice is made
        // first and the page popped last, because popping takes away the page that holds the row
        // whose signal is being handled.
        connect(row, &DesktopSettingsRow::tapped, this, [this, scope] {
            m_editor->pickProject(scope);
            m_navigator.pop();
        });
        section->addRow(row);
    }
    layout->addWidget(section);
    layout->addStretch(1);
    // The page was created without a parent and is handed over to the navigator here, once it is
    // complete.
    m_navigator.push(page);
}
