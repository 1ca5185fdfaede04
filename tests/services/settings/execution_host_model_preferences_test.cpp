// The settings as the execution host sees them: the Codex catalogue on its
// way from the runtime updater through the model preferences to the catalogue
// the host publishes, and the user's endpoint with its models.

#include "services/settings/execution_host_model_preferences.h"

#include "services/codex_runtime/codex_runtime_update_service.h"
#include "services/execution_host/worker/worker_registration.h"
#include "services/settings/api_endpoint_service.h"
#include "services/settings/model_preferences_service.h"

#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "services/codex_runtime/codex_runtime_update_fakes.h"
#include "support/event_loop.h"
#include "support/execution_host_fixture.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Joins the preference services under test to the fake cloud and fake Codex of the fixture. The
// base parts are built before the members, so the services below can take the fixture's clock by
// reference.
class ExecutionHostModelPreferencesTest : public ::testing::Test, public ExecutionHostFixture {
protected:
    // Puts the worker in the state of one already started and known to the cloud, with a signed-in
    // Codex that lists only gpt-live. A test that needs another model has to bring it in through
    // the preferences.
    ExecutionHostModelPreferencesTest()
    {
        cloud.on("POST", q("/api/workers/kernel-catalogs"), FakeResponse::json(200, R"({"ok":true})"));
        state->workerId = q("local_desktop_dev1");
        state->started = true;
        // What the running Codex lists live.
        fakes.codex->executable = q("/opt/codex");
        fakes.codex->account = KernelAccountStatus{KernelAccountState::signedIn};
        fakes.codex->models = {KernelModelOption{.id = q("gpt-live")}};
    }

    // Walks the recorded posts in order and keeps the ids of the latest Codex one, in the order
    // published. The result is empty before the first such post, and also when the latest one
    // carried an empty catalogue.
    QStringList publishedCodexIds() const
    {
        QStringList ids;
        for (const FakeRequest &request : cloud.requests("POST", q("/api/workers/kernel-catalogs"))) {
            const Json body = request.json();
            if (body["kernel_type"] != "codex")
                continue;
            // Cleared for each Codex post, so a later publication replaces the earlier ids instead
            // of adding to them.
            ids.clear();
            for (const Json &entry : body["catalog"])
                ids.append(json::text(entry, "id"));
        }
        return ids;
    }

    // Fixed answers for the device id and the Codex version, so the registration runs no program
    // to learn them.
    WorkerRegistrationOptions registrationOptions() const
    {
        WorkerRegistrationOptions options;
        options.deviceId = []() -> QCoro::Task<QString> { co_return q("dev1"); };
        options.codexVersion = [](QString executable) -> QCoro::Task<QString> {
            Q_UNUSED(executable);
            co_return q("codex-cli 0.47.0");
        };
        return options;
    }

    // The stores and the broadcast come before the services that hold references to them. Members
    // are destroyed in reverse order, so the services go first.
    MemoryPreferenceStore preferences;
    MemoryCredentialStore credentials;
    ModelPreferencesService::CodexModelUpdates codexModelUpdates;
    ModelPreferencesService models{preferences, codexModelUpdates, clock};
    ApiEndpointService endpoint{preferences, credentials, ApiEndpointServiceOptions{.clock = &clock}};
    TempDir runtimeDir;
};

// Runs the whole chain: the updater installs a runtime, saves its models in the preferences, and
// the broadcast of that save makes the registration publish.
TEST_F(ExecutionHostModelPreferencesTest, TheModelsOfANewRuntimeAppearInTheHostsPublishedCatalogue)
{
    ExecutionHostNeighbours neighbours = fakes.neighbours();
    neighbours.modelPreferences = std::make_shared<ExecutionHostModelPreferences>(models, endpoint);
    WorkerRegistration registration(*state, neighbours, registrationOptions());
    // Subscribed before the update check, because the publication expected below is set off by the
    // save made during that check.
    registration.subscribeToCodexModelUpdates();

    const QString root = runtimeDir.filePath(q("Runtime/Codex"));
    CodexRuntimeUpdateOptions updaterOptions;
    auto source = std::make_unique<FakeCodexReleaseSource>();
    source->latestVersion = q("0.47.0");
    updaterOptions.source = std::move(source);
    updaterOptions.installations = std::make_unique<FakeCodexInstallations>(root);
    auto kernel = std::make_unique<FakeCodexKernelGate>();
    // The new runtime lists gpt-new as default and gpt-live second, while the host's own Codex
    // lists only gpt-live. The published order, gpt-live then gpt-new, therefore shows live models
    // put first and saved ones appended without a duplicate.
    kernel->models = {KernelModelOption{.id = q("gpt-new"), .isDefault = true}, KernelModelOption{.id = q("gpt-live")}};
    updaterOptions.kernel = std::move(kernel);
    // The same preferences object the host reads from; with another one the broadcast would not
    // reach the registration.
    updaterOptions.modelOptions = &models;
    updaterOptions.diagnosticLog = &log;
    updaterOptions.clock = &clock;
    updaterOptions.probe = [](QString executable, QString clientVersion, bool signedIn) -> QCoro::Task<bool> {
        Q_UNUSED(executable);
        Q_UNUSED(clientVersion);
        Q_UNUSED(signedIn);
        co_return true;
    };
    updaterOptions.applicationVersion = [] { return q("1.0.0"); };
    updaterOptions.applicationFolder = runtimeDir.filePath(q("app"));
    updaterOptions.layout = windows;
    CodexRuntimeUpdateService updater(std::move(updaterOptions));

    waitForTask(updater.checkNow());
    ASSERT_EQ(updater.snapshot().currentVersion, q("0.47.0"));

    // The saved catalogue is stored, and the host, told of it, publishes
    // what Codex lists now followed by the saved models it does not list.
    EXPECT_EQ(models.readSelectedCodexModel(), q("gpt-new"));
    // The publication is a request of its own that may still be under way when checkNow() ends, so
    // the test polls the recorded posts.
    ASSERT_TRUE(waitUntil([&] { return !publishedCodexIds().isEmpty(); }));
    EXPECT_EQ(publishedCodexIds(), (QStringList{q("gpt-live"), q("gpt-new")}));
}

// Two models are stored from the start, so what decides between an empty snapshot and a full one
// is the endpoint and its key, not the models.
TEST_F(ExecutionHostModelPreferencesTest, TheUsersEndpointModelsAreThisDesktopsOwnCatalogueOnlyWithAKey)
{
    ExecutionHostNeighbours neighbours = fakes.neighbours();
    neighbours.modelPreferences = std::make_shared<ExecutionHostModelPreferences>(models, endpoint);
    WorkerRegistration registration(*state, neighbours, registrationOptions());
    (void)models.replaceUserApiModels({q("m1"), q("m2")}, models.ensureUserApiEndpointId(), q("gw.example"));

    EXPECT_EQ(waitForTask(registration.loadUserApiCatalogSnapshot()), UserApiCatalogSnapshot{})
        << "no endpoint saved yet";

    // A key an older version left in the preference file counts once moved.
    waitForTask(endpoint.save(q("https://gw.example"), QString(), q("m1")));
    // Written straight into the preference store, past the endpoint service, which is how a key
    // from before the move to the credential store looks.
    ASSERT_TRUE(preferences.setString(q("api_endpoint.auth_token"), q("sk-old")));
    const UserApiCatalogSnapshot snapshot = waitForTask(registration.loadUserApiCatalogSnapshot());
    EXPECT_EQ(snapshot.authState, q("logged_in"));
    QStringList ids;
    for (const KernelModelOption &option : snapshot.catalog)
        ids.append(option.id);
    EXPECT_EQ(ids, (QStringList{q("m1"), q("m2")}));
    // Loading the snapshot moved the key: it is now in the credential store under the same name
    // and gone from the preferences.
    EXPECT_EQ(credentials.values().value(q("api_endpoint.auth_token")), q("sk-old"));
    EXPECT_FALSE(preferences.contains(q("api_endpoint.auth_token")));
}

} // namespace
