#include "real_agent_install.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QSysInfo>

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
    // npm installs only the package of the machine's processor.
    const bool arm = QSysInfo::buildCpuArchitecture() == QLatin1String("arm64");
    program.path = QDir(realAgentsFolder())
                       .filePath(arm ? QStringLiteral("node_modules/@openai/codex-linux-arm64/vendor/"
                                                      "aarch64-unknown-linux-musl/bin/codex")
                                     : QStringLiteral("node_modules/@openai/codex-linux-x64/vendor/"
                                                      "x86_64-unknown-linux-musl/bin/codex"));
    if (const QString failure = variable("TOVIRA_REAL_AGENTS_UNAVAILABLE"); !failure.isEmpty())
        program.unavailableReason = QStringLiteral("the agent programs could not be installed: ") + failure;
    else if (!QFileInfo(program.path).isExecutable())
        program.unavailableReason = program.path + QStringLiteral(" is missing; run scripts/install-real-agents");
    return program;
}
