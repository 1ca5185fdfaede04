#pragma once

#include <QtCore/QString>

// What the composer's round button does.
enum class ComposerActionState { send, working, idle };

// Send while there is text or an attachment; otherwise stop while the
// session works.
ComposerActionState resolveComposerActionState(bool hasAttachments, bool working, const QString &text);
// The button's send is enabled; uploads still running do not disable it
// (the send waits for them), attachments already sending do.
bool canSubmitComposer(bool hasAttachments, bool anAttachmentIsSending, bool working, bool sending,
                       const QString &text);
