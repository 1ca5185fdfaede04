#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/claude/claude_process_launcher.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/environment.h"
#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class Clock;
class SelfTestDesktopLogin;
struct AccountAgentDefaultState;

// What the program gives the kernel-fixes self-test.
struct DesktopKernelFixSmokeSetup {
    EnvironmentMap environment;
    QString cloudBaseUrl;
    Clock *clock = nullptr;
    // The stored sign-in and the stores it reads (the user's endpoint, the
    // Claude key).
    std::function<std::unique_ptr<SelfTestDesktopLogin>()> login;
    ClaudeProcessLauncher claudeLauncher;
    // The durable agent-event store the relay's cloud copies go through; the
    // application's own under the login's data root when empty.
    QString agentEventDatabase;
    std::chrono::microseconds turnTimeout = std::chrono::seconds(180);
    // The whole run's limit: past it the run fails in the stage it reached,
    // and the clean-up still runs.
    std::chrono::microseconds deadline = std::chrono::seconds(900);
    // Told each stage's name as it begins; for a test that must act while a
    // stage waits.
    std::function<void(const QString &stage)> stageEntered;
};

// The probe turn's model: "sonnet" when listed, else the first one marked as
// default, else the first one. StateError for an empty list.
KernelModelOption selectKernelFixProbeModel(const QList<KernelModelOption> &models);

// Whether a profile shows the probe's choice: Claude Code with that model.
bool kernelFixProfileShowsModel(AiKernel kernel, const QString &modelId, const QString &selectedModel);

// Whether the account default still shows what the probe left there (Claude
// Code, the probe's model, no effort), so that putting the saved default back
// undoes only the test's own change.
bool kernelFixDefaultNeedsRestore(const AccountAgentDefaultState &current, const QString &selectedModel);

// The kernel-fixes self-test without its document written: the result map
// with its keys in the order first set.
QCoro::Task<Json> runDesktopKernelFixSmokeDocument(DesktopKernelFixSmokeSetup setup);

// "KELVRA_HEADLESS_RESULT_PATH" as given whenever it is set, even empty;
// "tovira-kernel-fixes.json" in the user's temporary folder when it is not.
QString desktopKernelFixResultPath(const EnvironmentMap &environment);

// The kernel-fixes self-test as "KELVRA_HEADLESS_SMOKE_TEST"
// "desktop_kernel_fixes" asks: the document written, 0 when it says ok.
QCoro::Task<int> runDesktopKernelFixSmoke(DesktopKernelFixSmokeSetup setup);
