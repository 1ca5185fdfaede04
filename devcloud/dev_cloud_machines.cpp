/*
 * Simulates the agent of an account's cloud machine, driven by phrases it finds in each turn's
 * prompt. mount hooks the object into the turn path: started commands arrive at take, which picks
 * up an injected fault and schedules runTurn or runRecovery through the event loop. A turn goes
 * straight to completeTurn, or first waits in m_waiting until decided brings the user's answer.
 * Each delayed or resumed run first checks that its command still runs, because a recovery or an
 * interrupt may have ended it. A handled command ends through finishCloudCommand, while a dropped
 * one stays running.
 */
#include "devcloud/dev_cloud_parts.h"

#include "core/sha256.h"

#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

namespace devcloud {

namespace {

// What the scripted agent reads from a turn's prompt; empty where the
// prompt does not say.
struct MachineInstructions {
    // A single word, since the pattern stops at white space. After parsing it holds no slash or
    // backslash, no leading dot and no trailing dot or comma.
    QString fileName;
    // Becomes the whole content of the file, followed by a newline.
    QString fileMarker;
    QString caption;
    QString replyMarker;
    // A step the agent asks the user to approve before it goes on.
    QString approvalStep;
};

// Gives group 1 of the first match, so a pattern passed here needs a capturing group. No match
// gives an empty string, which callers treat the same as an empty capture.
QString machinePromptCapture(const QString &text, const QRegularExpression &pattern)
{
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

// Matching is case-sensitive and takes the first occurrence of each phrase. Only the file name is
// cleaned of trailing punctuation: "marker: X1." gives the marker "X1." with its dot.
MachineInstructions machineInstructionsOf(const QString &prompt)
{
    static const QRegularExpression fileName(QStringLiteral(R"(\bfile named\s+(\S+))"));
    static const QRegularExpression fileMarker(QStringLiteral(R"(\bmarker:\s*(\S+))"));
    // The "re" delimiter is needed because the pattern itself contains a parenthesis followed by a
    // quote, which would end a plain raw string.
    static const QRegularExpression caption(QStringLiteral(R"re(\bcaption\s+"([^"]*)")re"));
    static const QRegularExpression replyMarker(QStringLiteral(R"(\breply with exactly\s+(\S+))"));
    // A reply of several words or lines: between "<<<" and ">>>".
    static const QRegularExpression replyText(QStringLiteral(R"(\breply with exactly\s+<<<(.+?)>>>)"),
                                              QRegularExpression::DotMatchesEverythingOption);
    // Needs at least one character between the quotes, so an empty step asks for no approval.
    static const QRegularExpression approvalStep(QStringLiteral(R"re(\bask approval to\s+"([^"]+)")re"));
    MachineInstructions instructions;
    instructions.fileName = machinePromptCapture(prompt, fileName);
    // The capture runs to the next space and takes sentence punctuation with it: "file named
    // report.txt, with" captures "report.txt," and leaves "report.txt". This runs before the
    // folder check, so ".." shrinks to nothing and writes no file.
    while (instructions.fileName.endsWith(QLatin1Char('.')) || instructions.fileName.endsWith(QLatin1Char(',')))
        instructions.fileName.chop(1);
    // The agent writes into its project folder only: a name that would
    // leave it is not written.
    if (instructions.fileName.contains(QLatin1Char('/')) || instructions.fileName.contains(QLatin1Char('\\'))
        || instructions.fileName.startsWith(QLatin1Char('.')))
        instructions.fileName.clear();
    instructions.fileMarker = machinePromptCapture(prompt, fileMarker);
    instructions.caption = machinePromptCapture(prompt, caption);
    // The bracketed form goes first because the one-word pattern matches it too: from "<<<two
    // words>>>" that one would take "<<<two".
    instructions.replyMarker = machinePromptCapture(prompt, replyText);
    if (instructions.replyMarker.isEmpty())
        instructions.replyMarker = machinePromptCapture(prompt, replyMarker);
    instructions.approvalStep = machinePromptCapture(prompt, approvalStep);
    return instructions;
}

// The text of an injected failure: the fault's body's "error", and its
// status.
QString machineFaultText(const FakeFault &fault)
{
    // A body of {"error": "boom"} with status 503 gives "boom (status 503)". A body that does not
    // parse, or whose error is blank, gives "injected failure (status 503)".
    const std::optional<Json> body = json::parse(fault.body);
    QString error = body ? json::textForm(*body, "error").trimmed() : QString();
    if (error.isEmpty())
        error = QStringLiteral("injected failure");
    return error + QStringLiteral(" (status ") + QString::number(fault.status) + QLatin1Char(')');
}

} // namespace

CloudMachines::CloudMachines(Core &core, Sessions &sessions, Uploads &uploads, Turns &turns)
    : m_core(core)
    , m_sessions(sessions)
    , m_uploads(uploads)
    , m_turns(turns)
    , m_timers(std::make_unique<QObject>())
{
}

// Destroying m_timers also drops the scheduled runs, so none of them fires on a destroyed object.
CloudMachines::~CloudMachines() = default;

// Both listeners capture this object, so it must live as long as m_turns can call them. Setting
// them replaces any listener set before.
void CloudMachines::mount()
{
    m_turns.setCloudWorkListener([this](const Turns::CloudWork &work) { take(work); });
    m_turns.setCloudApprovalListener(
        [this](const QString &commandId, const QString &decision) { decided(commandId, decision); });
}

Json CloudMachines::codexCatalog()
{
    Json model = Json::object();
    model["id"] = "devcloud-codex";
    model["display_name"] = "Development cloud Codex";
    model["description"] = "The cloud machine's Codex in the development cloud.";
    model["default_reasoning_effort"] = "medium";
    model["supported_reasoning_efforts"] = Json::array({"low", "medium", "high"});
    model["input_modalities"] = Json::array({"text"});
    model["is_default"] = true;
    model["hidden"] = false;
    Json catalog = Json::object();
    catalog["auth_state"] = "logged_in";
    catalog["runtime_version"] = "devcloud";
    catalog["catalog"] = Json::array({model});
    return catalog;
}

// Derived from the account key alone, so nothing has to be stored. workspaceId cuts the same
// digest, so an account's two ids differ only in their prefix.
QString CloudMachines::machineId(const QString &email)
{
    return QStringLiteral("cloud_vm_") + sha256Hex(accountKey(email).toUtf8()).left(16);
}

QString CloudMachines::workspaceId(const QString &email)
{
    return QStringLiteral("cloud_workspace_") + sha256Hex(accountKey(email).toUtf8()).left(16);
}

void CloudMachines::take(const Turns::CloudWork &work)
{
    const bool recovery = work.command == QLatin1String("cloud_recovery");
    const QByteArray path = recovery ? QByteArrayLiteral("/cloud-vm/recovery") : QByteArrayLiteral("/cloud-vm/reply");
    // Only the first server is asked for a fault, once per command. The result then travels with
    // the work, also through an approval wait.
    const std::optional<FakeFault> fault =
        m_core.servers.empty() ? std::nullopt : m_core.servers.front()->takeFault("VM", path);
    if (!recovery) {
        // The cloud assigns the session to the machine as the turn starts.
        Json assignment = Json::object();
        assignment["assigned_worker_kind"] = "cloud_vm";
        assignment["assigned_worker_id"] = json::fromString(machineId(work.email));
        assignment["assignment_status"] = "assigned";
        assignment["workspace_id"] = json::fromString(workspaceId(work.email));
        m_sessions.updateFields(work.email, work.sessionId, assignment);
    }
    // Comes after the assignment, so a dropped turn still shows its session on the machine.
    // Nothing is scheduled, and the command runs on until something else ends it, such as a
    // recovery.
    if (fault && fault->kind == FakeFault::Kind::drop)
        return;
    const std::chrono::milliseconds delay =
        fault && fault->kind == FakeFault::Kind::delay ? fault->delay : std::chrono::milliseconds(0);
    // Even a zero delay goes through the event loop, so take returns to its caller before the
    // command can end. The lambda copies the work because the reference may be gone by then, and
    // m_timers as context ties the run to this object's life.
    QTimer::singleShot(delay, m_timers.get(), [this, work, fault, recovery] {
        if (recovery)
            runRecovery(work, fault);
        else
            runTurn(work, fault);
    });
}

void CloudMachines::runTurn(const Turns::CloudWork &work, std::optional<FakeFault> fault)
{
    // Stopped in the meantime (an interrupt, a recovery): nothing more.
    if (!m_turns.isCloudCommandRunning(work.commandId))
        return;
    // Stores the error as a message in the chat before failing the command with the same text. Of
    // the other kinds, delay was already spent in take and malformed matters in completeTurn.
    if (fault && fault->kind == FakeFault::Kind::fail) {
        const QString text = QStringLiteral("the agent on the cloud machine stopped: ") + machineFaultText(*fault);
        Sessions::NewMessage error;
        error.sessionId = work.sessionId;
        error.sender = QStringLiteral("assistant");
        error.content = text;
        error.msgType = QStringLiteral("stream_error");
        error.clientMessageId = QStringLiteral("stream_error_") + work.commandId;
        error.turnId = work.commandId;
        m_sessions.appendMessage(work.email, error);
        m_turns.finishCloudCommand(work.email, work.commandId, QStringLiteral("failed"), text);
        return;
    }

    const MachineInstructions instructions = machineInstructionsOf(json::textForm(work.params, "text"));
    if (!instructions.approvalStep.isEmpty()) {
        // Stored before the request goes out, so a decision that arrives during the call already
        // finds its turn.
        m_waiting[work.commandId] = WaitingTurn{work, fault, instructions.approvalStep};
        m_turns.requestCloudApproval(work, instructions.approvalStep,
                                     QStringLiteral("The agent on the cloud machine asks to go on with this step."));
        return;
    }
    completeTurn(work, fault);
}

// A decision for a command that is not waiting here is ignored, and so is a second one, since the
// first removes the entry.
void CloudMachines::decided(const QString &commandId, const QString &decision)
{
    const auto waiting = m_waiting.find(commandId);
    if (waiting == m_waiting.end())
        return;
    // A copy, because erasing the entry would leave a reference dangling.
    const WaitingTurn turn = waiting->second;
    m_waiting.erase(waiting);
    if (!m_turns.isCloudCommandRunning(commandId))
        return;
    if (decision == QLatin1String("approved")) {
        completeTurn(turn.work, turn.fault);
        return;
    }
    // Any decision other than "approved" lands here: no file is written, yet the command ends as
    // "executed" with this reply.
    replyAndFinish(turn.work, QStringLiteral("The step was not approved: ") + turn.step);
}

void CloudMachines::completeTurn(const Turns::CloudWork &work, std::optional<FakeFault> fault)
{
    // Parses the prompt again, as the waiting entry keeps only the work, the fault and the step.
    const MachineInstructions instructions = machineInstructionsOf(json::textForm(work.params, "text"));
    if (!instructions.fileName.isEmpty()) {
        const bool malformed = fault && fault->kind == FakeFault::Kind::malformed;
        Uploads::AgentFile file;
        file.sessionId = work.sessionId;
        file.fileName = instructions.fileName;
        // The marker "alpha" gives the six bytes "alpha" and newline. A malformed fault or an
        // empty marker puts the fixed sentence in its place; without a file name that fault
        // changes nothing.
        file.bytes = (malformed || instructions.fileMarker.isEmpty() ? QStringLiteral("written on the cloud machine")
                                                                     : instructions.fileMarker)
                         .toUtf8()
                     + '\n';
        file.caption = instructions.caption;
        file.sender = QStringLiteral("pc");
        file.commandId = work.commandId;
        file.turnId = work.commandId;
        m_uploads.storeAgentFile(work.email, file);
    }

    // Sent after the file, so the file's message is stored ahead of the reply.
    replyAndFinish(work, instructions.replyMarker.isEmpty() ? QStringLiteral("The cloud machine ran this turn.")
                                                            : instructions.replyMarker);
}

void CloudMachines::replyAndFinish(const Turns::CloudWork &work, const QString &text)
{
    Sessions::NewMessage reply;
    reply.sessionId = work.sessionId;
    reply.sender = QStringLiteral("pc");
    reply.content = text;
    reply.clientMessageId = QStringLiteral("reply_") + work.commandId;
    reply.turnId = work.commandId;
    reply.metadata = Json{{"command_id", json::fromString(work.commandId)}};
    // The message is stored first because finishing the command needs its id as the turn's final
    // message.
    const Sessions::StoredMessage stored = m_sessions.appendMessage(work.email, reply);
    m_turns.finishCloudCommand(work.email, work.commandId, QStringLiteral("executed"), text, stored.messageId);
}

void CloudMachines::runRecovery(const Turns::CloudWork &work, std::optional<FakeFault> fault)
{
    if (!m_turns.isCloudCommandRunning(work.commandId))
        return;
    if (fault && fault->kind == FakeFault::Kind::fail) {
        m_turns.finishCloudCommand(work.email, work.commandId, QStringLiteral("failed"),
                                   QStringLiteral("cloud recovery failed: ") + machineFaultText(*fault));
        return;
    }
    // The actions of the cloud machine's runtime.
    const QString action = trimmedText(work.params, "action").toLower();
    if (action != QLatin1String("restart_runtime") && action != QLatin1String("stop_active")
        && action != QLatin1String("clear_cache")) {
        m_turns.finishCloudCommand(work.email, work.commandId, QStringLiteral("failed"),
                                   QStringLiteral("unsupported cloud recovery action"));
        return;
    }
    // Every action restarts the agent runtime, which ends what it ran.
    for (const QString &commandId : m_turns.runningCloudCommands(work.email))
        m_turns.finishCloudCommand(work.email, commandId, QStringLiteral("cancelled"),
                                   QStringLiteral("stopped by cloud recovery"));
    // The recovery itself ends last, after the turns it stopped. A cancelled turn whose timer or
    // approval is still pending then finds its command no longer running and does nothing.
    m_turns.finishCloudCommand(work.email, work.commandId, QStringLiteral("executed"), action);
}

} // namespace devcloud
