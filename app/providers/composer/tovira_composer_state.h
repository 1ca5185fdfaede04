#pragma once

#include "providers/composer/composer_attachments.h"
#include "providers/composer/composer_drafts.h"
#include "providers/composer/composer_models.h"
#include "providers/composer/composer_paste.h"
#include "providers/composer/composer_paste_files.h"
#include "providers/composer/composer_send.h"
#include "providers/composer/composer_suggestions.h"
#include "providers/composer/composer_text_model.h"
#include "providers/composer/composer_voice_call.h"

#include <QtCore/QObject>

// The composer's state, without widgets: its text, the token suggestions,
// the attachments of every session, paste and drop, and the drafts. The main
// screen makes one per signed-in account and hands the views its parts.
class ToviraComposerState : public QObject {
    Q_OBJECT

public:
    struct Services {
        Clock &clock;
        ComposerSuggestionSources &suggestionSources;
        ComposerAttachmentUploader &uploader;
        const ComposerImageCodec &imageCodec;
        ComposerClipboardReader &clipboard;
        ComposerFilePicker *picker = nullptr;
        std::function<ChatDraftStore &(const QString &sessionId)> draftStore = {};
        Broadcast<ChatDraftStateChange> *draftChanges = nullptr;
        QString accountEmail = {};
        // Empty: the system's temporary folder.
        QString tempRoot = {};
        ComposerHooks hooks = {};
        // The send's neighbours (see ToviraComposerSend::Services).
        std::function<std::shared_ptr<ComposerChat>(const QString &sessionId)> chatFor =
            [](const QString &) { return std::shared_ptr<ComposerChat>(); };
        // The model choice's neighbours; without them the composer has no
        // model choice and sends with the default selection.
        ComposerModelServices *modelServices = nullptr;
        // The selection without model services.
        std::function<ComposerModelSelection()> selection = [] { return ComposerModelSelection{}; };
        std::function<void(const QString &sessionId)> followLatest = [](const QString &) {};
        std::function<QCoro::Task<void>(QString sessionId)> interruptSession = nullptr;
        // The voice entry's neighbours; without a page it starts no call.
        ComposerVoiceCallServices voice = {};
    };

    explicit ToviraComposerState(Services services, QObject *parent = nullptr);
    ~ToviraComposerState() override;

    ComposerTextModel &text() { return m_text; }
    ToviraComposerSuggestions &suggestions() { return *m_suggestions; }
    ToviraComposerAttachments &attachments() { return *m_attachments; }
    ToviraComposerPaste &paste() { return *m_paste; }
    ToviraComposerDrafts &drafts() { return *m_drafts; }
    ToviraComposerSend &sender() { return *m_send; }
    ToviraComposerVoiceCall &voiceCall() { return *m_voiceCall; }
    // None without model services.
    ToviraComposerModels *models() { return m_models.get(); }

    // Flushes the draft and drops every attachment; nothing changes after.
    void dispose();

private:
    static ComposerHooks withFocus(ComposerHooks hooks, ComposerTextModel &text);

    ComposerTextModel m_text;
    ComposerPasteFiles m_pasteFiles;
    std::unique_ptr<ToviraComposerSuggestions> m_suggestions;
    std::unique_ptr<ToviraComposerAttachments> m_attachments;
    std::unique_ptr<ToviraComposerPaste> m_paste;
    std::unique_ptr<ToviraComposerDrafts> m_drafts;
    std::unique_ptr<ToviraComposerModels> m_models;
    std::unique_ptr<ToviraComposerSend> m_send;
    std::unique_ptr<ToviraComposerVoiceCall> m_voiceCall;
    // Last: it goes first, before the parts that detached work touches.
    Lifetime m_lifetime;
};
