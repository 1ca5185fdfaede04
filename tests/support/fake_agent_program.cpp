/*
 * Runs a scripted child process and talks to it through files in one temporary folder. The
 * constructor writes the scenario, variables() gives the paths and startWith() passes them to the
 * child at launch. From then on received() reads the lines the child records, and release()
 * creates the file a waiting child polls for.
 */
#include "support/fake_agent_program.h"

#include "agent_kernel/devin/windows_process_job.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <gtest/gtest.h>

// m_scenarioPath is set by writing into m_folder, so m_folder must stay declared before it.
FakeAgentProgram::FakeAgentProgram(QString program, QString variablePrefix, const QString &scenario)
    : m_program(std::move(program))
    , m_variablePrefix(std::move(variablePrefix))
    , m_scenarioPath(m_folder.write(QStringLiteral("scenario.jsonl"), scenario.toUtf8()))
{
    QDir().mkpath(m_folder.filePath(QStringLiteral("gates")));
}

EnvironmentMap FakeAgentProgram::variables() const
{
    return {{variable(QStringLiteral("SCENARIO")), m_scenarioPath},
            {variable(QStringLiteral("RECEIVED")), m_folder.filePath(QStringLiteral("received.jsonl"))},
            {variable(QStringLiteral("GATES")), m_folder.filePath(QStringLiteral("gates"))}};
}

QProcessEnvironment FakeAgentProgram::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // variables() is virtual, so entries a derived class adds reach the child too, replacing
    // inherited ones of the same name.
    const EnvironmentMap own = variables();
    for (auto it = own.cbegin(); it != own.cend(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}

std::unique_ptr<QProcess> FakeAgentProgram::startWith(const QStringList &arguments) const
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment());
    WindowsProcessJob::prepareChild(*process);
    process->start(m_program, arguments);
    // ADD_FAILURE does not leave the function: the caller still gets a non-null process, which is
    // not running.
    if (!process->waitForStarted(5000))
        ADD_FAILURE() << "the fake agent did not start: " << process->errorString().toStdString();
    return process;
}

QStringList FakeAgentProgram::received() const
{
    QFile file(m_folder.filePath(QStringLiteral("received.jsonl")));
    // The child creates this file with its first recorded line, so until then the result is empty.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // "a\nb\npar" splits into a, b and par, and par is dropped; an empty file still yields one
    // entry to remove.
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Empty after the last line end, or a line the child is still writing.
    lines.removeLast();
    return lines;
}

void FakeAgentProgram::setScenarioOfLaunch(int launch, const QString &scenario)
{
    m_folder.write(QStringLiteral("scenario.jsonl.") + QString::number(launch), scenario.toUtf8());
}

void FakeAgentProgram::release(const QString &gate) const
{
    // An empty file: the child waits only for it to exist.
    m_folder.write(QStringLiteral("gates/") + gate, QByteArray());
}
