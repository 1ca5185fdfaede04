#pragma once

#include "core/json.h"
#include "services/execution_host/execution_host_config.h"
#include "services/execution_host/execution_host_neighbours.h"
#include "services/execution_host/replies/opencode_reply_neighbours.h"
#include "services/skills/skill_component_service.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class ApiService;
class Clock;

// The skills of one command as written for its turn: the verified material
// files in a private folder of the command, the entry points among them, the
// skill ids and the entry points of the components installed for it.
class SkillRuntimeMaterials final : public SkillRuntimeTurn {
public:
    static constexpr const char *kComputerControlSkillId = "skill_kelvra_computer-control";

    using CleanupAction = std::function<QCoro::Task<void>(QString folder)>;

    SkillRuntimeMaterials(QString folder, QStringList files, QStringList entrypoints, QStringList skillIds,
                          QStringList componentEntrypoints, CleanupAction cleanupAction);

    // No folder, nothing listed, a clean-up that does nothing.
    static std::shared_ptr<SkillRuntimeMaterials> empty();

    // Empty when the command has no folder.
    const QString &folder() const { return m_folder; }
    const QStringList &files() const { return m_files; }
    const QStringList &entrypoints() const { return m_entrypoints; }
    const QStringList &skillIds() const { return m_skillIds; }
    bool cleaned() const { return m_cleaned; }

    bool hasMaterials() const;
    bool hasRuntime() const;
    bool usesComputerControl() const override;
    QStringList componentEntrypoints() const override { return m_componentEntrypoints; }
    // The prompt behind the "<kelvra-runtime>" block that tells the agent
    // where its files are; unchanged without any runtime.
    QString composeOpenCodePrompt(const QString &prompt) const override;
    // The first call deletes the folder; later calls do nothing, also when
    // the first one failed (the next clearing of the root removes it then).
    QCoro::Task<void> cleanup() override;

private:
    QString m_folder;
    QStringList m_files;
    QStringList m_entrypoints;
    QStringList m_skillIds;
    QStringList m_componentEntrypoints;
    CleanupAction m_cleanupAction;
    bool m_cleaned = false;
};

struct SkillRuntimeMaterialServiceOptions {
    // "Runtime/Skills" below the data folder when empty.
    QString root = {};
    // The system clock when none.
    Clock *clock = nullptr;
    // For the service's own component installer.
    SkillComponentServiceOptions components = {};
};

// Asks the cloud for a worker command's skill materials, verifies each file's
// SHA-256, writes them into a folder of the command below the root (folders
// open to the current user alone) and installs the components it names.
// Every failure leaves no partial folder behind. The execution host empties
// the root when it starts and deletes it when it stops.
class SkillRuntimeMaterialService final : public HostSkillMaterials, public OpenCodeSkillMaterials {
public:
    SkillRuntimeMaterialService(ApiService &api, ExecutionHostConfig config,
                                SkillRuntimeMaterialServiceOptions options = {});
    ~SkillRuntimeMaterialService() override;

    const QString &root() const;

    // ArgumentError "skill runtime command context is incomplete" when an
    // argument is blank; the request's, a component's or a material's
    // failure otherwise.
    QCoro::Task<std::shared_ptr<SkillRuntimeTurn>> materialize(QString commandId, QString leaseToken,
                                                               QString workerId) override;
    QCoro::Task<std::shared_ptr<SkillRuntimeMaterials>> materializeTurn(QString commandId, QString leaseToken,
                                                                        QString workerId);
    QCoro::Task<void> cleanupStale() override;
    QCoro::Task<void> cleanupAll() override;

    // The file name a material is written under, and the folder name of a
    // command id: only A-Z, a-z, 0-9, ".", "_" and "-" survive.
    static QString safeFileName(const QString &name);
    static QString safeSegment(const QString &commandId);

    struct State;

private:
    std::shared_ptr<State> m_state;
};
