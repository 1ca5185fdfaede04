#pragma once

#include "core/completer.h"
#include "core/date_time.h"
#include "core/json.h"
#include "core/lifetime.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <chrono>

class AgentDiagnosticLogService;
class ApiService;
class Clock;
class DeviceRegistryService;
namespace api_routes {
class ReplyRuleRoutes;
}

// Where the warm-up leaves the skill marketplace's answers: the
// marketplace's own caches, which the skills work provides.
class SkillMarketplaceCacheSink {
public:
    virtual ~SkillMarketplaceCacheSink() = default;
    // A discovery answer, under its category.
    virtual QCoro::Task<void> saveDiscovery(Json response, QString category) = 0;
    // The installed-skills answer of the account.
    virtual QCoro::Task<void> saveInstalled(QString account, Json response) = 0;
};

struct SettingsCacheWarmupServices {
    Clock &clock;
    DeviceRegistryService &devices;
    // The reply-rule routes of the client warm() is given; they keep the
    // global rules as their local copy themselves.
    api_routes::ReplyRuleRoutes &replyRules;
    // None until the skill marketplace keeps caches: the skill answers are
    // then not asked for.
    SkillMarketplaceCacheSink *skills;
    // Where the swallowed request failures are recorded.
    AgentDiagnosticLogService &diagnostics;
};

// Refreshes the caches the settings screens show first, after sign-in: the
// global reply rules, the device list, the skill discovery feed and the
// installed skills, fetched at once. Per account one run at a time (callers
// that arrive while it runs share it), and none within 120 s of the last
// completed one. A run never fails: each request's error is recorded and
// dropped, and the run still counts as completed.
class SettingsCacheWarmupService {
public:
    static constexpr std::chrono::seconds kMinimumInterval{120};

    // Everything named must outlive the service and its runs.
    explicit SettingsCacheWarmupService(SettingsCacheWarmupServices services);
    ~SettingsCacheWarmupService();
    SettingsCacheWarmupService(const SettingsCacheWarmupService &) = delete;
    SettingsCacheWarmupService &operator=(const SettingsCacheWarmupService &) = delete;

    // Nothing without an account cache id or a token (the user token, else
    // the client's fixed token). The client, the one of the reply-rule
    // routes, must outlive the run.
    QCoro::Task<void> warm(ApiService &api);

private:
    struct Run {
        quint64 id = 0;
        Completer<void> done;
    };

    SettingsCacheWarmupServices m_services;
    QHash<QString, DateTime> m_lastCompleted;
    QHash<QString, Run> m_running;
    quint64 m_nextRunId = 0;
    Lifetime m_lifetime;
};
