/*
 * Picks the round button's state from text, attachments and work in progress, and allows a submit
 * when nothing is already sending and that state is send; blank text counts as none.
 */
#include "providers/composer/composer_action_state.h"

ComposerActionState resolveComposerActionState(bool hasAttachments, bool working, const QString &text)
{
    if (!text.trimmed().isEmpty() || hasAttachments)
        return ComposerActionState::send;
    return working ? ComposerActionState::working : ComposerActionState::idle;
}

bool canSubmitComposer(bool hasAttachments, bool anAttachmentIsSending, bool working, bool sending,
                       const QString &text)
{
    if (sending || anAttachmentIsSending)
        return false;
    return resolveComposerActionState(hasAttachments, working, text) == ComposerActionState::send;
}
