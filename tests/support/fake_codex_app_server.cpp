/*
 * Launches the child with fixed arguments and an environment that points it at a counter file in
 * the temporary folder. The child raises that count as it starts, and launches() reads it back, so
 * both places must use the same file name.
 */
#include "support/fake_codex_app_server.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>

FakeCodexAppServer::FakeCodexAppServer(const QString &scenario)
    : FakeAgentProgram(program(), QStringLiteral("TOVIRA_FAKE_CODEX_"), scenario)
{
}

QString FakeCodexAppServer::program()
{
    return QStringLiteral(TOVIRA_FAKE_CODEX_APP_SERVER);
}

QStringList FakeCodexAppServer::arguments()
{
    return {QStringLiteral("app-server"), QStringLiteral("--stdio"), QStringLiteral("--enable"),
            QStringLiteral("deferred_executor")};
}

EnvironmentMap FakeCodexAppServer::variables() const
{
    EnvironmentMap variables = FakeAgentProgram::variables();
    variables.insert(variable(QStringLiteral("LAUNCH_COUNTER")), folder().filePath(QStringLiteral("launches.txt")));
    return variables;
}

std::unique_ptr<QProcess> FakeCodexAppServer::start() const
{
    return startWith(arguments());
}

int FakeCodexAppServer::launches() const
{
    QFile file(folder().filePath(QStringLiteral("launches.txt")));
    // No file yet means that no child has counted itself.
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toInt();
}
