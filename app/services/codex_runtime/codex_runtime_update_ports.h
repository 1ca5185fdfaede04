#pragma once

#include "agent_kernel/kernel_model_option.h"
#include "services/codex_runtime/codex_runtime_store.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>

class CodexKernelManager;
struct CodexRuntimeManifest;

// What the runtime updater uses of the runtime store.
class CodexRuntimeInstallations {
public:
    virtual ~CodexRuntimeInstallations() = default;

    virtual QCoro::Task<void> initialize() = 0;
    virtual QCoro::Task<QString> currentVersion(QString applicationFolder) = 0;
    virtual QCoro::Task<void> retainOnlySelected(QString applicationFolder) = 0;
    virtual QString downloadsDirectory() const = 0;
    virtual QString updateStateFile() const = 0;
    virtual QString versionDirectory(const QString &version) const = 0;
    virtual QCoro::Task<bool> isInstalled(CodexRuntimeManifest manifest) = 0;
    virtual QCoro::Task<QString> installStaged(CodexRuntimeManifest manifest, QString archiveFile) = 0;
    virtual QCoro::Task<void> activate(QString version) = 0;
    virtual QCoro::Task<QString> rollback(QString failedVersion) = 0;
};

// The runtime store itself.
class StoreCodexRuntimeInstallations final : public CodexRuntimeInstallations {
public:
    explicit StoreCodexRuntimeInstallations(CodexRuntimeStore store);

    QCoro::Task<void> initialize() override;
    QCoro::Task<QString> currentVersion(QString applicationFolder) override;
    QCoro::Task<void> retainOnlySelected(QString applicationFolder) override;
    QString downloadsDirectory() const override;
    QString updateStateFile() const override;
    QString versionDirectory(const QString &version) const override;
    QCoro::Task<bool> isInstalled(CodexRuntimeManifest manifest) override;
    QCoro::Task<QString> installStaged(CodexRuntimeManifest manifest, QString archiveFile) override;
    QCoro::Task<void> activate(QString version) override;
    QCoro::Task<QString> rollback(QString failedVersion) override;

private:
    CodexRuntimeStore m_store;
};

// What the runtime updater uses of the Codex kernel: the maintenance gate
// that is the only way to switch runtimes, the sign-in state and the model
// catalogue.
class CodexRuntimeKernelGate {
public:
    virtual ~CodexRuntimeKernelGate() = default;

    // Runs the action while no turn runs; false, without running it, when
    // the kernel is busy.
    virtual QCoro::Task<bool> runIdleRuntimeMaintenance(std::function<QCoro::Task<void>()> action) = 0;
    virtual bool isSignedIn() const = 0;
    virtual QCoro::Task<QList<KernelModelOption>> listModels() = 0;
};

// The process's Codex kernel manager.
class ManagerCodexRuntimeKernelGate final : public CodexRuntimeKernelGate {
public:
    explicit ManagerCodexRuntimeKernelGate(CodexKernelManager &manager);

    QCoro::Task<bool> runIdleRuntimeMaintenance(std::function<QCoro::Task<void>()> action) override;
    bool isSignedIn() const override;
    QCoro::Task<QList<KernelModelOption>> listModels() override;

private:
    CodexKernelManager &m_manager;
};

// Tries a runtime out: launches its app server once from exactly that
// executable and asks it for the account and one page of models. False for
// any failure; never raises.
using CodexRuntimeProbe = std::function<QCoro::Task<bool>(QString executable, QString clientVersion, bool signedIn)>;

// The probe against the real program: the handshake with the client version,
// "account/read" (15 s) and "model/list" (20 s). While the user is signed
// in, an answer without an account fails the probe.
QCoro::Task<bool> probeCodexAppServer(QString executable, QString clientVersion, bool signedIn);
