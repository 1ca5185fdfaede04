// Reading the end of a turn from Claude Code's own transcript, a JSON-lines
// file per agent session under the projects root, off the event loop.

#include "agent_kernel/claude/claude_transcript.h"

#include "agent_kernel/claude/claude_failures.h"
#include "core/environment.h"
#include "core/json.h"
#include "core/worker_thread.h"
#include "models/safe_relative_path.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

#include <functional>

namespace {

constexpr qint64 kTranscriptTailBytes = qint64(4) * 1024 * 1024;
constexpr qsizetype kTranscriptTailLines = 400;

QString transcriptProjectsRoot()
{
    const EnvironmentMap environment = currentEnvironment();
    QString home = environment.value(QStringLiteral("USERPROFILE"));
    if (home.isEmpty())
        home = environment.value(QStringLiteral("HOME"));
    if (home.isEmpty())
        home = QDir::currentPath();
    return home + QStringLiteral("/.claude/projects");
}

// The file's last lines: at most the last 4 MiB, the first line dropped when
// the read began inside the file, at most the last 400 lines.
QStringList transcriptTail(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const qint64 size = file.size();
    const bool cut = size > kTranscriptTailBytes;
    // A 5 MiB file is read from its 1 MiB mark to the end.
    if (cut && !file.seek(size - kTranscriptTailBytes))
        return {};
    const QString text = QString::fromUtf8(file.read(kTranscriptTailBytes));
    QStringList lines = text.split(QLatin1Char('\n'));
    // The seek may land inside a line or even inside a multi-byte character; the damage stays
    // within this first piece.
    if (cut && !lines.isEmpty())
        lines.removeFirst();
    // The newline ending the file leaves an empty last piece that counts too, so such a file
    // yields 399 entries at most.
    if (lines.size() > kTranscriptTailLines)
        lines = lines.mid(lines.size() - kTranscriptTailLines);
    return lines;
}

// Content is either a plain value or an array of blocks. Text blocks are joined without a
// separator and other blocks skipped: text "A", a tool call, then text "B" give "AB".
QString transcriptAssistantText(const Json &content)
{
    if (!content.is_array())
        return json::asTextForm(content).value_or(QString());
    QString text;
    for (const Json &entry : content) {
        if (entry.is_object() && json::textForm(entry, "type") == QLatin1String("text"))
            text += json::textForm(entry, "text");
    }
    return text;
}

// Tells a tool's answer from a typed prompt, as both come as "user" entries. One tool_result block
// is enough, even beside text.
bool holdsToolResult(const Json &content)
{
    if (!content.is_array())
        return false;
    for (const Json &entry : content) {
        if (entry.is_object() && json::textForm(entry, "type") == QLatin1String("tool_result"))
            return true;
    }
    return false;
}

// Walks the lines in file order with one candidate, which later entries replace or clear. An
// assistant "Done" with end_turn sets it, a tool result leaves it, and a new prompt or an
// assistant message that stopped for another reason clears it. An empty final text is still a
// result, distinct from none.
std::optional<QString> endedTurnIn(const QStringList &lines, const DateTime &since)
{
    std::optional<QString> candidate;
    for (const QString &line : lines) {
        const std::optional<Json> parsed = json::parse(line);
        // Also passes over the empty piece after the last newline and a line that is only partly
        // written.
        if (!parsed || !parsed->is_object())
            continue;
        const std::optional<DateTime> stamp = DateTime::parse(json::textForm(*parsed, "timestamp"));
        // Without this an end_turn of an earlier turn would end the running one. A stamp equal to
        // `since` still counts; an entry without a readable stamp does not.
        if (!stamp || stamp->microsecondsSinceEpoch() < since.microsecondsSinceEpoch())
            continue;
        const Json *message = json::member(*parsed, "message");
        if (!message || !message->is_object())
            continue;
        const QString type = json::textForm(*parsed, "type");
        const Json *content = json::member(*message, "content");
        if (type == QLatin1String("user")) {
            // A tool's result does not end the turn; a new prompt begins one.
            if (!content || !holdsToolResult(*content))
                candidate.reset();
        } else if (type == QLatin1String("assistant")) {
            const QString text = content ? transcriptAssistantText(*content) : QString();
            // An API error ends the turn whatever its stop reason, so the error text becomes the
            // final text.
            if (json::textForm(*message, "stop_reason") == QLatin1String("end_turn") || claude_kernel::startsWithApiError(text))
                candidate = text;
            else
                candidate.reset();
        }
    }
    return candidate;
}

std::optional<QString> readEndedTurn(const QString &acpSessionId, const DateTime &since, const QString &projectsRoot)
{
    // The id names a file: only one safe segment may, so that no id reaches
    // outside the projects root.
    if (!isSafePathSegment(acpSessionId))
        return std::nullopt;
    const QString root = projectsRoot.isEmpty() ? transcriptProjectsRoot() : projectsRoot;
    const QDir folder(root);
    if (!folder.exists())
        return std::nullopt;
    const QString fileName = acpSessionId + QStringLiteral(".jsonl");
    // The id does not tell which project folder holds the session, so each direct subfolder is
    // tried. The first one with the file decides, even if no ended turn is found in it.
    for (const QFileInfo &entry :
         folder.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden, QDir::Unsorted)) {
        const QString path = entry.absoluteFilePath() + QLatin1Char('/') + fileName;
        if (QFileInfo(path).isFile())
            return endedTurnIn(transcriptTail(path), since);
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<std::optional<QString>> claude_kernel::readEndedTurnFromTranscript(QString acpSessionId, DateTime since,
                                                                               QString projectsRoot)
{
    // The captures are copies, so the worker thread uses nothing that belongs to the caller.
    const std::function<std::optional<QString>()> reading = [acpSessionId, since, projectsRoot] {
        return readEndedTurn(acpSessionId, since, projectsRoot);
    };
    co_return co_await runOnWorkerThread(reading);
}
