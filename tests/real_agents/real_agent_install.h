#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

// Where scripts/install-real-agents puts the agent programs:
// TOVIRA_REAL_AGENTS_DIR, else <XDG cache>/tovira/real-agents.
QString realAgentsFolder();

// One installed agent program, or why the tests cannot run it.
struct RealAgentProgram {
    QString path;
    // Empty when the program can be run.
    QString unavailableReason;

    bool isAvailable() const { return unavailableReason.isEmpty(); }
};

// The Codex version the tests are written against: the one that
// scripts/install-real-agents pins.
QString requiredCodexVersion();

// The native Codex binary of the pinned npm package. Unavailable when the
// test run was told the install failed (TOVIRA_REAL_AGENTS_UNAVAILABLE, set
// by scripts/run-tests), when the binary is not there, or when it reports
// another version than the required one.
RealAgentProgram realCodexProgram();

// The Claude ACP adapter version the tests are written against: the one that
// scripts/install-real-agents pins.
QString requiredClaudeAcpVersion();

// The entry script of the pinned Claude ACP adapter package, with the
// Node.js program to run it by. Unavailable as realCodexProgram, or when
// Node.js is not on the search path.
struct RealClaudeAcp {
    RealAgentProgram entry;
    QString node;
};
RealClaudeAcp realClaudeAcp();

// The OpenCode server version the tests are written against: the one that
// scripts/install-real-agents pins.
QString requiredOpenCodeVersion();

// The native OpenCode server binary of the pinned npm package. Unavailable
// as realCodexProgram.
RealAgentProgram realOpenCodeProgram();

// The running processes whose environment names this home folder: an agent
// started with it and everything that agent started.
QList<qint64> processesWithHome(const QString &home);
