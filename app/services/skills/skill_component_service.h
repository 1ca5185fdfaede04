#pragma once

#include "core/json.h"
#include "core/keyed_single_flight.h"
#include "platform/program_invocation.h"
#include "services/skills/skill_component_manifest.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ApiService;
class Clock;

// Which components this system installs and how it runs their bootstrap
// scripts; the platform layer gives the real one, tests inject their own.
struct SkillComponentPlatformProfile {
    QString platform;
    std::function<ProgramInvocation(const QString &bootstrapFile, const QString &componentRoot)> bootstrap;

    static SkillComponentPlatformProfile current();
};

struct SkillComponentServiceOptions {
    // The "Components" folder; below the data folder when empty.
    QString root = {};
    // The system clock when none.
    Clock *clock = nullptr;
    std::optional<SkillComponentPlatformProfile> platform = std::nullopt;
    std::chrono::milliseconds bootstrapWait = std::chrono::seconds(1800);
    // The most an archive may expand to, counted as its data expands
    // whatever its headers declare (2 GiB).
    qint64 maxExpandedBytes = qint64(2) << 30;
};

// Downloads a skill's component from the cloud, verifies it against its
// manifest, unpacks it into "<root>/<component id>/<version>", runs its
// bootstrap once and gives its entry point. A version whose receipt matches
// is reused without any network access; one whose receipt cannot be read is
// installed again. Installations of one component version share one run
// within this service.
//
// On disk a version is absent, being staged under hidden temporary names
// (removed on every failure), or installed with its receipt. A bootstrap
// that fails or outlives its wait (its process tree is then ended) leaves no
// version behind.
class SkillComponentService {
public:
    explicit SkillComponentService(ApiService &api, SkillComponentServiceOptions options = {});
    ~SkillComponentService();
    SkillComponentService(const SkillComponentService &) = delete;
    SkillComponentService &operator=(const SkillComponentService &) = delete;

    const QString &root() const;

    // Reads the manifest (FormatError as SkillComponentManifest::fromJson)
    // and installs it.
    QCoro::Task<InstalledSkillComponent> ensureFromJson(Json manifest);
    // UnsupportedOperationError "skill component is unavailable on this
    // platform" for a component of another platform; every other failure
    // with the texts of its step.
    QCoro::Task<InstalledSkillComponent> ensureInstalled(SkillComponentManifest manifest);

    struct Settings;

private:
    std::shared_ptr<const Settings> m_settings;
    KeyedSingleFlight<QString, InstalledSkillComponent> m_installs;
};
