#pragma once

#include "support/fake_agent_program.h"

// The fake Codex app server (a real child process) with one scenario: JSON
// lines of steps, as documented in fake_codex_app_server/main.cpp. It keeps
// the scenario and the lines the child read in a temporary folder.
class FakeCodexAppServer final : public FakeAgentProgram {
public:
    explicit FakeCodexAppServer(const QString &scenario);

    static QString program();
    // The arguments the application starts the app server with.
    static QStringList arguments();

    // Adds the launch counter to the common variables.
    EnvironmentMap variables() const override;
    // Starts the child with the app server's arguments, ready to be put in a
    // job. Fails the test when it does not start.
    std::unique_ptr<QProcess> start() const;

    // How many children have started with this environment.
    int launches() const;
};
