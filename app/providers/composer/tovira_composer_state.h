#pragma once

#include "providers/composer/composer_attachments.h"
#include "providers/composer/composer_drafts.h"
#include "providers/composer/composer_paste.h"
#include "providers/composer/composer_paste_files.h"
#include "providers/composer/composer_suggestions.h"
#include "providers/composer/composer_text_model.h"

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
        std::function<ChatDraftStore &(const QString &sessionId)> draftStore;
        Broadcast<ChatDraftStateChange> *draftChanges = nullptr;
        QString accountEmail;
        // Empty: the system's temporary folder.
        QString tempRoot = {};
        ComposerHooks hooks = {};
    };

    explicit ToviraComposerState(Services services, QObject *parent = nullptr);
    ~ToviraComposerState() override;

    ComposerTextModel &text() { return m_text; }
    ToviraComposerSuggestions &suggestions() { return *m_suggestions; }
    ToviraComposerAttachments &attachments() { return *m_attachments; }
    ToviraComposerPaste &paste() { return *m_paste; }
    ToviraComposerDrafts &drafts() { return *m_drafts; }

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
};
