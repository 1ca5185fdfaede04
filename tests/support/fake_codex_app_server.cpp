#include "support/fake_codex_app_server.h"

#include "agent_kernel/devin/windows_process_job.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <gtest/gtest.h>

FakeCodexAppServer::FakeCodexAppServer(const QString &scenario)
    : m_scenarioPath(m_folder.write(QStringLiteral("scenario.jsonl"), scenario.toUtf8()))
    , m_receivedPath(m_folder.filePath(QStringLiteral("received.jsonl")))
    , m_launchCounterPath(m_folder.filePath(QStringLiteral("launches.txt")))
    , m_gatesPath(m_folder.filePath(QStringLiteral("gates")))
{
    QDir().mkpath(m_gatesPath);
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
    return {{QStringLiteral("TOVIRA_FAKE_CODEX_SCENARIO"), m_scenarioPath},
            {QStringLiteral("TOVIRA_FAKE_CODEX_RECEIVED"), m_receivedPath},
            {QStringLiteral("TOVIRA_FAKE_CODEX_LAUNCH_COUNTER"), m_launchCounterPath},
            {QStringLiteral("TOVIRA_FAKE_CODEX_GATES"), m_gatesPath}};
}

QProcessEnvironment FakeCodexAppServer::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const EnvironmentMap own = variables();
    for (auto it = own.cbegin(); it != own.cend(); ++it)
        environment.insert(it.key(), it.value());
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

void FakeCodexAppServer::release(const QString &gate) const
{
    // An empty file: the child waits only for it to exist.
    m_folder.write(QStringLiteral("gates/") + gate, QByteArray());
}

int FakeCodexAppServer::launches() const
{
    QFile file(m_launchCounterPath);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toInt();
}
