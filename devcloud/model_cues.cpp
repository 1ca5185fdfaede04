/*
 * Plays a language model that follows instructions found in the user's message. readModelExchange
 * reduces a request body to the last user text, the tools on offer and the tool outputs since that
 * text; readModelCues finds the instructions with regular expressions; Plan sets the outputs
 * against the steps; cueReply answers with the next tool call or the closing text. Nothing is kept
 * between requests: each one carries the conversation, and the position in the plan is worked out
 * again from the number of outputs. The order of the steps must therefore be the same for every
 * request of a turn.
 */
#include "devcloud/model_cues.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtCore/QUuid>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace model_cues {

namespace {

// The dot also matches line breaks, so a text between <<< and >>> may span several lines.
constexpr QRegularExpression::PatternOptions kCueOptions =
    QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption;

// Gives an empty string both for no match and for an empty group; callers treat the two alike as
// "no cue".
QString capture(const QString &text, const QRegularExpression &pattern, int group = 1)
{
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? match.captured(group) : QString();
}

// A name or path as typed: quoted, or up to the next space with a closing
// full stop or comma left out.
QString word(QString text)
{
    text = text.trimmed();
    // Quoted text returns before the punctuation is stripped, so "draft." in quotes keeps its full
    // stop, while a bare notes.txt., loses both marks and becomes notes.txt.
    if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
        return text.mid(1, text.size() - 2).trimmed();
    while (text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char(',')) || text.endsWith(QLatin1Char(';'))
           || text.endsWith(QLatin1Char(':')))
        text.chop(1);
    return text;
}

// The agent writes a plain name into its working folder only.
QString plainFileName(const QString &name)
{
    // A name with a slash or backslash, or one that starts with a dot (such as ".." or ".env"),
    // becomes empty, which drops the cue altogether instead of changing the name.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.startsWith(QLatin1Char('.')))
        return {};
    return name;
}

QString shellQuoted(const QString &text)
{
    QString quoted = text;
    // Inside single quotes a shell has no escape, so each quote closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// The text of a message's or an output's content: a string, or the texts of
// its parts.
QString contentText(const Json *content)
{
    if (!content)
        return {};
    if (content->is_string())
        return json::asString(*content).value_or(QString());
    QStringList parts;
    if (content->is_array()) {
        for (const Json &part : *content) {
            if (part.is_object()) {
                // Parts without a "text" string, such as images, add nothing, not even an empty
                // line.
                if (const std::optional<QString> text = json::string(part, "text"))
                    parts << *text;
            } else if (part.is_string()) {
                parts << json::asString(part).value_or(QString());
            }
        }
    }
    return parts.join(QLatin1Char('\n'));
}

// Context the agent program adds as a user message of its own
// ("<environment_context>…</environment_context>").
bool isAddedContext(const QString &text)
{
    const QString trimmed = text.trimmed();
    return trimmed.startsWith(QLatin1Char('<')) && trimmed.endsWith(QLatin1Char('>'));
}

// Fills a map from tool name to parameter schema. It accepts a definition wrapped in "function", a
// flat one with its own name, a group with nested "tools" (read by recursion), and names found
// only in a description's headings. Tools of the first three kinds without "parameters" get an
// empty object.
void collectTools(const Json &tools, QHash<QString, Json> &into)
{
    if (!tools.is_array())
        return;
    for (const Json &tool : tools) {
        if (!tool.is_object())
            continue;
        if (const Json *function = json::member(tool, "function"); function && function->is_object()) {
            const QString name = json::text(*function, "name");
            if (!name.isEmpty())
                into.insert(name, function->value("parameters", Json::object()));
            // A wrapped definition is complete in itself, so the flat form, nested tools and
            // headings are not looked for.
            continue;
        }
        const QString name = json::text(tool, "name");
        if (!name.isEmpty())
            into.insert(name, tool.value("parameters", Json::object()));
        if (const Json *nested = json::member(tool, "tools"))
            collectTools(*nested, into);
        // Codex's code mode offers its tools inside one script tool, each
        // under a heading of that tool's description; the model may still
        // call them by name.
        static const QRegularExpression heading(QStringLiteral("^### `([A-Za-z0-9_]+)`"),
                                                QRegularExpression::MultilineOption);
        QRegularExpressionMatchIterator headings = heading.globalMatch(json::text(tool, "description"));
        while (headings.hasNext()) {
            const QString nestedName = headings.next().captured(1);
            // A heading gives a name but no schema, so it must not replace an entry that has one.
            // Its empty object makes takesArgument answer false for that tool.
            if (!into.contains(nestedName))
                into.insert(nestedName, Json::object());
        }
    }
}

// Answers true only when the tool is offered and its schema lists the argument; an unknown tool or
// one without "properties" gives false.
bool takesArgument(const ModelExchange &exchange, const QString &tool, const char *argument)
{
    const auto found = exchange.tools.constFind(tool);
    if (found == exchange.tools.cend())
        return false;
    const Json *properties = json::member(*found, "properties");
    return properties && properties->is_object() && properties->contains(argument);
}

// The first line of a tool's output, for the closing text.
QString outputGist(const QString &output)
{
    QString text = output.trimmed();
    // Codex puts the command's own output after its run's details.
    const qsizetype marker = text.indexOf(QLatin1String("Output:\n"));
    // The marker is 8 characters long, line break included: "Exit code: 0\nOutput:\nhello\n"
    // becomes "hello". Everything after the marker is kept, however many lines it has.
    if (marker >= 0)
        text = text.mid(marker + 8).trimmed();
    return text;
}

// A call the model wants made; cueReply turns the arguments into JSON text for the reply.
struct ToolCall {
    QString name;
    Json arguments;
};

// Walks the cues' plan against the outputs so far: each step either asks
// for its next tool call, or takes the output of that call and says what
// came of it.
class Plan {
public:
    Plan(const ModelCues &cues, const ModelExchange &exchange)
        : m_cues(cues)
        , m_exchange(exchange)
    {
    }

    // The next call, or none once every step has its output.
    std::optional<ToolCall> next()
    {
        using Step = std::optional<ToolCall> (Plan::*)();
        // A step returns a call when it needs one. It returns nothing when its cue is absent, its
        // output has arrived or no tool can do it, and then the next step gets its turn. With cues
        // to write a.txt and run ls, no outputs lead to the write call; one output is taken by
        // write, and run asks for its call; two outputs satisfy both and the plan ends. Outputs
        // are matched by position alone, so reordering this list would hand them to the wrong
        // steps.
        for (const Step step : {&Plan::approval, &Plan::write, &Plan::run, &Plan::send, &Plan::propose}) {
            if (m_stopped)
                break;
            if (std::optional<ToolCall> call = (this->*step)())
                return call;
        }
        return std::nullopt;
    }

    // Complete only once next() has returned nothing; before that it covers just the steps already
    // passed.
    QStringList notes() const { return m_notes; }

private:
    bool offers(const QString &tool) const { return m_exchange.tools.contains(tool); }

    // The output of the plan's next call, when the agent has sent it.
    std::optional<QString> takeOutput()
    {
        // Each output is handed out once. A step may take one only for a call it would itself have
        // made, or it would use up the output of a later step.
        if (m_used >= m_exchange.toolOutputs.size())
            return std::nullopt;
        return m_exchange.toolOutputs.at(m_used++);
    }

    // A command through the agent's shell tool.
    std::optional<ToolCall> shell(const QString &command, const QString &description) const
    {
        // The two shell tools name their argument differently ("cmd" and "command"). With neither
        // on offer the result is empty, and the calling step leaves a note instead.
        if (offers(QStringLiteral("exec_command")))
            return ToolCall{QStringLiteral("exec_command"), Json{{"cmd", command.toStdString()}}};
        if (offers(QStringLiteral("bash")))
            return ToolCall{QStringLiteral("bash"),
                            Json{{"command", command.toStdString()}, {"description", description.toStdString()}}};
        return std::nullopt;
    }

    std::optional<ToolCall> approval()
    {
        const QString step = m_cues.approvalStep;
        if (step.isEmpty())
            return std::nullopt;
        if (!offers(QStringLiteral("request_user_input"))) {
            m_notes << QStringLiteral("This agent gives me no way to ask for your approval, so I did not go on: %1")
                           .arg(step);
            // Ends the whole plan, not just this step: next() checks the flag before each further
            // step, so nothing that was to wait for approval is called.
            m_stopped = true;
            return std::nullopt;
        }
        if (takeOutput()) {
            m_notes << QStringLiteral("You answered my request for approval to: %1").arg(step);
            return std::nullopt;
        }
        const Json question{{"id", "approval"},
                            {"header", "Approval"},
                            {"question", step.toStdString()},
                            {"options", Json::array({Json{{"label", "Approve"}, {"description", "Go on with this step."}},
                                                     Json{{"label", "Decline"}, {"description", "Leave it."}}})}};
        // The tool takes a list of questions, so the single one is wrapped in an array.
        return ToolCall{QStringLiteral("request_user_input"), Json{{"questions", Json::array({question})}}};
    }

    std::optional<ToolCall> write()
    {
        const QString name = m_cues.fileName;
        if (name.isEmpty())
            return std::nullopt;
        if (const std::optional<QString> output = takeOutput()) {
            m_notes << QStringLiteral("Wrote %1.").arg(name);
            return std::nullopt;
        }
        const QString text = m_cues.fileText.isEmpty() ? QStringLiteral("Written by the fake model.") : m_cues.fileText;
        // The name alone is not enough: the tool must also take "filePath", the argument sent
        // here. A "write" known only from a heading has no schema and leads to the shell command
        // below.
        if (offers(QStringLiteral("write")) && takesArgument(m_exchange, QStringLiteral("write"), "filePath"))
            return ToolCall{QStringLiteral("write"),
                            Json{{"filePath", name.toStdString()}, {"content", QString(text + QLatin1Char('\n')).toStdString()}}};
        // For the text hi and the name a.txt the command is printf '%s\n' 'hi' > 'a.txt'. Both
        // values go into one arg() call, so a "%2" inside the text is not taken for a placeholder.
        // The line break printf adds matches the one appended for the write tool.
        if (std::optional<ToolCall> call = shell(QStringLiteral("printf '%s\\n' %1 > %2").arg(shellQuoted(text), shellQuoted(name)),
                                                 QStringLiteral("Write ") + name))
            return call;
        m_notes << QStringLiteral("This agent gives me no tool to write %1.").arg(name);
        return std::nullopt;
    }

    std::optional<ToolCall> run()
    {
        const QString command = m_cues.command;
        if (command.isEmpty())
            return std::nullopt;
        if (const std::optional<QString> output = takeOutput()) {
            const QString gist = outputGist(*output);
            // The output goes into a fenced block of its own; a command that printed nothing gets
            // the short sentence without an empty block.
            m_notes << (gist.isEmpty() ? QStringLiteral("Ran `%1`.").arg(command)
                                       : QStringLiteral("Ran `%1`:\n\n```\n%2\n```").arg(command, gist));
            return std::nullopt;
        }
        if (std::optional<ToolCall> call = shell(command, QStringLiteral("Run the command the user asked for")))
            return call;
        m_notes << QStringLiteral("This agent gives me no tool to run commands.");
        return std::nullopt;
    }

    std::optional<ToolCall> send()
    {
        const QString name = m_cues.sendFile;
        if (name.isEmpty())
            return std::nullopt;
        // Checked before an output is taken: without the tool no call was made, so the next
        // output, if there is one, belongs to the step after this.
        if (!offers(QStringLiteral("kelvra_send_file"))) {
            m_notes << QStringLiteral("This agent gives me no tool to send %1.").arg(name);
            return std::nullopt;
        }
        if (const std::optional<QString> output = takeOutput()) {
            m_notes << QStringLiteral("Sent %1: %2").arg(name, outputGist(*output));
            return std::nullopt;
        }
        Json arguments{{"path", name.toStdString()}};
        if (!m_cues.caption.isEmpty())
            arguments["caption"] = m_cues.caption.toStdString();
        return ToolCall{QStringLiteral("kelvra_send_file"), std::move(arguments)};
    }

    // Takes one call or two, depending on whether the agent offers a search. With a search, no
    // outputs lead to the search call, one output leads to the proposal of a candidate, and two
    // give the closing note.
    std::optional<ToolCall> propose()
    {
        const QString folder = m_cues.projectFolder;
        if (folder.isEmpty())
            return std::nullopt;
        const QString tool = QStringLiteral("kelvra_propose_project_binding");
        if (!offers(tool)) {
            m_notes << QStringLiteral("This agent gives me no tool to propose %1 as the project.").arg(folder);
            return std::nullopt;
        }
        // Proposed by its path, where the agent has no search for candidates.
        const QString search = QStringLiteral("kelvra_find_projects");
        if (!offers(search)) {
            if (const std::optional<QString> output = takeOutput()) {
                m_notes << outputGist(*output);
                return std::nullopt;
            }
            return ToolCall{tool, Json{{"project_path", folder.toStdString()}}};
        }
        // Proposed by a candidate of a search first.
        const std::optional<QString> found = takeOutput();
        // Searches for the folder's last part only: ~/work/site is looked up as "site".
        if (!found)
            return ToolCall{search, Json{{"query", QDir(folder).dirName().toStdString()}}};
        // The candidate is picked again from the same search output on every later request, so the
        // choice stays the same without being stored.
        const QString candidate = candidateFor(folder, *found);
        if (candidate.isEmpty()) {
            m_notes << QStringLiteral("I found no folder %1 to propose.").arg(folder);
            return std::nullopt;
        }
        if (const std::optional<QString> output = takeOutput()) {
            m_notes << QStringLiteral("Proposed %1 as this chat's project: %2").arg(folder, outputGist(*output));
            return std::nullopt;
        }
        return ToolCall{tool, Json{{"candidate_id", candidate.toStdString()}}};
    }

    // The search's candidate whose path ends as the folder's does, else its
    // first one.
    static QString candidateFor(const QString &folder, const QString &searchOutput)
    {
        const std::optional<Json> answer = json::parse(searchOutput);
        const Json *candidates = answer ? json::member(*answer, "candidates") : nullptr;
        if (!candidates || !candidates->is_array() || candidates->empty())
            return {};
        QString wanted = QDir::cleanPath(folder);
        // Only the tilde is removed and the slash stays: ~/work/site becomes /work/site, which
        // matches the end of /home/dev/work/site.
        if (wanted.startsWith(QLatin1String("~/")))
            wanted = wanted.mid(1);
        for (const Json &candidate : *candidates) {
            const QString path = QDir::cleanPath(json::text(candidate, "display_path"));
            // The slash put before a relative name makes the match begin at a folder boundary:
            // "site" matches /srv/site but not /srv/mysite.
            if (path == wanted || path.endsWith(wanted.startsWith(QLatin1Char('/')) ? wanted : QLatin1Char('/') + wanted))
                return json::text(candidate, "candidate_id");
        }
        return json::text(candidates->front(), "candidate_id");
    }

    // Both are references, so the cues and the exchange must outlive the plan; cueReply holds them
    // for its whole run.
    const ModelCues &m_cues;
    const ModelExchange &m_exchange;
    // How many outputs the steps have claimed so far, which is also the index of the next one.
    qsizetype m_used = 0;
    bool m_stopped = false;
    QStringList m_notes;
};

} // namespace

// The file's text and the caption are left out because readModelCues sets them only together with
// a file name, which counts already.
bool ModelCues::any() const
{
    return !approvalStep.isEmpty() || !fileName.isEmpty() || !command.isEmpty() || !sendFile.isEmpty()
           || !projectFolder.isEmpty() || longReply || !reply.isEmpty();
}

ModelCues readModelCues(const QString &text)
{
    // The lazy group ends at the first >>>, so a text cannot contain that mark itself.
    static const QRegularExpression replyText(QStringLiteral(R"(\breply with exactly\s+<<<(.+?)>>>)"), kCueOptions);
    static const QRegularExpression replyWord(QStringLiteral(R"(\breply with exactly\s+(\S+))"), kCueOptions);
    static const QRegularExpression approval(QStringLiteral(R"re(\bask (?:for )?approval to\s+"([^"]+)")re"), kCueOptions);
    static const QRegularExpression fileName(QStringLiteral(R"re(\bfile named\s+("[^"]+"|\S+))re"), kCueOptions);
    static const QRegularExpression fileText(
        QStringLiteral(R"re(\bfile named\s+(?:"[^"]+"|\S+)\s+(?:with|containing|saying)\s+<<<(.*?)>>>)re"), kCueOptions);
    static const QRegularExpression fileMarker(QStringLiteral(R"(\bmarker:\s*(\S+))"), kCueOptions);
    static const QRegularExpression commandText(QStringLiteral(R"(\brun\s+<<<(.+?)>>>)"), kCueOptions);
    static const QRegularExpression commandQuoted(QStringLiteral(R"re(\brun\s+"([^"]+)")re"), kCueOptions);
    static const QRegularExpression commandTicked(QStringLiteral(R"(\brun\s+`([^`]+)`)"), kCueOptions);
    static const QRegularExpression sendFile(
        QStringLiteral(R"re(\bsend (?:me )?(?:the |a |this )?file(?: named)?\s+("[^"]+"|\S+))re"), kCueOptions);
    static const QRegularExpression caption(QStringLiteral(R"re(\bcaption\s+"([^"]*)")re"), kCueOptions);
    static const QRegularExpression propose(
        QStringLiteral(R"re(\bpropose (?:the )?(?:folder|project)\s+("[^"]+"|\S+))re"), kCueOptions);
    static const QRegularExpression longReply(QStringLiteral(R"(\blong reply\b)"), kCueOptions);

    ModelCues cues;
    cues.reply = capture(text, replyText);
    // The single-word form is tried second because it would also match the bracketed one and take
    // "<<<Hello" as its word.
    if (cues.reply.isEmpty())
        cues.reply = word(capture(text, replyWord));
    cues.approvalStep = capture(text, approval).trimmed();
    cues.fileName = plainFileName(word(capture(text, fileName)));
    if (!cues.fileName.isEmpty()) {
        // The text between brackets comes first, then a "marker:" word anywhere in the message. If
        // both are empty, Plan::write puts in a fixed sentence.
        cues.fileText = capture(text, fileText);
        if (cues.fileText.isEmpty())
            cues.fileText = capture(text, fileMarker);
    }
    // The first form that yields text wins: brackets, then double quotes, then backticks. A
    // command that contains quotes or backticks itself can be given in brackets.
    for (const QRegularExpression *pattern : {&commandText, &commandQuoted, &commandTicked}) {
        cues.command = capture(text, *pattern).trimmed();
        if (!cues.command.isEmpty())
            break;
    }
    cues.sendFile = plainFileName(word(capture(text, sendFile)));
    if (!cues.sendFile.isEmpty())
        cues.caption = capture(text, caption);
    // Not passed through plainFileName, since a project is named by a path, slashes and all.
    cues.projectFolder = word(capture(text, propose));
    cues.longReply = longReply.match(text).hasMatch();
    return cues;
}

// Walks the conversation from oldest to newest, so what remains at the end is the last user
// message and the outputs that came after it. A body that is not an object, or has no list of
// messages, leaves the text and outputs empty, and cueReply then answers with its greeting.
ModelExchange readModelExchange(WireApi api, const Json &body)
{
    ModelExchange exchange;
    if (!body.is_object())
        return exchange;
    if (const Json *tools = json::member(body, "tools"))
        collectTools(*tools, exchange.tools);
    const Json *items = json::member(body, api == WireApi::responses ? "input" : "messages");
    if (!items || !items->is_array())
        return exchange;
    for (const Json &item : *items) {
        if (!item.is_object())
            continue;
        const QString role = json::text(item, "role");
        const QString type = json::text(item, "type");
        // Tools Codex offers within its input.
        if (const Json *tools = json::member(item, "tools"))
            collectTools(*tools, exchange.tools);
        if (role == QLatin1String("user") && (api == WireApi::chatCompletions || type.isEmpty() || type == QLatin1String("message"))) {
            const QString text = contentText(json::member(item, "content"));
            // Skipped before the reset below. Otherwise context that follows the user's message
            // would replace its cues and discard the outputs already gathered.
            if (api == WireApi::responses && isAddedContext(text))
                continue;
            exchange.userText = text;
            // A new user message starts a new plan, so outputs of earlier turns must not count
            // towards its steps.
            exchange.toolOutputs.clear();
        } else if (api == WireApi::responses
                   && (type == QLatin1String("function_call_output") || type == QLatin1String("custom_tool_call_output"))) {
            // Kept in order of arrival and without call ids, as Plan counts on position. Empty
            // outputs are kept too, since each one marks a finished call.
            exchange.toolOutputs << contentText(json::member(item, "output"));
        } else if (api == WireApi::chatCompletions && role == QLatin1String("tool")) {
            exchange.toolOutputs << contentText(json::member(item, "content"));
        }
    }
    return exchange;
}

// Tool calls come before any closing text, so a requested reply or a long reply appears only once
// the plan has no call left.
FakeModelReply cueReply(const ModelExchange &exchange)
{
    const ModelCues cues = readModelCues(exchange.userText);
    if (!cues.any())
        return FakeModelReply::text({QStringLiteral("Hello from the fake model.")});
    Plan plan(cues, exchange);
    // The id is "call_" and 16 hexadecimal digits of a fresh UUID, so calls within one
    // conversation do not share an id.
    if (const std::optional<ToolCall> call = plan.next())
        return FakeModelReply::toolCall(call->name, json::dump(call->arguments),
                                        QStringLiteral("call_") + QUuid::createUuid().toString(QUuid::Id128).left(16));
    // Takes precedence over an exact reply and over the plan's notes, neither of which is sent in
    // this case.
    if (cues.longReply) {
        // Two minutes of text, a line every tenth of a second.
        QStringList pieces;
        for (int line = 1; line <= 1200; ++line)
            pieces << QStringLiteral("Line %1 of a long reply.\n\n").arg(line);
        return FakeModelReply::slowText(pieces, std::chrono::milliseconds(100));
    }
    // An exact reply replaces the notes, so the user gets that text and nothing about the steps
    // taken.
    const QString closing = cues.reply.isEmpty() ? plan.notes().join(QStringLiteral("\n\n")) : cues.reply;
    // The notes can join to nothing, for example when a project proposed by its path returned an
    // empty output; "Done." then keeps the reply from being blank.
    return FakeModelReply::text({closing.isEmpty() ? QStringLiteral("Done.") : closing});
}

} // namespace model_cues
