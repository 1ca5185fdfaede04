#pragma once

#include "agent_kernel/codex/codex_process_launcher.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/date_time.h"
#include "core/environment.h"
#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>

class Clock;

// What one Codex self-test found.
struct DesktopCodexSmokeResult {
    bool ok = false;
    QString stage;
    DateTime startedAt;
    DateTime finishedAt;
    QString executable;
    bool healthCheckPassed = false;
    bool signedIn = false;
    QString accountType;
    QString planType;
    qint64 modelCount = 0;
    QString selectedModel;
    QString selectedEffort;
    QStringList supportedEfforts;
    bool turnCompleted = false;
    bool commandActivityReceived = false;
    bool commandArtifactVerified = false;
    bool approvalRequestReceived = false;
    bool adapterStreamReceived = false;
    bool adapterParagraphBoundaryReceived = false;
    bool adapterFinalReceived = false;
    bool remoteParagraphSegmentReceived = false;
    bool uiStreamReceived = false;
    bool uiFinalReceived = false;
    QString error;

    Json toJson() const;
};

// The turn's model: the first listed model that is not hidden and is the
// default, else the first one not hidden. StateError "codex_model_list_empty"
// when every model is hidden.
KernelModelOption selectDesktopCodexSmokeModel(const QList<KernelModelOption> &models);
// "low", "medium" or "high" when the model supports one (in that order), else
// its default when supported, else "" (the kernel's own default).
QString selectDesktopCodexSmokeEffort(const KernelModelOption &model);

// Runs one Codex turn from end to end the way the execution host runs it: the
// app server started, account and models read, a turn in a scratch folder
// that must run a shell command, its reply followed through the event relay
// to the local and the remote sink. Never raises; everything it started is
// gone when it returns. Past the deadline it fails in the stage it reached; a
// clean-up that fails turns the result into a failure that says so.
QCoro::Task<DesktopCodexSmokeResult>
runDesktopCodexSmokeTurn(CodexProcessLauncher launcher, Clock &clock,
                         std::chrono::microseconds deadline = std::chrono::seconds(900));

// The Codex self-test as "KELVRA_HEADLESS_SMOKE_TEST" "desktop_codex" asks:
// the result document written to "KELVRA_HEADLESS_RESULT_PATH" or the user's
// temporary folder. Gives the exit code; 1 with one "[self-test] result write
// failed: …" line when the document has no place.
QCoro::Task<int> runDesktopCodexSmoke(EnvironmentMap environment, CodexProcessLauncher launcher, Clock &clock);
