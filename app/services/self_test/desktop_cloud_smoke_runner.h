#pragma once

#include "agent_kernel/ai_kernel.h"
#include "agent_kernel/kernel_model_option.h"
#include "core/date_time.h"
#include "core/json.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

class Clock;
class DesktopCloudSmokeApi;

// What one cloud development self-test found.
struct DesktopCloudSmokeResult {
    bool ok = false;
    DateTime startedAt;
    DateTime finishedAt;
    QString stage;
    QString sessionId;
    QString commandId;
    QString workspaceId;
    QString workerKind;
    QString fileName;
    qint64 fileSize = 0;
    qint64 quotaBytes = 0;
    QString kernelType;
    QString modelId;
    QString reasoningEffort;
    bool isolatedSessionCleaned = false;
    QString error;

    // The result document: the keys in their fixed order, the optional ones
    // only when they hold something.
    Json toJson() const;
};

// The reasoning effort a Codex probe turn asks for: the model's default when
// it lists none, else the lightest of the known efforts it supports, else its
// first one.
QString smokeReasoningEffort(const KernelModelOption &model);

// Proves the account's cloud development path from this desktop: a probe
// session bound to the cloud project, one turn that must reply with a marker
// and send back a file, the file downloaded, the session's cloud machine
// checked, and the probe session deleted on every path past its creation.
// Its owner awaits run() and keeps the runner and the API alive until then.
class DesktopCloudSmokeRunner {
public:
    struct Options {
        AiKernel kernel = AiKernel::kelvra;
        std::chrono::milliseconds timeout = std::chrono::seconds(600);
        std::chrono::milliseconds pollInterval = std::chrono::seconds(2);
        // The whole run's limit, checked as each stage begins: a run that
        // passes it fails in the stage it reached.
        std::chrono::milliseconds deadline = std::chrono::seconds(900);
        // The outbox's client message id for the session.
        std::function<QString(const QString &sessionId)> clientMessageId;
    };

    DesktopCloudSmokeRunner(DesktopCloudSmokeApi &api, Clock &clock, Options options);

    // Never raises: every failure becomes the result.
    QCoro::Task<DesktopCloudSmokeResult> run();

    // The epoch microseconds, "_", and a secure random number below
    // 2,147,483,647 in base 36.
    static QString newProbeId(const Clock &clock);

private:
    struct Probe;
    QCoro::Task<void> runStages(Probe &probe);
    QCoro::Task<void> waitForReplyAndFile(Probe &probe);
    void enterStage(Probe &probe, const char *stage) const;

    DesktopCloudSmokeApi &m_api;
    Clock &m_clock;
    Options m_options;
};
