/*
 * Builds the composer's frame and ties its widgets to ToviraComposerState. User actions go one
 * way, from a child's signal or callback into the state object, many of them as detached tasks;
 * changes come back as signals that run a refresh method, which reads the state anew and fills the
 * widgets. From top to bottom stand the suggestion popup while open, the skill chips, the
 * attachment strip, the text field and the row of buttons. The view keeps references to the state
 * and the localizations, so both must outlive it.
 */
#include "screens/composer/tovira_composer_view.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/composer/tovira_composer_state.h"
#include "screens/composer/composer_attachment_strip.h"
#include "screens/composer/composer_send_button.h"
#include "screens/composer/model_selector.h"
#include "screens/composer/tovira_compact_menu_button.h"
#include "screens/composer/composer_suggestion_popup.h"
#include "screens/composer/composer_text_field.h"
#include "screens/composer/selected_skill_row.h"
#include "theme/tovira_desktop_theme.h"

#include "theme/tovira_icons.h"
#include "widgets/reply_rules_text_controller.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

namespace {

constexpr int kComposerPadding = 10;

} // namespace

// Runs once from the constructor and again on each change of language. The values image, file and
// voice are keys that the menu's handler compares, so they stay untranslated and must change
// together with it.
void ToviraComposerView::retranslate()
{
    m_field->setPlaceholderText(m_l10n.tr(QStringLiteral("处理任何事务")));
    m_attachMenu->setTexts(m_l10n.tr(QStringLiteral("添加")),
                           {{QStringLiteral("image"), m_l10n.tr(QStringLiteral("上传图片"))},
                            {QStringLiteral("file"), m_l10n.tr(QStringLiteral("上传文件"))},
                            {QStringLiteral("voice"), m_l10n.tr(QStringLiteral("实时语音"))}});
}

ToviraComposerView::ToviraComposerView(QWidget *parent, const ToviraLocalizationsContext &l10n,
                                       ToviraComposerState &state, Joins joins)
    : QFrame(parent)
    , m_l10n(l10n)
    , m_state(state)
{
    setObjectName(QString::fromLatin1(kDropTargetKey));
    const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
    const auto restyle = [this] {
        const ToviraDesktopTheme &theme = ToviraDesktopTheme::light();
        const bool focused = m_state.text().hasFocus();
        // arg fills the lowest free numbers first: the two colours take %1 and %2, the radius %3
        // and the border width %4, though %4 stands earlier in the text. The rules apply only
        // while the object name set above is desktop-composer.
        setStyleSheet(
            QStringLiteral("#desktop-composer { background: %1; border: %4px solid %2; border-radius: %3px; }"
                           "#desktop-composer-input { background: transparent; border: none; }")
                .arg(theme.colors.surfaceContainerLowest.name(),
                     (focused ? theme.field.focusedBorder : theme.field.border).name())
                .arg(theme.field.radius + 4)
                .arg(focused ? 2 : 1));
    };
    restyle();
    connect(&state.text(), &ComposerTextModel::focusChanged, this, restyle);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kComposerPadding, kComposerPadding, kComposerPadding, kComposerPadding);
    layout->setSpacing(6);

    m_skills = new SelectedSkillRow(this);
    layout->addWidget(m_skills);
    m_strip = new ComposerAttachmentStrip(this, l10n);
    layout->addWidget(m_strip);
    ComposerTextField::Actions fieldActions;
    fieldActions.paste = [this] { m_state.paste().handleComposerPaste(); };
    // actionState asks m_sendButton, which is made further down, so no Enter may arrive before
    // construction ends.
    fieldActions.send = [this] {
        // Enter sends only what the round button would send.
        if (actionState() == ComposerActionState::send)
            startComposerDetached(LifetimeToken(), ComposerHooks{}, QStringLiteral("send_failed"),
                                  m_state.sender().send());
    };
    fieldActions.insertedImage = [this](const QByteArray &bytes, const QString &mimeType) {
        startComposerDetached(LifetimeToken(), ComposerHooks{}, QStringLiteral("inserted_image_failed"),
                              m_state.attachments().handleInsertedImage(bytes, mimeType));
    };
    m_field = new ComposerTextField(this, state.text(), std::move(fieldActions));
    m_field->setFont(theme.font(theme.text.bodyLarge));

    // Rule and skill tokens stand out once typed; the document owns it.
    new ReplyRulesTextController(m_field->document(), theme.colors.primary);
    layout->addWidget(m_field);

    auto *row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    m_attachMenu = new ToviraCompactMenuButton(
        this, QString(), {},
        [this](const QString &value) {
            if (value == QLatin1String("voice")) {
                startComposerDetached(LifetimeToken(), ComposerHooks{}, QStringLiteral("voice_call_failed"),
                                      m_state.voiceCall().startVoiceCall());
                return;
            }
            // Images get a call of their own; each remaining value is treated as a file.
            ToviraComposerAttachments &attachments = m_state.attachments();
            startComposerDetached(LifetimeToken(), ComposerHooks{}, QStringLiteral("attach_failed"),
                                  value == QLatin1String("image") ? attachments.attachImage()
                                                                  : attachments.attachFile());
        });
    m_attachMenu->setObjectName(QStringLiteral("composer-attachment-menu"));
    // Touches both the field and the menu, so it cannot run before either exists.
    retranslate();
    connect(&l10n, &ToviraLocalizationsContext::localeChanged, this, &ToviraComposerView::retranslate);
    m_attachMenu->setIcon(toviraGlyph(QStringLiteral("plus"), theme.mutedText));
    row->addWidget(m_attachMenu);
    row->addStretch(1);
    // Checked before the moves below empty them.
    Q_ASSERT(joins.openModelSettings && joins.startDevinLogin);
    ModelSelector::Actions selectorActions;
    selectorActions.chooseModel = [this](const ModelRef &model) {
        if (ToviraComposerModels *models = m_state.models())
            startComposerDetached(LifetimeToken(), ComposerHooks{}, QStringLiteral("model_choice_failed"),
                                  models->setSelectedModel(model));
    };
    selectorActions.chooseEffort = [this](const QString &effort) {
        if (ToviraComposerModels *models = m_state.models())
            startComposerDetached(LifetimeToken(), ComposerHooks{}, QStringLiteral("effort_choice_failed"),
                                  models->setActiveReasoningEffort(effort));
    };
    selectorActions.openSettings = std::move(joins.openModelSettings);
    selectorActions.startDevinLogin = std::move(joins.startDevinLogin);
    m_selector = new ModelSelector(this, l10n, std::move(selectorActions));
    row->addWidget(m_selector);
    m_sendButton = new ComposerSendButton(this, l10n);
    row->addWidget(m_sendButton);
    layout->addLayout(row);

    // The state is not checked here, unlike for Enter: the button's own signal says which action
    // was asked for.
    connect(m_sendButton, &ComposerSendButton::sendClicked, this, [this] {
        startComposerDetached(LifetimeToken(), ComposerHooks{}, QStringLiteral("send_failed"), m_state.sender().send());
    });
    connect(m_sendButton, &ComposerSendButton::stopClicked, this, [this] {
        startComposerDetached(LifetimeToken(), ComposerHooks{}, QStringLiteral("stop_failed"),
                              m_state.sender().stopSelectedWork());
    });
    connect(&state.text(), &ComposerTextModel::changed, this, &ToviraComposerView::refreshActions);
    connect(&state.sender(), &ToviraComposerSend::changed, this, &ToviraComposerView::refreshActions);
    // Without models there is nothing to listen to: the selector is hidden, and refreshModels
    // returns early.
    if (ToviraComposerModels *models = state.models())
        connect(models, &ToviraComposerModels::changed, this, &ToviraComposerView::refreshModels);
    m_selector->setVisible(state.models() != nullptr);

    connect(m_field, &ComposerTextField::filesDropped, this, [this](const QStringList &paths) {
        startComposerDetached(LifetimeToken(), ComposerHooks{}, QStringLiteral("drop_failed"),
                              m_state.paste().attachDroppedFiles(paths));
    });
    connect(m_skills, &SelectedSkillRow::removeRequested, this,
            [this](const QString &id) { m_state.suggestions().removeSkill(id); });
    connect(m_strip, &ComposerAttachmentStrip::removeRequested, this,
            [this](const QString &id) { m_state.attachments().removeComposerAttachment(id); });
    connect(m_strip, &ComposerAttachmentStrip::retryRequested, this,
            [this](const QString &id) { m_state.attachments().retryComposerAttachment(id); });
    connect(&state.suggestions(), &ToviraComposerSuggestions::presentationChanged, this,
            &ToviraComposerView::refreshSuggestions);
    connect(&state.suggestions(), &ToviraComposerSuggestions::sourcesChanged, this,
            &ToviraComposerView::refreshSuggestions);
    connect(&state.attachments(), &ToviraComposerAttachments::changed, this, &ToviraComposerView::refreshAttachments);
    state.paste().setDropTarget(this);
    // The signals only report later changes, so the first contents are pulled here, once all the
    // children exist. refreshAttachments ends in refreshActions, which sets the send button too.
    refreshSuggestions();
    refreshAttachments();
    refreshModels();
}

// Withdraws the drop target given in the constructor, so the paste object is not left with a view
// that is gone. The state must still be alive here.
ToviraComposerView::~ToviraComposerView()
{
    m_state.paste().setDropTarget(nullptr);
}

ComposerSuggestionPopup *ToviraComposerView::suggestionPopup() const
{
    return m_popup;
}

// Gives the view's place inside its top-level window, not on the screen: 20 across and 600 down in
// the window yields (20, 600) wherever the window stands. A hidden or empty view has no rectangle.
std::optional<QRectF> ToviraComposerView::globalRect() const
{
    if (!isVisible() || width() <= 0 || height() <= 0)
        return std::nullopt;
    return QRectF(QPointF(mapTo(window(), QPoint(0, 0))), QSizeF(size()));
}

// globalRect is in logical pixels; at a ratio of 2, a width of 300 covers 600 device pixels.
qreal ToviraComposerView::devicePixelRatio() const
{
    return window()->devicePixelRatioF();
}

// Reads one snapshot and fills both the chips and the popup from it. The popup lasts only while a
// trigger is active: it is made by the first refresh that finds one, gets new contents from the
// next ones, and goes when none is left.
void ToviraComposerView::refreshSuggestions()
{
    const ToviraComposerSuggestions &suggestions = m_state.suggestions();
    const ComposerPresentationSnapshot snapshot = suggestions.composerPresentationSnapshot();
    m_skills->setSkills(snapshot.selectedSkills);
    m_skills->setVisible(!snapshot.selectedSkills.isEmpty());

    const bool open = snapshot.activeSkillTrigger || snapshot.activeReplyMention;
    if (!open) {
        if (m_popup) {
            // Later: the popup may be inside its own key or press handler.
            m_popup->hide();
            m_popup->deleteLater();
            // Cleared at once, though the deletion comes later: a trigger arriving in between then
            // builds a new popup instead of filling the one about to go.
            m_popup.clear();
        }
        return;
    }
    QList<ComposerSuggestionItem> items;
    bool busy = false;
    QString emptyText;
    // With both triggers set, the skills win.
    const bool skills = snapshot.activeSkillTrigger.has_value();
    if (skills) {
        for (const InstalledSkill &skill : snapshot.skillSuggestions)
            items.append({skill.id, skill.name});
        busy = suggestions.skillsLoading();
    } else {
        for (const ReplyRuleItem &rule : snapshot.replyRuleSuggestions)
            items.append({rule.id, rule.name});
        busy = suggestions.replyRulesLoading();
        emptyText = m_l10n.tr(QStringLiteral("没有匹配的可选规则"));
    }
    if (!m_popup) {
        ComposerSuggestionPopup::Actions actions;
        // The item is a skill while "#" is being typed, else a rule.
        actions.choose = [this](const ComposerSuggestionItem &item) {
            // One popup can pass from skills to rules without being rebuilt, so the kind and the
            // lists are read at the time of the choice. The item is matched by id, and one no
            // longer listed selects nothing.
            ToviraComposerSuggestions &state = m_state.suggestions();
            if (state.composerPresentationSnapshot().activeSkillTrigger) {
                for (const InstalledSkill &skill : state.skillSuggestions()) {
                    if (skill.id == item.id)
                        return state.selectSkill(skill);
                }
            } else {
                for (const ReplyRuleItem &rule : state.replyRuleSuggestions()) {
                    if (rule.id == item.id)
                        return state.selectReplyRule(rule);
                }
            }
        };
        actions.dismiss = [this] { m_state.suggestions().dismissComposerSuggestions(); };
        m_popup = new ComposerSuggestionPopup(std::move(actions), this);
        // Index 0 puts it above the chips; the cast holds because the constructor installs a
        // QVBoxLayout.
        static_cast<QVBoxLayout *>(layout())->insertWidget(0, m_popup);
    }
    m_popup->setContent(busy, items, emptyText);
}

void ToviraComposerView::refreshAttachments()
{
    const QList<ComposerAttachmentDraft> attachments = m_state.attachments().selectedComposerAttachments();
    m_strip->setAttachments(attachments);
    m_strip->setVisible(!attachments.isEmpty());
    // The send button depends on the attachments as well, even when the text has not changed.
    refreshActions();
}

void ToviraComposerView::setWorking(bool working)
{
    if (m_working == working)
        return;
    m_working = working;
    refreshActions();
}

// The button holds the last state worked out by refreshActions, so Enter follows what the button
// was last given.
ComposerActionState ToviraComposerView::actionState() const
{
    return m_sendButton->actionState();
}

// Works out which action the button stands for and whether submitting is allowed. The attachments,
// the text, m_working and the sender all feed it, so a change in any of them must lead here.
void ToviraComposerView::refreshActions()
{
    const QList<ComposerAttachmentDraft> attachments = m_state.attachments().selectedComposerAttachments();
    // One draft still sending among three is enough, and an empty list gives false. It bears on
    // submitting, not on which action is shown.
    const bool anySending = std::any_of(attachments.begin(), attachments.end(), [](const ComposerAttachmentDraft &a) {
        return a.status == ComposerAttachmentStatus::sending;
    });
    const QString &text = m_state.text().text();
    const ComposerActionState state = resolveComposerActionState(!attachments.isEmpty(), m_working, text);
    m_sendButton->setActionState(
        state, canSubmitComposer(!attachments.isEmpty(), anySending, m_working, m_state.sender().sending(), text));
}

// Collects a full set of inputs, since setInputs replaces the previous set whole. A menu already
// open keeps its old lines until the next opening.
void ToviraComposerView::refreshModels()
{
    ToviraComposerModels *models = m_state.models();
    if (!models)
        return;
    const ComposerModelSelection &selection = models->selection();
    ModelSelectorInputs inputs;
    inputs.models = models->visibleModels();
    inputs.selected = selection.selectedModel;
    inputs.codex = models->status(AiKernel::codex);
    inputs.devin = models->status(AiKernel::devin);
    inputs.claude = models->status(AiKernel::claudeCode);
    inputs.antigravity = models->status(AiKernel::antigravity);
    inputs.effortOptions = models->activeReasoningEffortOptions();
    inputs.selectedEffort = selection.activeEffort();
    m_selector->setInputs(inputs);
}
