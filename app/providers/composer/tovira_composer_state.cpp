/*
 * Builds the composer's parts around one shared text model and joins them through the references
 * and callbacks each is given. Construction order follows need: the sender and the voice call come
 * last because they take references to parts made before them. Each edit goes to the drafts and
 * then to the suggestions, while focus changes reach the suggestions alone. dispose() shuts the
 * parts down in its own order, with the sender first and the attachments last.
 */
#include "providers/composer/tovira_composer_state.h"

// Overwrites whatever focusComposer the caller set. The lambda keeps the model's address, so the
// returned hooks must not be called once that model is gone.
ComposerHooks ToviraComposerState::withFocus(ComposerHooks hooks, ComposerTextModel &text)
{
    hooks.focusComposer = [model = &text] { model->requestFocus(); };
    return hooks;
}

ToviraComposerState::ToviraComposerState(Services services, QObject *parent)
    : QObject(parent)
    , m_pasteFiles(services.tempRoot)
{
    const ComposerHooks hooks = withFocus(services.hooks, m_text);
    m_suggestions = std::make_unique<ToviraComposerSuggestions>(ToviraComposerSuggestions::Services{
        m_text, services.clock, services.suggestionSources, hooks.selectedSessionId});
    m_attachments = std::make_unique<ToviraComposerAttachments>(ToviraComposerAttachments::Services{
        services.uploader, services.clock, services.imageCodec, m_pasteFiles, services.picker, hooks});
    m_paste = std::make_unique<ToviraComposerPaste>(
        ToviraComposerPaste::Services{m_text, services.clock, services.clipboard, *m_attachments, nullptr, hooks});
    m_drafts = std::make_unique<ToviraComposerDrafts>(
        ToviraComposerDrafts::Services{m_text, services.clock, services.draftStore, services.draftChanges, hooks},
        services.accountEmail);
    // Fallbacks for a composer without model services: the caller's own selection function, and a
    // restore that does nothing.
    std::function<ComposerModelSelection()> selection = services.selection;
    std::function<void(const PushMessage &)> restoreSelection = [](const PushMessage &) {};
    if (services.modelServices) {
        ComposerModelServices *modelServices = services.modelServices;
        // The callback dereferences m_models, which is set only when make_unique returns, so it
        // must not run during that constructor.
        m_models = std::make_unique<ToviraComposerModels>(ToviraComposerModels::Services{
            *modelServices, hooks, [this, modelServices, hooks] {
                // Skills are offered only on the own kernel with a platform
                // model, to a signed-in user.
                const bool offered = m_models->selection().carriesSkills() && modelServices->isLoggedIn();
                startComposerDetached(m_lifetime.token(), hooks, QStringLiteral("skills_load_failed"),
                                      m_suggestions->loadInstalledSkills(offered));
            }});
        // The raw pointer stays valid for the sender and the voice call because m_models is
        // declared before them and is therefore destroyed after them.
        selection = [models = m_models.get()] { return models->selection(); };
        restoreSelection = [models = m_models.get()](const PushMessage &message) {
            models->applyMessageExecutionSelection(message);
        };
    }
    m_send = std::make_unique<ToviraComposerSend>(ToviraComposerSend::Services{
        m_text, *m_attachments, *m_suggestions, *m_drafts, services.chatFor, selection, restoreSelection,
        services.followLatest, services.interruptSession, hooks});
    m_voiceCall = std::make_unique<ToviraComposerVoiceCall>(
        ToviraComposerVoiceCall::Services{*m_suggestions, hooks, selection, services.followLatest, services.voice});
    // The draft first: a completion that the suggestions make re-enters
    // with the completed text, which is then the one saved last.
    connect(&m_text, &ComposerTextModel::changed, this, [this] {
        m_drafts->scheduleComposerDraftSave(m_text.text());
        m_suggestions->handleComposerChanged();
    });
    connect(&m_text, &ComposerTextModel::focusChanged, m_suggestions.get(),
            &ToviraComposerSuggestions::handleComposerFocusChanged);
}

ToviraComposerState::~ToviraComposerState() = default;

void ToviraComposerState::dispose()
{
    m_send->dispose();
    m_voiceCall->dispose();
    if (m_models)
        m_models->dispose();
    m_drafts->dispose();
    m_paste->dispose();
    m_suggestions->dispose();
    m_attachments->dispose();
}
