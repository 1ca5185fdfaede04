#pragma once

#include "core/json.h"
#include "services/execution_host/materialized_command_attachment.h"

#include <QtCore/QList>
#include <QtCore/QString>

// One message of the transcript before an edited message.
struct EditedContextEntry {
    // "user" or "assistant".
    QString role{};
    // Trimmed, never empty.
    QString content{};

    friend bool operator==(const EditedContextEntry &, const EditedContextEntry &) = default;
};

// The fixed English blocks the host wraps around a reply's text before an
// agent sees it; agents receive them word for word.
namespace turn_prompt {

// The entries of params "edited_context": a non-list gives none; non-object
// entries and entries with blank content are skipped; every role other than
// "assistant" (trimmed, any case) is "user".
QList<EditedContextEntry> editedContextFromParams(const Json *value);

// The trimmed text, wrapped in the edited-branch transcript when there is
// both an edited-from message id and a context.
QString turnPromptWithEditedContext(const QString &text, const QString &editedFromMessageId,
                                    const QList<EditedContextEntry> &editedContext);

// The trimmed text followed by the list of verified attachments; paths are
// left out where the agent cannot reach them (a remote environment).
QString turnPromptWithAttachments(const QString &text, const QList<MaterializedCommandAttachment> &attachments,
                                  bool includePaths = true);

} // namespace turn_prompt
