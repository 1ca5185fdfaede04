#pragma once

#include "services/skills/skill_component_service.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>

class ApiService;

// The marketplace's component installers, one per cloud address and
// account, kept for the whole process so that one component version is
// installed once at a time whichever screen asks. The composition root holds
// the one instance.
class SkillComponentInstallers {
public:
    explicit SkillComponentInstallers(SkillComponentServiceOptions options = {});
    ~SkillComponentInstallers();
    SkillComponentInstallers(const SkillComponentInstallers &) = delete;
    SkillComponentInstallers &operator=(const SkillComponentInstallers &) = delete;

    // The installer of the client's base URL and account cache id, made on
    // first use and never removed.
    std::shared_ptr<SkillComponentService> installerFor(ApiService &api);

private:
    SkillComponentServiceOptions m_options;
    std::map<QString, std::shared_ptr<SkillComponentService>> m_installers;
};

// Adds the skill to the account for at most the price the screen showed,
// then installs its component when the answer names one. A skill that was
// added stays added when its component fails; either failure is raised.
QCoro::Task<void> installSkillWithComponent(SkillComponentInstallers &installers, ApiService &api, QString skillId,
                                            qint64 priceMicro);
