#include "real_agent_install.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcessEnvironment>

namespace {

QString variable(const char *name)
{
    return QProcessEnvironment::systemEnvironment().value(QString::fromLatin1(name)).trimmed();
}

} // namespace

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
    RealAgentProgram program;
    program.path = QDir(realAgentsFolder())
                       .filePath(QStringLiteral("node_modules/@openai/codex-linux-x64/vendor/"
                                                "x86_64-unknown-linux-musl/bin/codex"));
    if (const QString failure = variable("TOVIRA_REAL_AGENTS_UNAVAILABLE"); !failure.isEmpty())
        program.unavailableReason = QStringLiteral("the agent programs could not be installed: ") + failure;
    else if (!QFileInfo(program.path).isExecutable())
        program.unavailableReason = program.path + QStringLiteral(" is missing; run scripts/install-real-agents");
    return program;
}
