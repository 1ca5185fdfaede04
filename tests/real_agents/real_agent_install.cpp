#include "real_agent_install.h"

#include "core/json.h"

#include <nlohmann/json.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QSysInfo>

namespace {

QString variable(const char *name)
{
    return QProcessEnvironment::systemEnvironment().value(QString::fromLatin1(name)).trimmed();
}

// What "codex --version" prints ("codex-cli 0.172.0"), or why it printed
// nothing.
struct VersionAnswer {
    QString version;
    QString failure;
};

VersionAnswer reportedVersion(const QString &program)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, {QStringLiteral("--version")});
    // A bound, not an expectation: the program answers at once.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return {{}, QStringLiteral("\"--version\" did not finish: ") + process.errorString()};
    }
    const QString output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || output.isEmpty())
        return {{}, QStringLiteral("\"--version\" failed: ") + QString::fromUtf8(process.readAllStandardError())};
    return {output.split(QLatin1Char(' '), Qt::SkipEmptyParts).constLast(), {}};
}

// The installed program at its path, unavailable with the reason when the
// install failed, the file is missing or it reports another version.
RealAgentProgram checkedRealAgent(const QString &path, const QString &product, const QString &requiredVersion)
{
    RealAgentProgram program;
    program.path = path;
    if (const QString failure = variable("TOVIRA_REAL_AGENTS_UNAVAILABLE"); !failure.isEmpty())
        program.unavailableReason = QStringLiteral("the agent programs could not be installed: ") + failure;
    else if (!QFileInfo(program.path).isExecutable())
        program.unavailableReason = program.path + QStringLiteral(" is missing; run scripts/install-real-agents");
    if (!program.isAvailable())
        return program;
    const VersionAnswer answer = reportedVersion(program.path);
    if (!answer.failure.isEmpty())
        program.unavailableReason = program.path + QLatin1Char(' ') + answer.failure;
    else if (answer.version != requiredVersion)
        program.unavailableReason = program.path + QStringLiteral(" is ") + product + QLatin1Char(' ') + answer.version
                                    + QStringLiteral(", the tests need ") + requiredVersion
                                    + QStringLiteral("; run scripts/install-real-agents");
    return program;
}

} // namespace

QString requiredCodexVersion()
{
    return QStringLiteral(TOVIRA_REAL_CODEX_VERSION);
}

QString requiredClaudeAcpVersion()
{
    return QStringLiteral(TOVIRA_REAL_CLAUDE_ACP_VERSION);
}

QString realAgentsFolder()
{
    if (const QString configured = variable("TOVIRA_REAL_AGENTS_DIR"); !configured.isEmpty())
        return QDir::cleanPath(configured);
    QString cache = variable("XDG_CACHE_HOME");
    if (cache.isEmpty())
        cache = QDir(variable("HOME")).filePath(QStringLiteral(".cache"));
    return QDir::cleanPath(cache + QStringLiteral("/tovira/real-agents"));
}

RealAgentProgram realCodexProgram()
{
    // npm installs only the package of the machine's processor.
    const bool arm = QSysInfo::buildCpuArchitecture() == QLatin1String("arm64");
    const QString path = QDir(realAgentsFolder())
                             .filePath(arm ? QStringLiteral("node_modules/@openai/codex-linux-arm64/vendor/"
                                                            "aarch64-unknown-linux-musl/bin/codex")
                                           : QStringLiteral("node_modules/@openai/codex-linux-x64/vendor/"
                                                            "x86_64-unknown-linux-musl/bin/codex"));
    return checkedRealAgent(path, QStringLiteral("Codex"), requiredCodexVersion());
}

QString requiredOpenCodeVersion()
{
    return QStringLiteral(TOVIRA_REAL_OPENCODE_VERSION);
}

RealAgentProgram realOpenCodeProgram()
{
    return checkedRealAgent(QDir(realAgentsFolder()).filePath(QStringLiteral("node_modules/opencode-linux-x64/bin/opencode")),
                            QStringLiteral("OpenCode"), requiredOpenCodeVersion());
}

RealClaudeAcp realClaudeAcp()
{
    RealClaudeAcp acp;
    const QString package = QDir(realAgentsFolder()).filePath(QStringLiteral("node_modules/@agentclientprotocol/claude-agent-acp"));
    acp.entry.path = package + QStringLiteral("/dist/index.js");
    acp.node = QStandardPaths::findExecutable(QStringLiteral("node"));
    QString version;
    QFile manifest(package + QStringLiteral("/package.json"));
    if (manifest.open(QIODevice::ReadOnly)) {
        const std::optional<Json> parsed = json::parse(manifest.readAll());
        if (parsed && parsed->is_object())
            version = json::textForm(*parsed, "version");
    }
    if (const QString failure = variable("TOVIRA_REAL_AGENTS_UNAVAILABLE"); !failure.isEmpty())
        acp.entry.unavailableReason = QStringLiteral("the agent programs could not be installed: ") + failure;
    else if (!QFileInfo(acp.entry.path).isFile())
        acp.entry.unavailableReason = acp.entry.path + QStringLiteral(" is missing; run scripts/install-real-agents");
    else if (version != requiredClaudeAcpVersion())
        acp.entry.unavailableReason = package + QStringLiteral(" is version ") + version + QStringLiteral(", the tests need ")
                                      + requiredClaudeAcpVersion() + QStringLiteral("; run scripts/install-real-agents");
    else if (acp.node.isEmpty())
        acp.entry.unavailableReason = QStringLiteral("Node.js is not on the search path");
    return acp;
}

QList<qint64> processesWithHome(const QString &home)
{
    QList<qint64> found;
    const QByteArray marker = "HOME=" + home.toUtf8();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile environ(QStringLiteral("/proc/") + entry + QStringLiteral("/environ"));
        if (!environ.open(QIODevice::ReadOnly))
            continue;
        if (environ.readAll().split('\0').contains(marker))
            found.append(pid);
    }
    return found;
}
