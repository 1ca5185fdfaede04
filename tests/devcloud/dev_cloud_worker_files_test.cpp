// The workspace and file commands of the cloud, run by this desktop's
// execution host as the program's roots make it, against the development
// cloud as a real server on 127.0.0.1: a listing, an import of a chat file,
// an export back into the chat and an uploaded file staged in the command's
// inbox. No agent runs.

#include "main/app_context.h"
#include "main/program_roots.h"

#include "core/sha256.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"

#include "support/dev_cloud_process.h"
#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/map_keychain.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr auto kFilesSession = "s-files";

// Each test gets its own cloud, temporary folder and signed-in program. SetUp brings them up until
// a worker is known to the cloud, run posts a command over HTTP, and the program's worker carries
// it out on the project folder, so the tests can compare the cloud's answer with the files on
// disk.
class DevCloudWorkerFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(cloud.start()) << cloud.error().toStdString();
        // Absolute, because it is sent as the binding and later compared with the start of the
        // local path the worker reports.
        project = QFileInfo(folder.filePath(QStringLiteral("project"))).absoluteFilePath();
        QDir().mkpath(project);
        AppContextOptions options;
        options.applicationSupportRoot = folder.filePath(QStringLiteral("home/data"));
        options.preferencesFile = folder.filePath(QStringLiteral("data/preferences.json"));
        options.diagnosticLogFolder = folder.filePath(QStringLiteral("logs"));
        options.documentsFolder = folder.filePath(QStringLiteral("documents"));
        options.cloudBaseUrl = cloud.url();
        options.keychain = keychain;
        options.executionHost = ExecutionHostConfig{};
        roots = std::make_unique<ProgramRoots>(std::move(options));
        waitForTask(roots->start());
        ASSERT_EQ(waitForTask(roots->context().auth().login(cloud.account(), cloud.password())), std::nullopt);
        // The worker may show up in the cloud some time after the login, so a test starts only
        // once it is listed there.
        ASSERT_TRUE(waitUntil([&] { return !cloud.state()["workers"].empty(); }, std::chrono::seconds(20)));
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even after a failed assertion in SetUp, and if the cloud did
        // not start there are no roots to stop. Stopping happens here while the cloud member still
        // exists, as the members are destroyed only later.
        if (roots) {
            EXPECT_EQ(waitForError(roots->stop()), std::nullopt);
        }
    }

    // Posts the command for the session bound to the project folder (the
    // cloud sends the session's binding with it) and waits until the worker
    // reported it; {status, result}.
    Json run(const char *command, Json params)
    {
        const Json binding{{"session_id", kFilesSession},
                           {"binding_type", "local_project"},
                           {"binding_project_path", project.toStdString()}};
        cloud.sendAs(roots->context().auth().token(), "POST", QStringLiteral("/api/sessions/meta"), binding);
        const Json body{{"session_id", kFilesSession}, {"command", command}, {"params", params}};
        const DevCloudAnswer posted =
            cloud.sendAs(roots->context().auth().token(), "POST", QStringLiteral("/api/commands"), body);
        const QString commandId = json::text(posted.json(), "command_id");
        // Without an id there is nothing to poll; the empty object makes the caller's status check
        // fail at once rather than after the timeout.
        if (commandId.isEmpty())
            return Json::object();
        // Keeps the latest answer polled. After a timeout it is returned as it stands, so the
        // caller's failure message shows the state the command was stuck in.
        Json status;
        waitUntil(
            [&] {
                status = cloud.sendAs(roots->context().auth().token(), "GET", QStringLiteral("/api/commands/") + commandId)
                             .json();
                const QString state = json::text(status, "status");
                return state == QLatin1String("executed") || state == QLatin1String("failed");
            },
            std::chrono::seconds(20));
        return status;
    }

    static Json resultOf(const Json &status)
    {
        // The result is JSON held in a string of the status, so it is parsed a second time; text
        // that is not JSON gives null.
        return json::parse(json::text(status, "result").toUtf8()).value_or(Json());
    }

    // A chat file of the session, uploaded as the phone would.
    QString chatFile(const QString &name, const QByteArray &bytes)
    {
        // Written outside the project folder, so a file later found in the project cannot be this
        // copy.
        const QString path = folder.write(QStringLiteral("phone/") + name, bytes);
        const Json answer = waitForTask(roots->context().api().uploadFilePath(
            QString::fromLatin1(kFilesSession), path, name, QStringLiteral("mobile")));
        return json::text(answer, "file_id");
    }

    // Declared first because the overrides below build their paths from it; it is also destroyed
    // last, after the program that uses its files.
    TempDir folder;
    EnvironmentOverride home{"HOME", folder.filePath(QStringLiteral("home")).toUtf8()};
    EnvironmentOverride dataHome{"XDG_DATA_HOME", folder.filePath(QStringLiteral("home/data")).toUtf8()};
    EnvironmentOverride codexPath{"KELVRA_CODEX_PATH", folder.filePath(QStringLiteral("no-codex")).toUtf8()};
    DevCloudProcess cloud;
    std::shared_ptr<MapKeychain> keychain = std::make_shared<MapKeychain>();
    // Declared after the cloud and the overrides, so it is destroyed before them.
    std::unique_ptr<ProgramRoots> roots;
    QString project;
};

TEST_F(DevCloudWorkerFilesTest, TheCloudListsImportsAndExportsTheBoundProjectThroughThisDesktop)
{
    folder.write(QStringLiteral("project/notes.txt"), "notes");
    QDir().mkpath(project + QStringLiteral("/docs"));

    const Json listed = run("workspace_list", {{"path", ""}});
    ASSERT_EQ(json::text(listed, "status"), QStringLiteral("executed")) << listed.dump();
    const Json listing = resultOf(listed);
    QStringList names;
    for (const Json &entry : listing["entries"])
        names.append(json::text(entry, "name"));
    // Comparing the whole list checks the order and that nothing besides these two is shown.
    EXPECT_EQ(names, (QStringList{QStringLiteral("docs"), QStringLiteral("notes.txt")}));

    // A chat file into the project's docs folder, checked against its hash.
    const QByteArray bytes = "from the phone";
    const QString fileId = chatFile(QStringLiteral("plan.md"), bytes);
    ASSERT_FALSE(fileId.isEmpty());
    // path is the folder and file_name the name inside it, giving docs/plan.md; size and hash are
    // taken from the same bytes that were uploaded.
    const Json imported = run("workspace_import_file", {{"path", "docs"},
                                                        {"file_id", fileId.toStdString()},
                                                        {"file_name", "plan.md"},
                                                        {"file_size", bytes.size()},
                                                        {"sha256", sha256Hex(bytes).toStdString()}});
    ASSERT_EQ(json::text(imported, "status"), QStringLiteral("executed")) << imported.dump();
    EXPECT_EQ(folder.read(QStringLiteral("project/docs/plan.md")), bytes);

    // And a project file back into the chat, as a file message of the
    // session whose bytes the cloud serves.
    const Json exported = run("workspace_export_file", {{"file_path", "notes.txt"}});
    ASSERT_EQ(json::text(exported, "status"), QStringLiteral("executed")) << exported.dump();
    const QString exportedId = json::text(resultOf(exported), "file_id");
    ASSERT_FALSE(exportedId.isEmpty()) << exported.dump();
    const DevCloudAnswer served =
        cloud.sendAs(roots->context().auth().token(), "GET", QStringLiteral("/api/files/") + exportedId);
    EXPECT_EQ(served.body, QByteArray("notes"));
}

TEST_F(DevCloudWorkerFilesTest, AnUploadedFileIsStagedInTheCommandsInboxWithoutATurn)
{
    const QByteArray bytes = "uploaded content";
    const QString fileId = chatFile(QStringLiteral("data.csv"), bytes);
    ASSERT_FALSE(fileId.isEmpty());
    // The name carries parent folders: only its last part, data.csv, may be used, and the file has
    // to stay under the inbox.
    const Json staged = run("file_uploaded", {{"file_id", fileId.toStdString()},
                                              {"file_name", "../../data.csv"},
                                              {"file_size", bytes.size()},
                                              {"sha256", sha256Hex(bytes).toStdString()},
                                              {"stage_only", true}});
    ASSERT_EQ(json::text(staged, "status"), QStringLiteral("executed")) << staged.dump();
    const QString local = json::text(resultOf(staged), "local_path");
    EXPECT_TRUE(local.startsWith(project + QStringLiteral("/.kelvra/inbox/"))) << local.toStdString();
    EXPECT_TRUE(local.endsWith(QStringLiteral("/data.csv")));
    QFile file(local);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), bytes);

    // A hash that does not match fails the command and leaves nothing.
    const Json refused = run("file_uploaded", {{"file_id", fileId.toStdString()},
                                               {"file_name", "other.csv"},
                                               {"sha256", std::string(64, '0')},
                                               {"stage_only", true}});
    EXPECT_EQ(json::text(refused, "status"), QStringLiteral("failed"));
    // A failure's result is plain text, so it is read directly and not through resultOf; only its
    // end is compared.
    EXPECT_TRUE(json::text(refused, "result").endsWith(u"uploaded file integrity check failed")) << refused.dump();
    // Hidden files and subfolders are searched too, so that a partly written download of the
    // refused command would be found.
    QDirIterator inbox(project + QStringLiteral("/.kelvra/inbox"), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    QStringList left;
    while (inbox.hasNext())
        left.append(QFileInfo(inbox.next()).fileName());
    // This also shows that the first file really lies below the inbox: a path with .. in it could
    // pass the prefix and suffix checks above.
    EXPECT_EQ(left, QStringList{QStringLiteral("data.csv")});
}

} // namespace
