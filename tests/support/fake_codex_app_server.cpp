#include "support/fake_codex_app_server.h"

#include "agent_kernel/devin/windows_process_job.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <gtest/gtest.h>

FakeCodexAppServer::FakeCodexAppServer(const QString &scenario)
    : m_scenarioPath(m_folder.write(QStringLiteral("scenario.jsonl"), scenario.toUtf8()))
    , m_receivedPath(m_folder.filePath(QStringLiteral("received.jsonl")))
    , m_launchCounterPath(m_folder.filePath(QStringLiteral("launches.txt")))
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

QProcessEnvironment FakeCodexAppServer::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TOVIRA_FAKE_CODEX_SCENARIO"), m_scenarioPath);
    environment.insert(QStringLiteral("TOVIRA_FAKE_CODEX_RECEIVED"), m_receivedPath);
    environment.insert(QStringLiteral("TOVIRA_FAKE_CODEX_LAUNCH_COUNTER"), m_launchCounterPath);
    return environment;
}

std::unique_ptr<QProcess> FakeCodexAppServer::start() const
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment());
    WindowsProcessJob::prepareChild(*process);
    process->start(program(), arguments());
    if (!process->waitForStarted(5000))
        ADD_FAILURE() << "the fake Codex app server did not start: " << process->errorString().toStdString();
    return process;
}

QStringList FakeCodexAppServer::received() const
{
    QFile file(m_receivedPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();
    return lines;
}

void FakeCodexAppServer::setScenarioOfLaunch(int launch, const QString &scenario)
{
    m_folder.write(QStringLiteral("scenario.jsonl.") + QString::number(launch), scenario.toUtf8());
}

int FakeCodexAppServer::launches() const
{
    QFile file(m_launchCounterPath);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toInt();
}
