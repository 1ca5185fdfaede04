#pragma once

#include "core/environment.h"

#include "support/temp_dir.h"

#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

class QProcess;

// A fake agent program (a real child process that plays a scenario, see
// fake_agent_steps/fake_agent_steps.h) with the temporary folder that holds
// its scenario, the lines the child read and its gates. Each fake program
// names its variables with its own prefix.
class FakeAgentProgram {
public:
    // The variables that point the child at this folder.
    virtual EnvironmentMap variables() const;
    // The process environment with those variables.
    QProcessEnvironment environment() const;
    // Starts the program with the arguments, ready to be put in a job. Fails
    // the test when it does not start.
    std::unique_ptr<QProcess> startWith(const QStringList &arguments) const;

    // The lines the child has read and recorded whole so far, in order.
    QStringList received() const;
    // The scenario of the child started after `launch` earlier ones (1 for
    // the second start); without one a later start replays the first.
    void setScenarioOfLaunch(int launch, const QString &scenario);
    // Lets every child waiting at the scenario's {"waitFor": gate} step go
    // on, and any that reaches it later.
    void release(const QString &gate) const;

protected:
    // The variables are the prefix followed by "SCENARIO", "RECEIVED",
    // "GATES" and whatever the program adds.
    FakeAgentProgram(QString program, QString variablePrefix, const QString &scenario);
    virtual ~FakeAgentProgram() = default;
    FakeAgentProgram(const FakeAgentProgram &) = delete;
    FakeAgentProgram &operator=(const FakeAgentProgram &) = delete;

    const TempDir &folder() const { return m_folder; }
    QString variable(const QString &name) const { return m_variablePrefix + name; }

private:
    QString m_program;
    QString m_variablePrefix;
    TempDir m_folder;
    QString m_scenarioPath;
};
