#pragma once

#include "core/environment.h"

#include "support/temp_dir.h"

#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

class QProcess;

// The fake Codex app server (a real child process) with one scenario: JSON
// lines of steps, as documented in fake_codex_app_server/main.cpp. It keeps
// the scenario and the lines the child read in a temporary folder.
class FakeCodexAppServer {
public:
    explicit FakeCodexAppServer(const QString &scenario);

    static QString program();
    // The arguments the application starts the app server with.
    static QStringList arguments();

    // The variables that point the child at this scenario, its record of
    // received lines, its launch counter and its gates.
    EnvironmentMap variables() const;
    // The process environment with those variables.
    QProcessEnvironment environment() const;
    // Starts the child with the app server's arguments, ready to be put in a
    // job. Fails the test when it does not start.
    std::unique_ptr<QProcess> start() const;

    // The lines the child has read so far, in order.
    QStringList received() const;
    // The scenario of the child started after `launch` earlier ones (1 for
    // the second start); without one a later start replays the first.
    void setScenarioOfLaunch(int launch, const QString &scenario);
    // How many children have started with this environment.
    int launches() const;
    // Lets every child waiting at the scenario's {"waitFor": gate} step go
    // on, and any that reaches it later.
    void release(const QString &gate) const;

private:
    TempDir m_folder;
    QString m_scenarioPath;
    QString m_receivedPath;
    QString m_launchCounterPath;
    QString m_gatesPath;
};
