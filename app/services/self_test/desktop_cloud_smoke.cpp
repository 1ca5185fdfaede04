/*
 * Runs a headless check of the cloud service and hands its outcome to the self-test result writer.
 * The entry point builds an API client from a token in the environment or, without one, from the
 * desktop login. It then either performs a recovery with optional clean-up or runs the full smoke
 * runner for the chosen kernel. Exceptions from these steps become a failed result, and both paths
 * meet at the same disposal and result writing.
 */
#include "services/self_test/desktop_cloud_smoke.h"

#include "core/clock.h"
#include "core/errors.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/routes/api_command_routes.h"
#include "services/cloud/routes/api_session_routes.h"
#include "services/self_test/desktop_cloud_smoke_api.h"
#include "services/self_test/desktop_cloud_smoke_runner.h"
#include "services/self_test/self_test_desktop_login.h"
#include "services/self_test/self_test_result.h"

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

// A missing variable and one of blanks only both read as empty, which callers treat as not set.
QString cloudSmokeVariable(const EnvironmentMap &environment, const char *name)
{
    return environment.value(QString::fromLatin1(name)).trimmed();
}

// The recovery-only mode: the recovery, then the clean-up values.
QCoro::Task<DesktopCloudSmokeResult> runCloudRecoveryOnly(ApiService &api, Clock &clock, QString action,
                                                          QString cleanupSession, QString cleanupCommand)
{
    DesktopCloudSmokeResult result;
    co_await api_routes::runCloudRecovery(api, action, 120s);
    // The command must reach an end state before its session is deleted below. A timeout here
    // throws, so the session is then left in place.
    if (!cleanupCommand.isEmpty())
        co_await waitForCloudCommandTerminal(api, cleanupCommand, clock);
    if (!cleanupSession.isEmpty()) {
        co_await api_routes::deleteSession(api, cleanupSession);
        // Reached only when the deletion did not throw; without a session to clean the flag keeps
        // its default.
        result.isolatedSessionCleaned = true;
    }
    result.ok = true;
    result.stage = QStringLiteral("recovery_complete");
    result.sessionId = cleanupSession;
    result.commandId = cleanupCommand;
    co_return result;
}

} // namespace

// Polls until the command has ended in whatever way: a failed or expired command satisfies the
// wait just as an executed one does. Errors of the status request itself pass to the caller.
QCoro::Task<void> waitForCloudCommandTerminal(ApiService &api, QString commandId, Clock &clock)
{
    const auto deadline = clock.monotonic() + std::chrono::microseconds(45s);
    while (true) {
        const Json answer = co_await api_routes::getCommandStatus(api, commandId);
        const QString status = json::textForm(answer, "status").trimmed().toLower();
        for (const char *terminal : {"executed", "failed", "cancelled", "expired"}) {
            if (status == QLatin1String(terminal))
                co_return;
        }
        // The deadline is tested after the answer, so a command that has already ended is accepted
        // even when the answer comes late. With 500 ms pauses, 45 s allows roughly 90 requests,
        // and a slow last request can stretch the wait beyond that.
        if (clock.monotonic() >= deadline)
            throw TimeoutError(QStringLiteral("cloud recovery did not finish the active command"), 45s);
        co_await clock.sleep(500ms);
    }
}

QCoro::Task<int> runDesktopCloudSmoke(DesktopCloudSmokeSetup setup)
{
    Clock &clock = setup.clock ? *setup.clock : Clock::system();
    const DateTime startedAt = clock.nowUtc();
    std::optional<QString> path;
    // Declared before the API client, so it is destroyed after it: the client's token provider
    // keeps a plain pointer into this login.
    std::unique_ptr<SelfTestDesktopLogin> login;
    std::unique_ptr<ApiService> api;
    DesktopCloudSmokeResult result;
    try {
        // Settled before any login or network step, so that a failure in those still has a place
        // for its result.
        path = self_test::resultPath(setup.environment, QStringLiteral("KELVRA_HEADLESS_RESULT_PATH"),
                                     QStringLiteral("kelvra-desktop-cloud-smoke.json"));
        ApiServiceOptions apiOptions;
        apiOptions.clock = &clock;
        const QString token = cloudSmokeVariable(setup.environment, "KELVRA_HEADLESS_AUTH_TOKEN");
        if (token.isEmpty()) {
            login = setup.login();
            co_await login->auth().load();
            if (!login->auth().isLoggedIn())
                throw StateError(QStringLiteral("desktop_login_required"));
            AuthService *auth = &login->auth();
            // The token is read from the login at each call instead of being copied once, so the
            // client sees the login's current token.
            apiOptions.userTokenProvider = [auth]() -> std::optional<QString> { return auth->token(); };
            api = std::make_unique<ApiService>(setup.cloudBaseUrl, QString(), std::move(apiOptions));
        } else {
            api = std::make_unique<ApiService>(setup.cloudBaseUrl, token, std::move(apiOptions));
        }

        // Any value that is not blank selects the recovery mode, and the same lower-cased value is
        // passed on as the recovery action.
        const QString recovery = cloudSmokeVariable(setup.environment, "KELVRA_HEADLESS_CLOUD_RECOVERY_ONLY").toLower();
        if (!recovery.isEmpty()) {
            result = co_await runCloudRecoveryOnly(
                *api, clock, recovery, cloudSmokeVariable(setup.environment, "KELVRA_HEADLESS_CLOUD_CLEANUP_SESSION"),
                cloudSmokeVariable(setup.environment, "KELVRA_HEADLESS_CLOUD_CLEANUP_COMMAND"));
            result.startedAt = startedAt;
        } else {
            const QString kernelName = cloudSmokeVariable(setup.environment, "KELVRA_HEADLESS_CLOUD_KERNEL").toLower();
            DesktopCloudSmokeRunner::Options options;
            // An unset kernel means kelvra, and "Codex" matches codex because the name was
            // lower-cased. Any other name throws before the runner is created.
            if (kernelName.isEmpty() || kernelName == QLatin1String("kelvra"))
                options.kernel = AiKernel::kelvra;
            else if (kernelName == QLatin1String("codex"))
                options.kernel = AiKernel::codex;
            else
                throw StateError(QStringLiteral("unsupported cloud smoke kernel: ") + kernelName);
            options.clientMessageId = setup.clientMessageId;
            ApiServiceDesktopCloudSmokeApi smokeApi(*api);
            DesktopCloudSmokeRunner runner(smokeApi, clock, std::move(options));
            result = co_await runner.run();
        }
    } catch (...) {
        // Starts from a fresh result so that nothing half filled is reported, which is why the
        // start time has to be set again.
        result = DesktopCloudSmokeResult{};
        result.startedAt = startedAt;
        result.stage = QStringLiteral("load_desktop_account");
        result.error = self_test::failureText(std::current_exception());
    }
    result.finishedAt = clock.nowUtc();
    // The client goes first because it may still ask the login for a token. Either can be null
    // here when the steps above failed early.
    if (api)
        api->dispose();
    if (login)
        login->dispose();
    if (!path) {
        // No result path could be had (the user's temporary folder is not
        // safe to use): the document cannot be written.
        path = QString();
    }
    co_return self_test::finish(path, result.toJson());
}
