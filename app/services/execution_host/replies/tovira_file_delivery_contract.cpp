/*
 * Builds the text sent to an agent: a fixed block of file-delivery rules, with the user's request
 * after it when there is one.
 */
#include "services/execution_host/replies/tovira_file_delivery_contract.h"

#include <QtCore/QStringList>

QString ToviraFileDeliveryContract::contract()
{
    // Joined on the first call and kept; C++ runs this initialisation once even if several threads
    // call together. Adjacent literals inside one QStringLiteral make a single line, so the commas
    // of this list, not the source lines, decide where a line break falls.
    static const QString text = QStringList{
        QStringLiteral("Tovira file delivery contract (follow silently):"),
        QStringLiteral("- If the user asks you to send, return, deliver, push, attach, export, or provide a generated "
                       "or existing file (including images, screenshots, and videos), you MUST publish the file to "
                       "the current Tovira conversation; do not only mention its local path. Images are shown "
                       "inline, so send the image file itself."),
        QStringLiteral("- If the native `kelvra_send_file` tool is available, call it with the file path and an "
                       "optional caption."),
        QStringLiteral("- If that native tool is unavailable, use the CLI-compatible outbox fallback. Keep the file "
                       "under the current project/workspace, create a unique directory under `.kelvra/outbox/`, and "
                       "write `manifest.json` there with `id`, `file_name`, `caption`, and `source_path`. "
                       "`source_path` must be a project-relative path to the existing file; the host will upload "
                       "it, so do not call an HTTP API."),
        QStringLiteral("- Use one outbox directory per file. For a folder, create a zip archive first."),
        QStringLiteral("- Do not claim that a file was delivered until the delivery tool or outbox action has "
                       "completed."),
    }.join(u'\n');
    return text;
}

QString ToviraFileDeliveryContract::compose(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Without this a blank request would end in a bare "User request:" heading. For " send the log
    // " the result is the contract, an empty line, the heading and "send the log".
    if (trimmed.isEmpty())
        return contract();
    return contract() + QStringLiteral("\n\nUser request:\n") + trimmed;
}
