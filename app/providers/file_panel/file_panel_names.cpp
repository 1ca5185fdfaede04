#include "providers/file_panel/file_panel_names.h"

#include "core/errors.h"
#include "services/workspace/safe_path_segment.h"
#include "services/workspace/workspace_file_rules.h"

QString safeFileName(const QString &name)
{
    QString text = name.trimmed();
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString last = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1).trimmed();
    if (last.isEmpty() || last == QLatin1String(".") || last == QLatin1String(".."))
        return QStringLiteral("kelvra-file");
    const QString safe = safePathSegment(last);
    return safe.isEmpty() ? QStringLiteral("kelvra-file") : safe;
}

bool isValidWorkspaceEntryName(const QString &text)
{
    try {
        workspaceEntryName(text);
        return true;
    } catch (const FormatError &) {
        return false;
    }
}

QString filePanelWorkspaceDownloadKey(const QString &sessionId, const QString &entryPath)
{
    return QStringLiteral("workspace:") + sessionId + QLatin1Char(':') + entryPath;
}

QString filePanelFileDownloadKey(const PushMessage &message)
{
    return QStringLiteral("file:") + message.sessionId + QLatin1Char(':') + message.fileId.trimmed();
}

QString filePanelErrorText(const QString &textForm)
{
    // Only a leading prefix goes: removed anywhere, "Exception: " would cut
    // "FormatException: x" down to "Formatx".
    // A failure that came back through the cloud carries the kind's name
    // once more, in front of the one it had here.
    QString text = textForm;
    for (bool removed = true; removed;) {
        removed = false;
        for (const QLatin1String prefix :
             {QLatin1String("Exception: "), QLatin1String("Bad state: "), QLatin1String("FormatException: ")}) {
            if (text.startsWith(prefix)) {
                text.remove(0, prefix.size());
                removed = true;
            }
        }
    }
    return text;
}

QString filePanelErrorText(const std::exception_ptr &failure)
{
    return filePanelErrorText(errorTextForm(failure));
}
