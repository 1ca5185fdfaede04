/*
 * Checks where a session's commands work and whether they may add data. The fixture configures a
 * host, attaches the workspace service to its state and stores a session's parameters there as
 * JSON; the service then derives the working folder, the workspace root or the storage mode from
 * them. The tests towards the end cover plain functions without the fixture: making one safe path
 * segment, refusing storage growth by mode, and finding the home folder from the environment.
 */
#include "services/workspace/session_workspace_service.h"

#include "core/errors.h"
#include "models/turn_failure_reason.h"
#include "services/workspace/cloud_storage_turn_policy.h"
#include "services/workspace/safe_path_segment.h"

#include "support/event_loop.h"
#include "support/execution_host_fixture.h"
#include "support/json_fixture.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

QString wsText(const char *text)
{
    return QString::fromUtf8(text);
}

// The folders of one case: "home", "bound" and "current" exist; "gone"
// does not. "{name}" in the expectations below stands for the folder.
class SessionWorkspaceTest : public ::testing::Test, public ExecutionHostFixture {
protected:
    // The "data" folder is deliberately not created. Cases that expect a folder below it pass only
    // if the service creates the whole path.
    SessionWorkspaceTest()
    {
        QDir().mkpath(place("home"));
        QDir().mkpath(place("bound"));
        QDir().mkpath(place("current"));
        QDir().mkpath(place("dataroot"));
        SessionWorkspaceOptions options;
        // Read through the fixture at each call, so a test can change homeFolder after the service
        // has been built.
        options.homeFolder = [this] { return homeFolder; };
        options.currentFolder = [this] { return place("current"); };
        options.dataFolder = [this] { return place("data"); };
        workspace = std::make_unique<SessionWorkspaceService>(std::move(options));
    }

    QString place(const char *name) const { return folders.filePath(wsText(name)); }
    // The braces are part of the text searched for, so replacing "{data}" cannot damage
    // "{dataroot}".
    QString expand(QString text) const
    {
        for (const char *name : {"home", "bound", "current", "dataroot", "data", "gone"})
            text.replace(QLatin1Char('{') + wsText(name) + QLatin1Char('}'), place(name));
        return text;
    }

    // Configures the host first and attaches the service to its state afterwards. Tests call this
    // before keepParams, which writes into that state.
    void useConfig(bool cloudMachine, qint64 quota = ExecutionHostConfig::kDefaultCloudStorageQuotaBytes)
    {
        ExecutionHostConfig config = cloudMachine ? cloudMachineConfig() : ExecutionHostConfig{};
        config.dataRoot = cloudMachine ? place("dataroot") : QString();
        config.cloudStorageQuotaBytes = quota;
        configure(config);
        workspace->attachHost(*state, alive.token());
    }

    void keepParams(const QString &sessionId, const char *params)
    {
        // Placeholders are filled in before parsing, so the folder paths must not contain quotes
        // or backslashes, which would change the JSON.
        state->sessionParams.insert(sessionId, JsonObject(Json::parse(expand(wsText(params)).toStdString())));
    }

    void writeBytes(const QString &path, qint64 size)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        // A failed assertion here leaves just this helper; the calling test goes on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
    }

    TempDir folders;
    // Initialised through place(), which reads folders, so it has to be declared after that
    // member.
    QString homeFolder = place("home");
    Lifetime alive;
    std::unique_ptr<SessionWorkspaceService> workspace;
};

// Either a folder (with "{name}" placeholders) or "!" followed by the
// failure's text.
struct WsFolderCase {
    const char *name;
    bool cloudMachine;
    const char *sessionId;
    const char *params;
    const char *workingFolder;
    const char *workspaceRoot;
};

class SessionFolders : public SessionWorkspaceTest, public ::testing::WithParamInterface<WsFolderCase> {};

TEST_P(SessionFolders, FollowTheBindingAndNeverFallBackFromAGoneFolder)
{
    const WsFolderCase &c = GetParam();
    useConfig(c.cloudMachine);
    const QString session = wsText(c.sessionId);
    keepParams(session, c.params);
    // Supplies the command id "c1" that the failure text must name; the turn id comes from the
    // parameters.
    state->activeCommands.insert(session, ActiveCommandContext{QStringLiteral("c1"), QStringLiteral("lease")});

    // Turns both results into one text, so a case can expect either: the folder, which must really
    // exist, or "!" and the message of the error.
    const auto outcome = [&](auto &&call) -> QString {
        try {
            const QString folder = call();
            EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
            return folder;
        } catch (const AppError &error) {
            return QLatin1Char('!') + error.message();
        }
    };
    // The two questions are answered differently. Commands of an unbound session may run in the
    // home folder, but such a session has no workspace root, and asking for one is an error.
    EXPECT_EQ(outcome([&] { return workspace->projectPathForSession(session); }), expand(wsText(c.workingFolder)));
    EXPECT_EQ(outcome([&] { return workspace->workspaceRootForSession(session); }), expand(wsText(c.workspaceRoot)));
}

// The binding type is trimmed and compared without case, and "a:b" becomes the folder name "a_b".
// A cloud binding without a workspace takes the session id, where ".." becomes "_" and so cannot
// climb out of the folder. A blank path key still counts as present: it hides the project_id
// beside it, and the home folder is used although the id names a real folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionFolders,
    ::testing::Values(
        WsFolderCase{"cloud_binding_on_a_cloud_machine", true, "s1",
                   R"({"binding_type":" Cloud_Project ","workspace_id":"a:b"})", "{dataroot}/a_b", "{dataroot}/a_b"},
        WsFolderCase{"cloud_binding_on_a_desktop", false, "s1",
                   R"({"binding_type":"cloud_project","workspace_id":"a:b"})", "{data}/cloud-dev/a_b",
                   "{data}/cloud-dev/a_b"},
        WsFolderCase{"cloud_binding_without_workspace_takes_the_session", false, "..",
                   R"({"binding_type":"cloud_project"})", "{data}/cloud-dev/_", "{data}/cloud-dev/_"},
        WsFolderCase{"cloud_binding_with_a_device_name", false, "s1",
                   R"({"binding_type":"cloud_project","workspace_id":"CON.txt"})", "{data}/cloud-dev/_CON.txt",
                   "{data}/cloud-dev/_CON.txt"},
        WsFolderCase{"local_binding", false, "s1", R"({"binding_type":"local_project","project_path":" {bound} "})",
                   "{bound}", "{bound}"},
        WsFolderCase{"local_binding_to_a_missing_folder", false, "s1",
                   R"({"binding_type":"local_project","project_path":"{gone}","turn_id":"t9"})",
                   "!Bound project directory unavailable; refusing working-directory fallback (session_id=s1, "
                   "command_id=c1, turn_id=t9)",
                   "!绑定的项目文件夹不可用"},
        WsFolderCase{"blank_path_key_hides_the_ids", false, "s1",
                   R"({"binding_type":"local_project","binding_project_path":" ","project_id":"{bound}"})", "{home}",
                   "!绑定的项目文件夹不可用"},
        WsFolderCase{"id_only_naming_no_folder", false, "s1", R"({"project_id":"{gone}"})", "{home}",
                   "!当前会话没有绑定文件工作区"},
        WsFolderCase{"id_only_naming_a_folder", false, "s1", R"({"binding_project_id":"{bound}"})", "{bound}",
                   "!当前会话没有绑定文件工作区"},
        WsFolderCase{"unbound", false, "s1", R"({})", "{home}", "!当前会话没有绑定文件工作区"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SessionWorkspaceTest, AGoneBoundFolderIsRecordedAndAMissingHomeGivesTheCurrentFolder)
{
    useConfig(false);
    keepParams(QStringLiteral("s1"), R"({"binding_type":"local_project","binding_project_path":"{gone}","turn_id":"t9"})");
    EXPECT_THROW(workspace->projectPathForSession(QStringLiteral("s1")), FileSystemError);
    // The refusal is also recorded, once and as an error, with the path that was missing.
    const QList<Json> recorded = records(QStringLiteral("project_path_unavailable"));
    ASSERT_EQ(recorded.size(), 1);
    EXPECT_EQ(json::text(recorded[0], "level"), QStringLiteral("error"));
    EXPECT_EQ(json::text(recorded[0]["fields"], "project_path"), place("gone"));

    // Even the home folder is gone now, and this session has no stored parameters at all, so the
    // current folder is what remains.
    homeFolder = place("gone");
    EXPECT_EQ(workspace->projectPathForSession(QStringLiteral("unbound")), place("current"));
}

struct WsQuotaCase {
    const char *name;
    bool cloudMachine;
    const char *params;
    qint64 bytes;
    const char *mode;
};

class StorageMode : public SessionWorkspaceTest, public ::testing::WithParamInterface<WsQuotaCase> {};

TEST_P(StorageMode, IsCleanupOnlyFromTheQuotaOn)
{
    const WsQuotaCase &c = GetParam();
    // The configured quota is 500 bytes.
    useConfig(c.cloudMachine, 500);
    keepParams(QStringLiteral("s1"), c.params);
    // The file lies two folders deep, so measuring has to descend. It is written in the desktop
    // case as well, where the answer must still be empty.
    writeBytes(place("dataroot") + QStringLiteral("/nested/deeper/file"), c.bytes);
    EXPECT_EQ(waitForTask(workspace->storageModeAtCommandStart(QStringLiteral("s1"))), wsText(c.mode));
}

// The limit itself counts as full: 1000 of 1000 bytes gives cleanup_only and 999 does not. With
// 999 bytes the text "1000" and the second key must both be honoured, since the configured 500
// would give cleanup_only. Zero and negative values fall back to that 500, so 600 bytes is over it
// and 499 is under.
INSTANTIATE_TEST_SUITE_P(
    Cases, StorageMode,
    ::testing::Values(WsQuotaCase{"at_the_quota", true, R"({"cloud_storage_quota_bytes":1000})", 1000, "cleanup_only"},
                      WsQuotaCase{"below_the_quota", true, R"({"cloud_storage_quota_bytes":"1000"})", 999, ""},
                      WsQuotaCase{"second_key", true, R"({"storage_quota_bytes":1000})", 999, ""},
                      WsQuotaCase{"zero_takes_the_configured", true, R"({"cloud_storage_quota_bytes":0})", 600,
                                "cleanup_only"},
                      WsQuotaCase{"negative_takes_the_configured", true, R"({"cloud_storage_quota_bytes":-5})", 499, ""},
                      WsQuotaCase{"desktop_never_measures", false, R"({"cloud_storage_quota_bytes":1})", 1000, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SessionWorkspaceTest, ALinkAddsNothingToTheSize)
{
    writeBytes(place("big/file"), 5000);
    writeBytes(place("dataroot/own"), 10);
    ASSERT_TRUE(QFile::link(place("big"), place("dataroot/big-link")));
    ASSERT_TRUE(QFile::link(place("big/file"), place("dataroot/file-link")));
    // Only "own" counts. Following either link would add 5000 bytes.
    EXPECT_EQ(waitForTask(SessionWorkspaceService::directorySize(place("dataroot"))), 10);
    // A folder that does not exist has size 0 and is no error.
    EXPECT_EQ(waitForTask(SessionWorkspaceService::directorySize(place("gone"))), 0);
    // A file where a folder is expected cannot be listed.
    EXPECT_TRUE(waitForError(SessionWorkspaceService::directorySize(place("dataroot/own"))).has_value());
}

struct WsSegmentCase {
    const char *input;
    const char *expected;
};

class SafePathSegment : public ::testing::TestWithParam<WsSegmentCase> {};

// Goes from raw text to a single folder name; blank text stays empty and gets no replacement name.
TEST_P(SafePathSegment, MakesOneNameSafeOnEverySystem)
{
    EXPECT_EQ(safePathSegment(QString::fromUtf8(GetParam().input)), QString::fromUtf8(GetParam().expected));
}

// Each forbidden or control character becomes its own underscore, so nine give nine. Blanks around
// the name and dots at its end are dropped, but a name of nothing else than dots and blanks
// becomes "_". Device names are matched without case on the part before the first dot, so
// "lpt1.tar.gz" gets an underscore in front, while "com0", "con1" and "console" do not match.
INSTANTIATE_TEST_SUITE_P(Cases, SafePathSegment,
                         ::testing::Values(WsSegmentCase{"", ""}, WsSegmentCase{"   ", ""}, WsSegmentCase{" ab ", "ab"},
                                           WsSegmentCase{"a:b", "a_b"}, WsSegmentCase{"<>:\"/\\|?*", "_________"},
                                           WsSegmentCase{"a\tb\x01", "a_b_"}, WsSegmentCase{"..", "_"},
                                           WsSegmentCase{".", "_"}, WsSegmentCase{"name. . ", "name"},
                                           WsSegmentCase{"a .", "a"}, WsSegmentCase{". .", "_"},
                                           WsSegmentCase{"con", "_con"}, WsSegmentCase{"NUL.txt", "_NUL.txt"},
                                           WsSegmentCase{"Com9", "_Com9"}, WsSegmentCase{"lpt1.tar.gz", "_lpt1.tar.gz"},
                                           WsSegmentCase{"aux.", "_aux"}, WsSegmentCase{"com0", "com0"},
                                           WsSegmentCase{"con1", "con1"}, WsSegmentCase{"console", "console"},
                                           WsSegmentCase{"会话", "会话"}, WsSegmentCase{"..a", "..a"}));

struct WsPolicyCase {
    const char *mode;
    bool allows;
};

class StorageGrowth : public ::testing::TestWithParam<WsPolicyCase> {};

// Only "cleanup_only", trimmed and without regard to case, refuses growth. An unknown mode such as
// "read_only" allows it. The query and the throwing check must agree for every mode.
TEST_P(StorageGrowth, IsRefusedOnlyInCleanupMode)
{
    const QString mode = QString::fromUtf8(GetParam().mode);
    EXPECT_EQ(CloudStorageTurnPolicy::allowsStorageGrowth(mode), GetParam().allows);
    if (GetParam().allows) {
        EXPECT_NO_THROW(CloudStorageTurnPolicy::requireStorageGrowth(mode));
    } else {
        // Caught by hand because the message and the attached reason are both examined. If nothing
        // is thrown, the line after the call reports the failure.
        try {
            CloudStorageTurnPolicy::requireStorageGrowth(mode);
            ADD_FAILURE() << "growth allowed";
        } catch (const StateError &error) {
            EXPECT_EQ(error.message(),
                      wsText("Cloud storage is over the active capacity. Delete files before adding new data."));
            // The refused turn tells the user the storage is full.
            const TurnFailureReason *reason = TurnFailureReason::of(error);
            // Must stop the test here, since the next line reads through the pointer.
            ASSERT_NE(reason, nullptr);
            EXPECT_EQ(reason->reasonCode(), QStringLiteral("cloud_storage_full"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StorageGrowth,
                         ::testing::Values(WsPolicyCase{"cleanup_only", false}, WsPolicyCase{" CLEANUP_ONLY ", false},
                                           WsPolicyCase{"", true}, WsPolicyCase{"cleanup", true},
                                           WsPolicyCase{"read_only", true}));

struct WsHomeCase {
    PathStyle style;
    EnvironmentMap environment;
    const char *home;
};

// On Windows USERPROFILE wins and HOME is the fallback, so a HOME-only environment gives "/home/u"
// there too. Elsewhere USERPROFILE is ignored even when set. With neither variable the result is
// empty and not an error.
TEST(ExecutionHostHomeFolder, IsUserProfileThenHomeOnWindowsAndHomeElsewhere)
{
    const EnvironmentMap both{{QStringLiteral("USERPROFILE"), QStringLiteral("C:\\Users\\u")},
                              {QStringLiteral("HOME"), QStringLiteral("/home/u")}};
    const EnvironmentMap homeOnly{{QStringLiteral("HOME"), QStringLiteral("/home/u")}};
    for (const WsHomeCase &c : {WsHomeCase{PathStyle::windows, both, "C:\\Users\\u"},
                              WsHomeCase{PathStyle::windows, homeOnly, "/home/u"},
                              WsHomeCase{PathStyle::posix, both, "/home/u"},
                              WsHomeCase{PathStyle::posix, {}, ""}})
        EXPECT_EQ(executionHostHomeFolder(c.environment, c.style), wsText(c.home));
}

} // namespace
