#pragma once

#include "core/json.h"

#include "support/fake_agent_program.h"

#include <QtCore/QList>

// The fake ACP agent (a real child process) with its scenario: JSON lines of
// steps, as documented in fake_acp_agent/main.cpp. The same program plays the
// agent's command-line tool for the arguments that setCliScenario scripts.
class FakeAcpAgent final : public FakeAgentProgram {
public:
    explicit FakeAcpAgent(const QString &scenario);

    static QString program();

    // Adds the command-line scenarios and the record of starts.
    EnvironmentMap variables() const override;
    // Starts the agent ("acp"), ready to be put in a job. Fails the test
    // when it does not start.
    std::unique_ptr<QProcess> start() const;

    // What a start with exactly these arguments does instead of playing the
    // agent: the steps, a JSON list in the scenario's step language (such as
    // [{"print":"https://example.test/login"},{"exit":0}]).
    void setCliScenario(const QStringList &arguments, const QString &steps);

    // Every start so far, oldest first: {"mode", "arguments",
    // "workingDirectory", "environment"}.
    QList<Json> launches() const;

private:
    QString launchesPath() const;
    QString cliPath() const;
};
