/*
 * Turns request data into the plain text an agent reads. Entries parsed from JSON come out trimmed
 * and with one of two role words, and the edited-branch wrapper relies on that form when it writes
 * them as a transcript; a separate function appends the attachment list. Nothing is kept between
 * calls.
 */
#include "services/execution_host/replies/turn_prompt.h"

#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

namespace turn_prompt {

QList<EditedContextEntry> editedContextFromParams(const Json *value)
{
    QList<EditedContextEntry> entries;
    if (!value || !value->is_array())
        return entries;
    for (const Json &entry : *value) {
        if (!entry.is_object())
            continue;
        // A missing content becomes an empty string and so is skipped just like a blank one.
        const QString content = json::presentTextForm(entry, "content").value_or(QString()).trimmed();
        if (content.isEmpty())
            continue;
        // A missing role counts as the user's; " Assistant " becomes "assistant" and "system"
        // becomes "user".
        const QString role =
            json::presentTextForm(entry, "role").value_or(QStringLiteral("user")).trimmed().toLower();
        entries.append({role == u"assistant" ? QStringLiteral("assistant") : QStringLiteral("user"), content});
    }
    return entries;
}

QString turnPromptWithEditedContext(const QString &text, const QString &editedFromMessageId,
                                    const QList<EditedContextEntry> &editedContext)
{
    const QString trimmed = text.trimmed();
    // A message id with no entries would have the agent rely on an empty transcript, so both are
    // needed for the wrapping.
    if (editedFromMessageId.trimmed().isEmpty() || editedContext.isEmpty())
        return trimmed;
    QStringList lines{
        QStringLiteral("You are answering an edited branch of a Tovira conversation."),
        QStringLiteral("The user replaced an earlier message. Use only the authoritative transcript below and "
                       "ignore any turns after the replaced message."),
        QStringLiteral("Authoritative transcript before the replaced message:"),
    };
    // The exact comparison suffices because roles were normalised on parsing; an assistant entry
    // "Done" becomes "Assistant: Done".
    for (const EditedContextEntry &entry : editedContext)
        lines.append((entry.role == u"assistant" ? QStringLiteral("Assistant") : QStringLiteral("User"))
                     + QStringLiteral(": ") + entry.content);
    lines.append(QStringLiteral("Current user message (replacement):"));
    lines.append(trimmed);
    lines.append(QStringLiteral("Answer the current replacement message directly. Do not mention this replay "
                                "instruction or the internal branch handling."));
    return lines.join(u'\n');
}

QString turnPromptWithAttachments(const QString &text, const QList<MaterializedCommandAttachment> &attachments,
                                  bool includePaths)
{
    const QString trimmed = text.trimmed();
    if (attachments.isEmpty())
        return trimmed;
    QStringList lines;
    // The empty string becomes a blank line between request and list; without a request the prompt
    // starts at the list.
    if (!trimmed.isEmpty())
        lines << trimmed << QString();
    lines.append(QStringLiteral("The user attached these verified files to this turn:"));
    // A file a.png at /w/a.png gives "- a.png: /w/a.png", or "- a.png" without paths.
    for (const MaterializedCommandAttachment &attachment : attachments)
        lines.append(QStringLiteral("- ") + attachment.fileName
                     + (includePaths ? QStringLiteral(": ") + attachment.path : QString()));
    lines.append(QStringLiteral("Inspect the relevant attachments before completing the request."));
    return lines.join(u'\n');
}

} // namespace turn_prompt
