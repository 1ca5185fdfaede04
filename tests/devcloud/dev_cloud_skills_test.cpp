/*
 * Follows a skill's files and components from the development cloud to the worker's disk. A turn
 * posted with skill ids comes back to the scripted worker as a command, and that command's id and
 * lease token are what the material service presents to fetch the files. Components enter the
 * cloud through an admin request or are offered by its marketplace, and are unpacked below a
 * temporary folder. The fixture must have registered and connected the worker first, since the
 * commands arrive over its connection.
 */
#include "services/cloud/api_service.h"
#include "services/skills/skill_marketplace_install.h"
#include "services/skills/skill_runtime_material_service.h"

#include "scripted_worker.h"
#include "support/dev_cloud_process.h"
#include "support/event_loop.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// The scripted worker registers under this id and the material requests are made with it, so both
// speak for the worker that holds the command's lease.
const QString kSkillWorker = QStringLiteral("local_desktop_device-skills");

// A turn that names skills reaches the worker, whose material service then
// fetches the skills' files for that command from the development cloud.
class DevCloudSkillsTest : public ::testing::Test {
protected:
    // The order is fixed: signing in needs a started cloud, the worker needs the token, and it is
    // registered before it connects. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
        token = json::text(cloud.signIn(), "token");
        worker = std::make_unique<ScriptedWorker>(cloud, token, kSkillWorker);
        ASSERT_TRUE(worker->registerWorker());
        ASSERT_TRUE(worker->connect());
    }

    // Posts a turn and returns its command, already acknowledged. The session name also serves as
    // the idempotency key and, with a prefix, as the client turn id: s-skill gives ct-s-skill.
    // Each call within a test therefore needs a session of its own. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    Json commandOfTurn(const QString &session, const Json &skillIds)
    {
        const Json body = {{"client_turn_id", QString(QStringLiteral("ct-") + session).toStdString()}, {"text", "Summarise"},
                           {"attachment_ids", Json::array()}, {"agent_profile_revision", 1},
                           {"kernel_type", "kelvra"}, {"model_source", "kelvra"}, {"model_id", ""},
                           {"reasoning_effort", ""}, {"skill_ids", skillIds},
                           {"client_created_at", "2024-05-06T07:08:09Z"}};
        // Counted before the post. With one command already received the wait below asks for two;
        // a count taken afterwards might include the new command and wait for one more that nobody
        // sends.
        const int before = int(worker->ofType("worker_command").size());
        EXPECT_EQ(cloud.send("POST", QStringLiteral("/api/v1/sessions/%1/turns").arg(session), body,
                             {{"Authorization", "Bearer " + token.toUtf8()}, {"Idempotency-Key", session.toUtf8()}})
                      .status,
                  202);
        EXPECT_TRUE(worker->waitFor("worker_command", before + 1));
        const Json command = worker->last("worker_command");
        worker->ack(command);
        return command;
    }

    // Declared before the worker that is built on it, so the worker is destroyed first.
    DevCloudProcess cloud;
    QString token;
    std::unique_ptr<ScriptedWorker> worker;
    TempDir dir;
};

} // namespace

TEST_F(DevCloudSkillsTest, ACommandThatUsesASkillGetsItsMaterialsFromTheCloud)
{
    // A local copy lets the token provider hold the token by value; a member named inside the
    // lambda would be reached through the fixture instead.
    const QString userToken = token;
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.userTokenProvider = [userToken] {
                       return std::optional<QString>(userToken);
                   }});
    SkillRuntimeMaterialServiceOptions options;
    options.root = dir.filePath(QStringLiteral("Runtime/Skills"));
    options.components.root = dir.filePath(QStringLiteral("Components"));
    SkillRuntimeMaterialService materials(api, ExecutionHostConfig{}, options);

    // The turn names two skills, but the id "other" yields no file and is left out of the turn's
    // skill ids, as the checks below show.
    const Json command = commandOfTurn(QStringLiteral("s-skill"), Json::array({"skill_devcloud_sample", "other"}));
    const QString commandId = json::text(command, "id");
    const auto turn = waitForTask(materials.materializeTurn(commandId, json::text(command, "lease_token"), kSkillWorker));
    ASSERT_EQ(turn->files().size(), 1);
    QFile file(turn->files().first());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().startsWith("# Sample skill"));
    EXPECT_EQ(turn->skillIds(), QStringList{QStringLiteral("skill_devcloud_sample")});
    EXPECT_TRUE(turn->composeOpenCodePrompt(QStringLiteral("Summarise")).contains(turn->folder()));
    // Cleanup deletes the turn's folder from disk. The turn object still answers folder()
    // afterwards, which is how the next line can look for it.
    waitForTask(turn->cleanup());
    EXPECT_FALSE(QDir(turn->folder()).exists());

    // Another lease is refused; a turn without skills has nothing to write.
    EXPECT_EQ(waitForError(materials.materialize(commandId, QStringLiteral("stale-lease"), kSkillWorker)),
              QStringLiteral("skill runtime material request failed: HTTP 409 lease superseded"));
    const Json plain = commandOfTurn(QStringLiteral("s-plain"), Json::array());
    const auto none = waitForTask(
        materials.materializeTurn(json::text(plain, "id"), json::text(plain, "lease_token"), kSkillWorker));
    // A turn without skills still gives an object to ask, not a null pointer; it just reports that
    // it has no runtime.
    EXPECT_FALSE(none->hasRuntime());
}

TEST_F(DevCloudSkillsTest, APublishedComponentReachesTheCommandsThatNameItsSkillAndInstallsFromDl)
{
    // The entry's path is the one the published entrypoint names, and its mode marks the script as
    // executable.
    const QByteArray archive =
        zipArchive({ZipEntry::file(QStringLiteral("bin/control.sh"), "#!/bin/sh\necho controlled\n", 0755)});
    const Json published{{"skill_id", "skill_kelvra_computer-control"},
                         {"component_id", "computer-control"},
                         {"version", "1.2.3"},
                         {"platform", "linux-x64"},
                         {"entrypoint", "bin/control.sh"},
                         {"archive_base64", archive.toBase64().toStdString()}};
    // The cloud builds the download path from the published fields: computer-control, linux-x64
    // and 1.2.3 become computer-control-linux-x64-1.2.3.zip behind a fixed prefix.
    const DevCloudAnswer answer = cloud.admin("POST", QStringLiteral("/devcloud/skill-components"), published);
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    EXPECT_EQ(json::text(answer.json()["component"], "download_path"),
              QStringLiteral("/dl/kelvra-component-computer-control-linux-x64-1.2.3.zip"));
    // Only the development cloud's admin may publish.
    EXPECT_EQ(cloud.send("POST", QStringLiteral("/devcloud/skill-components"), published).status, 403);

    const QString userToken = token;
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.userTokenProvider = [userToken] {
                       return std::optional<QString>(userToken);
                   }});
    SkillRuntimeMaterialServiceOptions options;
    options.root = dir.filePath(QStringLiteral("Runtime/Skills"));
    options.components.root = dir.filePath(QStringLiteral("Components"));
    // Set by hand to the platform published above, so the component matches whatever machine the
    // test runs on.
    options.components.platform = SkillComponentPlatformProfile{QStringLiteral("linux-x64"), {}};
    SkillRuntimeMaterialService materials(api, ExecutionHostConfig{}, options);

    const Json command = commandOfTurn(QStringLiteral("s-control"), Json::array({"skill_kelvra_computer-control"}));
    const auto turn = waitForTask(
        materials.materializeTurn(json::text(command, "id"), json::text(command, "lease_token"), kSkillWorker));
    EXPECT_TRUE(turn->usesComputerControl());
    ASSERT_EQ(turn->componentEntrypoints().size(), 1);
    QFile entrypoint(turn->componentEntrypoints().first());
    ASSERT_TRUE(entrypoint.open(QIODevice::ReadOnly)) << entrypoint.fileName().toStdString();
    // Equal bytes show that the archive was fetched and unpacked, not merely that a path was
    // reported.
    EXPECT_EQ(entrypoint.readAll(), QByteArray("#!/bin/sh\necho controlled\n"));

    // A command without the skill gets no component.
    const Json plain = commandOfTurn(QStringLiteral("s-other"), Json::array({"skill_devcloud_sample"}));
    const auto other = waitForTask(
        materials.materializeTurn(json::text(plain, "id"), json::text(plain, "lease_token"), kSkillWorker));
    // The same service has just supplied the component to the previous turn, so an empty list
    // shows that components follow the skills each command names.
    EXPECT_TRUE(other->componentEntrypoints().isEmpty());
    EXPECT_FALSE(other->usesComputerControl());
}

// The marketplace offers the computer-control skill with a component for
// this machine's platform: adding it installs the component, and a command
// naming it carries the same component. Its entry point is a script that
// refuses to act outside a computer-control run.
TEST_F(DevCloudSkillsTest, TheMarketplacesComputerControlSkillInstallsItsComponentWhenAdded)
{
    const QString control = QStringLiteral("skill_kelvra_computer-control");
    const Json discovery = cloud.sendAs(token, "GET", QStringLiteral("/api/skills/discovery")).json();
    const Json listed = discovery.value("recommended", Json::array());
    // The skill has to be on offer before it is added, so a failure here points at the listing and
    // not at the installation.
    ASSERT_TRUE(std::any_of(listed.begin(), listed.end(),
                            [&](const Json &skill) { return json::text(skill, "id") == control; }))
        << discovery.dump();

    const QString userToken = token;
    ApiService api(cloud.url(), QString(), ApiServiceOptions{.userTokenProvider = [userToken] {
                       return std::optional<QString>(userToken);
                   }});
    // Uses the same Components folder as the material service further down. That is why the turn
    // can report the very entry point installed here.
    SkillComponentInstallers installers(SkillComponentServiceOptions{.root = dir.filePath(QStringLiteral("Components"))});
    waitForTask(installSkillWithComponent(installers, api, control, 0));
    // The installed path is made of the component's id, its version and its entry point, below the
    // installers' root.
    const QString entrypoint = dir.filePath(QStringLiteral("Components/computer-control/1.0.0/computer-control.sh"));
    ASSERT_TRUE(QFile::exists(entrypoint));
    // Adding the skill has two effects: the component lands on disk, and the account's list in the
    // cloud names the skill.
    const Json installed = cloud.sendAs(token, "GET", QStringLiteral("/api/skills/installed")).json();
    ASSERT_EQ(installed["skills"].size(), 1u) << installed.dump();
    EXPECT_EQ(json::text(installed["skills"][0], "id"), control);

    SkillRuntimeMaterialServiceOptions options;
    options.root = dir.filePath(QStringLiteral("Runtime/Skills"));
    options.components.root = dir.filePath(QStringLiteral("Components"));
    SkillRuntimeMaterialService materials(api, ExecutionHostConfig{}, options);
    const Json command = commandOfTurn(QStringLiteral("s-control"), Json::array({control.toStdString()}));
    const auto turn = waitForTask(
        materials.materializeTurn(json::text(command, "id"), json::text(command, "lease_token"), kSkillWorker));
    EXPECT_TRUE(turn->usesComputerControl());
    EXPECT_EQ(turn->componentEntrypoints(), QStringList{entrypoint});

    QProcess run;
    // The script is handed to sh as an argument, so running it does not depend on its executable
    // bit.
    run.start(QStringLiteral("sh"), {entrypoint, QStringLiteral("open the calculator")});
    ASSERT_TRUE(run.waitForFinished(10000));
    // Nothing in this test starts a computer-control run, so the script refuses. The exit code is
    // read after waitForFinished has confirmed that the process ended.
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_EQ(run.readAllStandardError().trimmed(), QByteArray("No computer-control run is active."));
}
