/*
 * Turns names, paths and failures into the strings the file panel works with: safe file names,
 * download keys and readable error texts. The two key builders use different prefixes, so a
 * workspace path and a chat file id that read alike remain separate entries in one table.
 */
#include "providers/file_panel/file_panel_names.h"

#include "core/errors.h"
#include "core/failure_kind_text.h"
#include "l10n/outside_failure_texts.h"
#include "services/workspace/safe_path_segment.h"
#include "services/workspace/workspace_file_rules.h"

QString safeFileName(const QString &name)
{
    QString text = name.trimmed();
    text.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Without a slash lastIndexOf gives -1, so mid(0) keeps the whole name; "a\b/c.txt" gives
    // "c.txt".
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
    return outsideFailureText(withoutFailureKind(textForm));
}

QString filePanelErrorText(const std::exception_ptr &failure)
{
    return filePanelErrorText(errorTextForm(failure));
}
