/*
 * Finds the programs behind Claude Code and runs them in a prepared environment. Each search
 * prefers an override variable that names an existing file and then turns to the usual places. The
 * agent itself is Node.js running the ACP adapter script, with its input and output wrapped in a
 * transport; the sign-in commands run the claude program, or the same script in its place when
 * there is none. All of these children start from childEnvironment(), which strips inherited
 * secrets before it adds the key, base URL and models it was given.
 */
#include "agent_kernel/claude/claude_process_launcher.h"

#include "agent_kernel/acp/process_devin_acp_transport.h"
#include "agent_kernel/agent_child_environment.h"
#include "agent_kernel/agent_program.h"
#include "agent_kernel/acp/devin_cli_login_process.h"
#include "core/atomic_file.h"
#include "core/errors.h"
#include "core/json.h"
#include "platform/installed_programs.h"
#include "models/turn_failure_reason.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace {

const QString kClaudeNodeMissing =
    QStringLiteral("未找到 Node.js（需要 22 或更高版本）。请先安装 Node.js，或设置 TOVIRA_NODE_PATH。");
const QString kClaudeAcpMissing =
    QStringLiteral("未找到 Claude ACP 适配器。请先运行：npm i -g @agentclientprotocol/claude-agent-acp");
const QString kClaudeCode = QStringLiteral("Claude Code");
const QString kClaudeStartFailure = QStringLiteral("Failed to start Claude Code: ");
const QString kClaudeNoConfigFolder =
    QStringLiteral("Cannot place Claude Code's configuration: neither XDG_CONFIG_HOME nor HOME is set");

QString claudeProgramFile(const char *name)
{
    return QString::fromStdString(installed_programs::executableFileName(name));
}

// A blank variable reads as unset.
QString claudeOverride(const EnvironmentMap &merged, const char *name)
{
    return merged.value(QString::fromLatin1(name)).trimmed();
}

// An override that names no existing file is passed over without an error, and the normal search
// goes on.
std::optional<QString> claudeExistingOverride(const EnvironmentMap &merged, const char *name)
{
    const QString path = claudeOverride(merged, name);
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return std::nullopt;
    return agent_program::absolutePath(path);
}

// The application's own environment, which the system searches run with.
EnvironmentMap claudeSearchEnvironment()
{
    return withoutSecretVariables(currentEnvironment());
}

// ---- The PowerShell rewrite, with Windows path rules -------------------------

QString windowsNormalPath(const QString &path)
{
    // Gives a form for comparison only: "C:/Tools/PS7/" and "c:\tools\ps7" both become
    // "c:\tools\ps7". The entries written back to the environment keep their own spelling.
    QString unified = path;
    unified.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QString cleaned = QDir::cleanPath(unified);
    while (cleaned.size() > 1 && cleaned.endsWith(QLatin1Char('/')))
        cleaned.chop(1);
    return cleaned.replace(QLatin1Char('/'), QLatin1Char('\\')).toLower();
}

// Adds a backslash only where the folder does not already end in a separator, whatever system this
// runs on.
QString windowsJoin(const QString &folder, const QString &tail)
{
    QString joined = folder;
    if (!joined.endsWith(QLatin1Char('\\')) && !joined.endsWith(QLatin1Char('/')))
        joined += QLatin1Char('\\');
    return joined + tail;
}

// A folder is complete only with the program, both command libraries and both module manifests;
// one missing file is enough to fail it.
bool isCompletePowerShell(const QString &folder, const std::function<bool(const QString &)> &exists)
{
    for (const char *file : {"pwsh.exe", "Microsoft.PowerShell.Commands.Management.dll",
                             "Microsoft.PowerShell.Commands.Utility.dll",
                             "Modules\\Microsoft.PowerShell.Management\\Microsoft.PowerShell.Management.psd1",
                             "Modules\\Microsoft.PowerShell.Utility\\Microsoft.PowerShell.Utility.psd1"}) {
        if (!exists(windowsJoin(folder, QString::fromLatin1(file))))
            return false;
    }
    return true;
}

QString readVariableIgnoringCase(const EnvironmentMap &environment, const QString &name)
{
    // Should several spellings exist, the first in the map's order wins. A missing variable reads
    // as an empty string.
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value();
    }
    return {};
}

// Erases every spelling before inserting, so that "PATH" and "Path" cannot stand side by side with
// different values.
void writeVariableIgnoringCase(EnvironmentMap &environment, const QString &name, const QString &value)
{
    for (auto it = environment.begin(); it != environment.end();) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            it = environment.erase(it);
        else
            ++it;
    }
    environment.insert(name, value);
}

// ---- Model aliases ------------------------------------------------------------

int claudeModelVersion(const QString &id)
{
    // Turns an id into a number to sort by: "claude-opus-4-1" gives 4 * 100 + 1 = 401,
    // "claude-opus-4-12345678" gives 400, and an id of another form gives 0.
    static const QRegularExpression pattern(QStringLiteral("^claude-[a-z]+-(\\d+)(?:-(\\d+))?"));
    const QRegularExpressionMatch match = pattern.match(id);
    if (!match.hasMatch())
        return 0;
    const int major = match.captured(1).toInt();
    const QString minorText = match.captured(2);
    // A date suffix (eight digits) is no minor version.
    const int minor = minorText.size() <= 2 ? minorText.toInt() : 0;
    return major * 100 + minor;
}

} // namespace

// ---- Environment ------------------------------------------------------------------

EnvironmentMap ClaudeProcessLauncher::mergedEnvironment() const
{
    // The launcher's own variables go in last and replace inherited ones of the same name.
    EnvironmentMap merged = currentEnvironment();
    for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
        merged.insert(it.key(), it.value());
    return merged;
}

EnvironmentMap ClaudeProcessLauncher::childEnvironment(const QString &apiKey, const QString &baseUrl,
                                                       const QStringList &modelIds) const
{
    // Secrets are stripped first; done after the inserts below, it could take out the key just
    // given. Called without arguments, as for the sign-in commands, this sets no key, base URL or
    // model variables.
    EnvironmentMap environment = withoutSecretVariables(mergedEnvironment());
    environment.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    // The rewrite folds "PATH" into "Path": right for Windows, where names
    // ignore case, and wrong elsewhere, where the child would lose its PATH.
    if (hostPathStyle() == PathStyle::windows)
        environment = claudeWindowsShellEnvironment(environment);

    const QString key = apiKey.trimmed();
    if (!key.isEmpty()) {
        environment.insert(QStringLiteral("ANTHROPIC_API_KEY"), key);
        // Set empty rather than removed: an inherited sign-in must not win
        // over the key.
        environment.insert(QStringLiteral("ANTHROPIC_AUTH_TOKEN"), QString());
        environment.insert(QStringLiteral("CLAUDE_CODE_OAUTH_TOKEN"), QString());
    }
    QString url = baseUrl.trimmed();
    if (!url.isEmpty()) {
        while (url.endsWith(QLatin1Char('/')))
            url.chop(1);
        environment.insert(QStringLiteral("ANTHROPIC_BASE_URL"), url);
        // Written as "0" and not left alone, so that an inherited Bedrock or Vertex switch cannot
        // compete with the given base URL.
        environment.insert(QStringLiteral("CLAUDE_CODE_USE_BEDROCK"), QStringLiteral("0"));
        environment.insert(QStringLiteral("CLAUDE_CODE_USE_VERTEX"), QStringLiteral("0"));
    }
    if (!modelIds.isEmpty()) {
        const Json config{{"availableModels", json::fromStringList(modelIds)}};
        environment.insert(QStringLiteral("CLAUDE_MODEL_CONFIG"), json::dumpText(config));
        // The order of the list matters: its first model becomes the default.
        environment.insert(QStringLiteral("ANTHROPIC_MODEL"), modelIds.constFirst());
        const QStringList aliases{QStringLiteral("opus"), QStringLiteral("sonnet"), QStringLiteral("haiku")};
        for (const QString &alias : aliases) {
            const QString model = gatewayModelForAlias(alias, modelIds);
            // An alias that comes back unchanged has no model at the gateway and gets no variable.
            // With only "claude-opus-4-1" listed, ANTHROPIC_DEFAULT_OPUS_MODEL is the one that is
            // set.
            if (model != alias)
                environment.insert(QStringLiteral("ANTHROPIC_DEFAULT_") + alias.toUpper() + QStringLiteral("_MODEL"),
                                   model);
        }
    }
    return environment;
}

// Puts the shipped PowerShell, if a complete one is found, ahead of the others and takes
// incomplete installations out of both Path and PSModulePath. The two must agree, or a shell could
// load modules from a folder that was dropped.
EnvironmentMap claudeWindowsShellEnvironment(EnvironmentMap environment, const ClaudeShellEnvironmentProbe &probe)
{
    // The probe can replace the file check and the candidate folders; otherwise the real disk is
    // asked.
    const std::function<bool(const QString &)> exists =
        probe.fileExists ? probe.fileExists : [](const QString &path) { return QFileInfo(path).isFile(); };
    const QString tail = QStringLiteral("runtime\\powershell\\windows-x64");
    // The folder beside the application is tried before the one below the working folder, and the
    // first complete one is taken.
    const QStringList candidates = probe.shippedCandidates.value_or(
        QStringList{windowsJoin(QCoreApplication::applicationDirPath(), tail), windowsJoin(QDir::currentPath(), tail)});
    std::optional<QString> shipped;
    for (const QString &candidate : candidates) {
        if (isCompletePowerShell(candidate, exists)) {
            shipped = candidate;
            break;
        }
    }

    QStringList kept;
    for (const QString &entry : readVariableIgnoringCase(environment, QStringLiteral("Path")).split(QLatin1Char(';'))) {
        if (!entry.isEmpty())
            kept.append(entry);
    }
    QStringList broken;
    for (const QString &entry : kept) {
        // Only a folder that has pwsh.exe but lacks some of its other files is broken. A folder
        // without pwsh.exe is no PowerShell installation and stays.
        if (exists(windowsJoin(entry, QStringLiteral("pwsh.exe"))) && !isCompletePowerShell(entry, exists))
            broken.append(windowsNormalPath(entry));
    }
    // The shipped folder goes first because a search of Path stops at its first match; the
    // remaining entries keep their order.
    QStringList path;
    if (shipped)
        path.append(*shipped);
    for (const QString &entry : kept) {
        if (!broken.contains(windowsNormalPath(entry)))
            path.append(entry);
    }
    writeVariableIgnoringCase(environment, QStringLiteral("Path"), path.join(QLatin1Char(';')));

    QStringList modules;
    if (shipped)
        modules.append(windowsJoin(*shipped, QStringLiteral("Modules")));
    const QString modulePath = readVariableIgnoringCase(environment, QStringLiteral("PSModulePath"));
    for (const QString &entry : modulePath.split(QLatin1Char(';'))) {
        if (entry.isEmpty())
            continue;
        // A module folder is judged by the folder above it: "C:\PS7\Modules" is dropped when
        // "c:\ps7" is among the broken ones. Module folders elsewhere are kept.
        const QString normal = windowsNormalPath(entry);
        const qsizetype cut = normal.lastIndexOf(QLatin1Char('\\'));
        const QString parent = cut > 0 ? normal.left(cut) : normal;
        if (!broken.contains(parent))
            modules.append(entry);
    }
    writeVariableIgnoringCase(environment, QStringLiteral("PSModulePath"), modules.join(QLatin1Char(';')));
    return environment;
}

QString ClaudeProcessLauncher::gatewayModelForAlias(const QString &alias, const QStringList &modelIds)
{
    // The suffix is removed for the lookup only: "opus[1m]" searches as "opus".
    QString base = alias;
    if (base.endsWith(QStringLiteral("[1m]")))
        base.chop(4);
    // Any other id, a full model id included, is returned as it came.
    if (base != QLatin1String("opus") && base != QLatin1String("sonnet") && base != QLatin1String("haiku"))
        return alias;
    // The closing dash makes the family match as a whole word.
    const QString prefix = QStringLiteral("claude-") + base + QLatin1Char('-');
    QStringList candidates;
    // Thinking variants never stand in for an alias: from "claude-opus-4", "claude-opus-4-1" and
    // "claude-opus-4-5-thinking" the first two remain with 400 and 401, and "claude-opus-4-1" is
    // chosen.
    for (const QString &id : modelIds) {
        if (id.startsWith(prefix) && !id.endsWith(QStringLiteral("-thinking")))
            candidates.append(id);
    }
    // Stable: of two equal versions the earlier in the list stays first.
    std::stable_sort(candidates.begin(), candidates.end(), [](const QString &left, const QString &right) {
        return claudeModelVersion(left) > claudeModelVersion(right);
    });
    // Without a match the alias comes back with its suffix, so callers can tell by comparing it
    // with what they passed.
    return candidates.isEmpty() ? alias : candidates.constFirst();
}

std::optional<QString> ClaudeProcessLauncher::configFolder(const EnvironmentMap &environment, PathStyle style)
{
    const QStringList below{QStringLiteral("Kelvra"), QStringLiteral("Claude"), QStringLiteral("config")};
    if (style == PathStyle::windows) {
        QString base;
        // The order is a preference; if no usable value results, the temporary folder serves as
        // the base.
        for (const char *name : {"LOCALAPPDATA", "XDG_DATA_HOME", "USERPROFILE"}) {
            if (const auto value = environmentValue(environment, QString::fromLatin1(name), style)) {
                base = value->trimmed();
                break;
            }
        }
        if (base.isEmpty())
            base = QDir::tempPath();
        // The base may come with forward slashes, so the whole path is brought to backslashes.
        return joinPath(style, QStringList{base} + below).replace(QLatin1Char('/'), QLatin1Char('\\'));
    }
    // The folder holds the user's model list and is named after the
    // application: under the shared temporary folder another user could
    // plant it first, so only the user's own configuration home will do. A
    // relative XDG_CONFIG_HOME is invalid and ignored.
    if (const auto configHome = nonBlankEnvironmentValue(environment, QStringLiteral("XDG_CONFIG_HOME"), style);
        configHome && configHome->startsWith(QLatin1Char('/')))
        return joinPath(style, QStringList{*configHome} + below);
    if (const auto home = nonBlankEnvironmentValue(environment, QStringLiteral("HOME"), style))
        return joinPath(style, QStringList{*home, QStringLiteral(".config")} + below);
    // No folder is better than a shared one here; launch() turns this into an error before
    // anything is written.
    return std::nullopt;
}

// ---- Searches -----------------------------------------------------------------------

QCoro::Task<QString> ClaudeProcessLauncher::resolveNode(Clock &clock) const
{
    const EnvironmentMap merged = mergedEnvironment();
    // An existing override ends the search before any lookup is run.
    if (const std::optional<QString> given = claudeExistingOverride(merged, "TOVIRA_NODE_PATH"))
        co_return *given;
    const std::optional<QString> found = co_await agent_program::lookUpCommand(
        QStringLiteral("node"), merged, claudeSearchEnvironment(), kLookupTimeout, clock);
    if (found)
        co_return *found;
    // The variable is normally set on Windows only, so elsewhere this step is skipped.
    const QString programFiles = merged.value(QStringLiteral("ProgramFiles")).trimmed();
    if (!programFiles.isEmpty()) {
        const QStringList candidates{programFiles + QStringLiteral("/nodejs/") + claudeProgramFile("node")};
        if (const std::optional<QString> installed = agent_program::firstExistingFile(candidates))
            co_return *installed;
    }
    // Node.js is required, hence an error here, whereas resolveClaude() may come back empty.
    throw agentUnavailableError(kClaudeNodeMissing, kClaudeCode);
}

namespace {

// npm's global root: asked of npm once, then kept while what decides it
// stays the same (the search path, the home and prefix settings, the user's
// npm configuration file) and the folder is there, for a launcher may look
// for the adapter every few minutes.
QCoro::Task<std::optional<QString>> npmGlobalRoot(Clock &clock)
{
    struct Known {
        QString key;
        QString root;
    };
    // Shared by all launchers of the process and holding a single answer: a different key replaces
    // the earlier one.
    static std::optional<Known> known;
    const EnvironmentMap environment = claudeSearchEnvironment();
    QStringList parts;
    // Both spellings are read, since names are case-sensitive outside Windows and npm takes its
    // settings in either case.
    for (const char *name : {"PATH", "Path", "HOME", "USERPROFILE", "APPDATA", "NPM_CONFIG_PREFIX", "npm_config_prefix",
                             "NPM_CONFIG_USERCONFIG", "npm_config_userconfig", "NPM_CONFIG_GLOBALCONFIG",
                             "npm_config_globalconfig"})
        parts.append(environment.value(QString::fromLatin1(name)));
    QString home = environment.value(QStringLiteral("HOME"));
    if (home.isEmpty())
        home = environment.value(QStringLiteral("USERPROFILE"));
    if (!home.isEmpty()) {
        const QFileInfo config(home + QStringLiteral("/.npmrc"));
        // The time of the last change stands for the file's content. A missing file adds an empty
        // part, so creating or deleting it changes the key as well.
        parts.append(config.exists() ? QString::number(config.lastModified().toMSecsSinceEpoch()) : QString());
    }
    // An environment value cannot contain a null character, so the parts "a", "bc" and "ab", "c"
    // give different keys.
    const QString key = parts.join(QChar(0));
    if (known && known->key == key && QFileInfo(known->root).isDir())
        co_return known->root;

    // On Windows npm is started through a batch file, which has to be named with its ending.
    const QString npm = hostPathStyle() == PathStyle::windows ? QStringLiteral("npm.cmd") : QStringLiteral("npm");
    const QStringList arguments{QStringLiteral("root"), QStringLiteral("-g")};
    try {
        const DevinProgramInvocation invocation = DevinProgramInvocation::of(npm, arguments, hostPathStyle());
        const agent_program::Run run = co_await agent_program::run(invocation, environment, ClaudeProcessLauncher::kNpmTimeout, clock, true);
        const QString root = QString::fromUtf8(run.output).trimmed();
        // Only a successful answer is remembered; after a failure npm is asked again on the next
        // call.
        if (run.exitCode == 0 && !root.isEmpty()) {
            known = Known{key, root};
            co_return root;
        }
    } catch (const AppError &) {
        // Without npm only the other roots are searched.
    }
    co_return std::nullopt;
}

} // namespace

QCoro::Task<QString> ClaudeProcessLauncher::resolveAcpEntry(Clock &clock) const
{
    const EnvironmentMap merged = mergedEnvironment();
    if (const std::optional<QString> given = claudeExistingOverride(merged, "TOVIRA_CLAUDE_ACP_PATH"))
        co_return *given;
    // The roots are gathered before any file is looked for, so npm may be asked even when the
    // folder below APPDATA would do. That folder still comes first and wins if both hold the
    // adapter.
    QStringList roots;
    const QString appData = merged.value(QStringLiteral("APPDATA")).trimmed();
    if (!appData.isEmpty())
        roots.append(appData + QStringLiteral("/npm/node_modules"));
    if (const std::optional<QString> root = co_await npmGlobalRoot(clock))
        roots.append(*root);
    for (const QString &root : roots) {
        const QString candidate =
            QDir::toNativeSeparators(root + QStringLiteral("/@agentclientprotocol/claude-agent-acp/dist/index.js"));
        if (QFileInfo(candidate).isFile())
            co_return candidate;
    }
    throw agentUnavailableError(kClaudeAcpMissing, kClaudeCode);
}

// An empty result is no error: launch() then names no claude program to the adapter, and
// claudeCommand() goes through the adapter script.
QCoro::Task<std::optional<QString>> ClaudeProcessLauncher::resolveClaude(Clock &clock) const
{
    const EnvironmentMap merged = mergedEnvironment();
    if (const std::optional<QString> given = claudeExistingOverride(merged, "TOVIRA_CLAUDE_PATH"))
        co_return given;
    const std::optional<QString> found = co_await agent_program::lookUpCommand(
        QStringLiteral("claude"), merged, claudeSearchEnvironment(), kLookupTimeout, clock);
    if (found)
        co_return found;
    // USERPROFILE is preferred to HOME, and without either there is no folder left to search.
    QString home = merged.value(QStringLiteral("USERPROFILE")).trimmed();
    if (home.isEmpty())
        home = merged.value(QStringLiteral("HOME")).trimmed();
    if (home.isEmpty())
        co_return std::nullopt;
    const QStringList candidates{home + QStringLiteral("/.local/bin/") + claudeProgramFile("claude")};
    co_return agent_program::firstExistingFile(candidates);
}

// The coroutine keeps its own copy of `arguments` across the waits, but `clock` is a reference and
// must outlive the task.
QCoro::Task<ClaudeProcessLauncher::Command> ClaudeProcessLauncher::claudeCommand(QStringList arguments,
                                                                                 Clock &clock) const
{
    const std::optional<QString> claude = co_await resolveClaude(clock);
    if (claude)
        co_return Command{*claude, arguments};
    // The replacement needs both Node.js and the adapter, so this can still throw. "auth logout"
    // then runs as node, the script, "--cli", "auth", "logout".
    const QString node = co_await resolveNode(clock);
    const QString entry = co_await resolveAcpEntry(clock);
    QStringList fallback{entry, QStringLiteral("--cli")};
    fallback.append(arguments);
    co_return Command{node, fallback};
}

// ---- Starts and runs ---------------------------------------------------------------

QCoro::Task<std::shared_ptr<DevinAcpTransport>> ClaudeProcessLauncher::launch(QString apiKey, QString baseUrl,
                                                                              QStringList modelIds) const
{
    // Resolved before anything is written or started, so a missing program leaves no trace. If
    // both are missing, Node.js is the one reported.
    const QString node = co_await resolveNode();
    const QString entry = co_await resolveAcpEntry();
    EnvironmentMap environment = childEnvironment(apiKey, baseUrl, modelIds);
    // A separate configuration folder is used only for a gateway with a known model list. In other
    // cases CLAUDE_CONFIG_DIR stays as the environment has it.
    if (!baseUrl.trimmed().isEmpty() && !modelIds.isEmpty()) {
        const std::optional<QString> folder = configFolder(environment);
        if (!folder)
            throw StateError(kClaudeNoConfigFolder);
        const Json settings{{"availableModels", json::fromStringList(modelIds)}};
        // Through a temporary file and a rename: two launches at once must
        // never leave the file half-written.
        atomic_file::write(*folder + QDir::separator() + QStringLiteral("settings.json"), json::dump(settings));
        // Set after the write, so the agent is not pointed at the folder if writing the settings
        // throws.
        environment.insert(QStringLiteral("CLAUDE_CONFIG_DIR"), *folder);
    }
    const std::optional<QString> claude = co_await resolveClaude();
    if (claude)
        environment.insert(QStringLiteral("CLAUDE_CODE_EXECUTABLE"), *claude);
    DevinProgramInvocation invocation;
    invocation.program = node;
    invocation.arguments = QStringList{entry, QStringLiteral("--hide-claude-auth")};
    std::unique_ptr<QProcess> process = co_await agent_program::start(invocation, environment, true, kClaudeStartFailure);
    std::shared_ptr<ProcessDevinAcpTransport> transport = co_await ProcessDevinAcpTransport::attach(std::move(process));
    co_return transport;
}

QCoro::Task<JsonObject> ClaudeProcessLauncher::runAuthStatus(Clock &clock) const
{
    // Whatever goes wrong in an expected way ends in an empty object, so callers need no error
    // handling for it. Exceptions other than AppError still pass through.
    try {
        const QStringList arguments{QStringLiteral("auth"), QStringLiteral("status"), QStringLiteral("--json")};
        const Command command = co_await claudeCommand(arguments, clock);
        const DevinProgramInvocation invocation =
            DevinProgramInvocation::of(command.executable, command.arguments, hostPathStyle());
        const agent_program::Run run =
            co_await agent_program::run(invocation, childEnvironment(), kCommandTimeout, clock, true);
        const QString output = QString::fromUtf8(run.output).trimmed();
        // Cuts from the first "{" to the last "}", so text printed around the JSON does no harm:
        // from "note {"a": {}} done" the part {"a": {}} is parsed. A missing brace gives -1 and is
        // caught by the check below.
        const qsizetype open = output.indexOf(QLatin1Char('{'));
        const qsizetype close = output.lastIndexOf(QLatin1Char('}'));
        if (open < 0 || close < open)
            co_return JsonObject();
        // Text that does not parse, or parses to something other than an object, falls through to
        // the empty result at the end.
        const std::optional<Json> parsed = json::parse(output.mid(open, close - open + 1));
        if (parsed && parsed->is_object())
            co_return JsonObject(*parsed);
    } catch (const AppError &) {
        // Not found, no start, over time: the status reads as signed out.
    }
    co_return JsonObject();
}

QCoro::Task<std::unique_ptr<DevinCliLoginProcess>> ClaudeProcessLauncher::launchConsoleLogin() const
{
    // Returns while the login is still running. The caller owns the process object, and failures
    // to find or start the program reach it as exceptions.
    const QStringList arguments{QStringLiteral("auth"), QStringLiteral("login"), QStringLiteral("--console")};
    const Command command = co_await claudeCommand(arguments, Clock::system());
    const DevinProgramInvocation invocation =
        DevinProgramInvocation::of(command.executable, command.arguments, hostPathStyle());
    std::unique_ptr<QProcess> process =
        co_await agent_program::start(invocation, childEnvironment(), false, kClaudeStartFailure);
    co_return std::make_unique<ProcessDevinCliLoginProcess>(std::move(process));
}

QCoro::Task<void> ClaudeProcessLauncher::logout(Clock &clock) const
{
    // Waits for the command to end and, unlike runAuthStatus(), lets errors through to the caller.
    // The result of the run, exit code included, is not examined.
    const QStringList arguments{QStringLiteral("auth"), QStringLiteral("logout")};
    const Command command = co_await claudeCommand(arguments, clock);
    const DevinProgramInvocation invocation =
        DevinProgramInvocation::of(command.executable, command.arguments, hostPathStyle());
    co_await agent_program::run(invocation, childEnvironment(), kCommandTimeout, clock, false);
}
