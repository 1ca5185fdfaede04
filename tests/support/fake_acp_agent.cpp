/*
 * Prepares the files and environment through which a test scripts the fake agent's child process
 * and reads back what it did. Command-line scenarios go into cli.json, which the child looks up at
 * its start, so they must be set before that start.
 */
#include "support/fake_acp_agent.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

FakeAcpAgent::FakeAcpAgent(const QString &scenario)
    : FakeAgentProgram(program(), QStringLiteral("TOVIRA_FAKE_ACP_"), scenario)
{
    // The child fails on a file that is not a JSON object, so an empty one stands ready even when
    // nothing is scripted.
    folder().write(QStringLiteral("cli.json"), "{}");
}

QString FakeAcpAgent::program()
{
    return QStringLiteral(TOVIRA_FAKE_ACP_AGENT);
}

EnvironmentMap FakeAcpAgent::variables() const
{
    EnvironmentMap variables = FakeAgentProgram::variables();
    variables.insert(variable(QStringLiteral("CLI")), cliPath());
    variables.insert(variable(QStringLiteral("LAUNCHES")), launchesPath());
    return variables;
}

std::unique_ptr<QProcess> FakeAcpAgent::start() const
{
    return startWith({QStringLiteral("acp")});
}

void FakeAcpAgent::setCliScenario(const QStringList &arguments, const QString &steps)
{
    const std::optional<Json> list = json::parse(steps);
    if (!list || !list->is_array()) {
        ADD_FAILURE() << "a command-line scenario is not a JSON list: " << steps.toStdString();
        return;
    }
    // Merged into the earlier scenarios; the same arguments again replace their steps.
    Json scenarios = json::parse(folder().read(QStringLiteral("cli.json"))).value_or(Json::object());
    // Arguments {"auth", "login"} give the key "auth login".
    scenarios[json::key(arguments.join(QLatin1Char(' ')))] = *list;
    folder().write(QStringLiteral("cli.json"), json::dump(scenarios));
}

QList<Json> FakeAcpAgent::launches() const
{
    QList<Json> records;
    QFile file(launchesPath());
    // The file does not exist before the first start, which reads as no launches.
    if (!file.open(QIODevice::ReadOnly))
        return records;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Drops the empty piece after the last line feed.
        if (std::optional<Json> record = json::parse(line); record && record->is_object())
            records.append(std::move(*record));
    }
    return records;
}

QString FakeAcpAgent::launchesPath() const
{
    return folder().filePath(QStringLiteral("launches.jsonl"));
}

QString FakeAcpAgent::cliPath() const
{
    return folder().filePath(QStringLiteral("cli.json"));
}
