// The Claude adapter's stall recovery, which ends a turn whose agent fell
// silent once Claude Code's own transcript shows the turn ended, and the
// steering of a running turn with new user input.

#include "agent_kernel/acp/acp_prompt.h"
#include "agent_kernel/acp/devin_acp_client.h"
#include "agent_kernel/claude/claude_kernel_adapter.h"
#include "core/errors.h"
#include "core/worker_thread.h"
#include "models/safe_relative_path.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::microseconds kClaudeSteeringTimeout = 30s;
// Bounds the memory and time spent on a long transcript; the end of the latest turn is sought near
// the end of the file.
constexpr qint64 kTranscriptTailBytes = qint64(4) * 1024 * 1024;
constexpr qsizetype kTranscriptTailLines = 400;

QString transcriptProjectsRoot()
{
    const EnvironmentMap environment = currentEnvironment();
    QString home = environment.value(QStringLiteral("USERPROFILE"));
    // USERPROFILE is the Windows variable, HOME the Unix one; the current folder is the last
    // resort.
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
    // A file of 5 MiB is read from 1 MiB on. The read may begin inside a line, or even inside a
    // UTF-8 character, and dropping the first line below removes both kinds of fragment.
    if (cut && !file.seek(size - kTranscriptTailBytes))
        return {};
    const QString text = QString::fromUtf8(file.read(kTranscriptTailBytes));
    QStringList lines = text.split(QLatin1Char('\n'));
    if (cut && !lines.isEmpty())
        lines.removeFirst();
    if (lines.size() > kTranscriptTailLines)
        lines = lines.mid(lines.size() - kTranscriptTailLines);
    return lines;
}

// Joins the text entries without a separator and skips others, such as tool uses. Content that is
// not an array is taken as text itself.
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

std::optional<QString> endedTurnIn(const QStringList &lines, const DateTime &since)
{
    // Holds the final text while the last message that counts ends a turn; any later sign of work
    // clears it. A prompt, a tool use, its result and an "end_turn" answer leave that answer; a
    // further prompt resets to nothing.
    std::optional<QString> candidate;
    for (const QString &line : lines) {
        const std::optional<Json> parsed = json::parse(line);
        // Skips lines that are no JSON object, such as the empty one behind the last line break or
        // one still being written.
        if (!parsed || !parsed->is_object())
            continue;
        const std::optional<DateTime> stamp = DateTime::parse(json::textForm(*parsed, "timestamp"));
        // Entries from before the turn began are left out, or the end of an earlier turn would
        // pass for the end of this one. Those without a readable time are left out too.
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
            // An API error counts as an end whatever its stop reason. Other stops, such as
            // "tool_use", mean that the agent meant to go on.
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
    if (!safePathSegment(acpSessionId))
        return std::nullopt;
    const QString root = projectsRoot.isEmpty() ? transcriptProjectsRoot() : projectsRoot;
    const QDir folder(root);
    if (!folder.exists())
        return std::nullopt;
    const QString fileName = acpSessionId + QStringLiteral(".jsonl");
    for (const QFileInfo &entry :
         folder.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden, QDir::Unsorted)) {
        const QString path = entry.absoluteFilePath() + QLatin1Char('/') + fileName;
        // The first project folder holding the session's file decides: if that file shows no ended
        // turn, no other folder is searched.
        if (QFileInfo(path).isFile())
            return endedTurnIn(transcriptTail(path), since);
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<std::optional<QString>> claude_kernel::readEndedTurnFromTranscript(QString acpSessionId, DateTime since,
                                                                               QString projectsRoot)
{
    // Captures copies, so the worker thread shares no variable with the event loop while it reads
    // the file.
    const std::function<std::optional<QString>()> reading = [acpSessionId, since, projectsRoot] {
        return readEndedTurn(acpSessionId, since, projectsRoot);
    };
    co_return co_await runOnWorkerThread(reading);
}

// ---- The watchdog ----------------------------------------------------------------------

void ClaudeKernelAdapter::armStallWatchdog(const StatePointer &state, const QString &sessionId)
{
    // Arming again replaces the earlier timer, so a session has at most one.
    state->stallTimer.cancel();
    const LifetimeToken alive = m_lifetime.token();
    // The state owns the timer and the timer its callback, so a strong pointer here would be a
    // cycle that keeps the state alive.
    const std::weak_ptr<ClaudeSessionState> weak = state;
    state->stallTimer = m_clock.periodic(m_stallCheckInterval, [this, alive, weak, sessionId] {
        const StatePointer watched = weak.lock();
        // Comes before any use of this, which may no longer be valid once alive is false.
        if (!alive || !watched)
            return;
        if (!watched->hasActiveTurn()) {
            watched->stallTimer.cancel();
            return;
        }
        // One check at a time: a slow transcript read must not be joined by a second at the next
        // tick.
        if (watched->stallCheckRunning || m_clock.monotonic() - watched->lastActivityAt < m_stallLimit)
            return;
        startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent),
                      QStringLiteral("turn_stall_check_failed"), checkStalledTurn(watched, sessionId));
    });
}

QCoro::Task<void> ClaudeKernelAdapter::checkStalledTurn(StatePointer state, QString sessionId)
{
    const LifetimeToken alive = m_lifetime.token();
    state->stallCheckRunning = true;
    // A copy that stays valid if the adapter is destroyed while the reader is suspended.
    const std::function<QCoro::Task<std::optional<QString>>(QString, DateTime)> reader = m_transcriptReader;
    std::optional<QString> text;
    std::exception_ptr failure;
    try {
        QCoro::Task<std::optional<QString>> reading = reader(state->acpSessionId, state->turnStartedAtUtc);
        text = co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before every way out, failures included; left set, it would keep the timer from ever
    // checking this turn again.
    state->stallCheckRunning = false;
    if (!alive || m_disposed)
        co_return;
    if (failure) {
        record(QStringLiteral("turn_stall_check_failed"), Json{{"error", json::fromString(errorMessage(failure))}});
        co_return;
    }
    // The turn may have ended by itself during the read, and must not be finished a second time.
    if (!state->hasActiveTurn())
        co_return;
    // Whole minutes, rounded down: 20 min 59 s gives 20.
    const qint64 idleMinutes =
        std::chrono::duration_cast<std::chrono::minutes>(m_clock.monotonic() - state->lastActivityAt).count();
    // No proof of an end leaves the turn running; a later tick checks again.
    if (!text) {
        record(QStringLiteral("turn_stall_suspected"), Json{{"idle_minutes", idleMinutes}}, sessionId);
        co_return;
    }
    record(QStringLiteral("turn_stall_recovered"),
           Json{{"idle_minutes", idleMinutes}, {"final_chars", qint64(text->size())}}, sessionId);
    // Set before finishTurn, so that the state is already marked when the turn's end is handled.
    state->endedEarly = true;
    const QString acpSessionId = state->acpSessionId;
    // Tested before the general API error, since a text such as "API Error: prompt is too long"
    // fits both and only this result carries the contextOverflow kind.
    if (isContextFullText(*text)) {
        finishTurn(*state, contextFullResult());
    } else if (claude_kernel::startsWithApiError(*text)) {
        finishTurn(*state, {QStringLiteral("failed"), *text, KernelFailureKind::none});
    } else {
        // The recovered text goes out before the turn is finished, while activeTurnId still names
        // the turn. An empty text completes the turn without a delta.
        if (!text->isEmpty())
            emitEvent(KernelEventKind::agentDelta, sessionId, state->activeTurnId.value_or(QString()),
                      {.threadId = acpSessionId, .text = *text});
        finishTurn(*state, {QStringLiteral("completed"), QString(), KernelFailureKind::none});
    }
    // The turn is over for the chat, but the agent may still hold the prompt open, so it is told
    // to cancel it.
    sendCancel(acpSessionId);
}

// ---- Steering --------------------------------------------------------------------------

QCoro::Task<bool> ClaudeKernelAdapter::steerSession(QString sessionId, QString text, QStringList imagePaths,
                                                    QStringList filePaths)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString id = sessionId.trimmed();
    const StatePointer state = m_sessions.value(id);
    // False here means that nothing was sent. A request that fails later raises instead.
    if (!m_steeringSupported || !clientIsLive() || !state || state->acpSessionId.isEmpty() || !state->hasActiveTurn())
        co_return false;
    const Json meta{{"steering", {{"idleBehavior", "promptRequired"}}}};
    const Json params{{"sessionId", json::fromString(state->acpSessionId)},
                      {"prompt", acpPromptBlocks(text, imagePaths, filePaths)},
                      {"_meta", meta}};
    QCoro::Task<JsonValue> steering = request(QStringLiteral("_session/steering"), params, kClaudeSteeringTimeout);
    const JsonValue answer = co_await std::move(steering);
    requireAlive(this, alive);
    const QString outcome = answer.json().is_object() ? json::textForm(answer.json(), "outcome") : QString();
    record(QStringLiteral("turn_steered"), Json{{"outcome", json::fromString(outcome)}}, id);
    // Only "injected" means that the running turn took the input; an answer that is no object
    // gives an empty outcome and so false.
    if (outcome != QLatin1String("injected"))
        co_return false;
    // Accepted input counts as activity, so the stall limit is measured anew from here.
    state->lastActivityAt = m_clock.monotonic();
    co_return true;
}
