/*
 * Checks the helpers that turn Codex tool and turn data into paths, an execution environment and
 * result text. The tests share no state: each passes literal input to one function and compares
 * the result, or the exception with its exact message. Remote paths are handled as Windows text,
 * whatever system the tests run on, while local paths follow the rules of the running system.
 */
#include "services/execution_host/remote_codex/codex_tool_paths.h"

#include "core/errors.h"

#include "support/text_fixture.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using namespace codex_tools;

// An empty `relative` means the path is refused.
struct RelativePathCase {
    const char *root;
    const char *path;
    const char *relative;
};

class RemoteWorkspaceRelativePath : public ::testing::TestWithParam<RelativePathCase> {};

TEST_P(RemoteWorkspaceRelativePath, KeepsToolPathsInsideTheRemoteWorkspace)
{
    const RelativePathCase &c = GetParam();
    // The empty string marks a refusal, so no case can expect an empty relative path to be
    // accepted; the root itself is among the refused paths.
    if (*c.relative) {
        EXPECT_EQ(remoteWorkspaceRelativePath(q(c.root), q(c.path)), q(c.relative));
        return;
    }
    try {
        remoteWorkspaceRelativePath(q(c.root), q(c.path));
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // below and fails the test by itself.
        ADD_FAILURE() << "accepted " << c.path;
    } catch (const FileSystemError &error) {
        EXPECT_EQ(error.message(), q("Remote Tovira tool path must stay inside the assigned workspace"));
    }
}

// Matching ignores letter case, slash direction and outer blanks. Dots are resolved before the
// check, so `x\..\y.txt` gives `y.txt`, while `sub\..\..\repo2\f` climbs out and is refused.
// `repository` merely begins with the text `repo`, so whole segments have to match. A rooted path
// without a drive is refused, and so is any path under an empty root.
INSTANTIATE_TEST_SUITE_P(Cases, RemoteWorkspaceRelativePath, ::testing::Values(
    RelativePathCase{R"(C:\proj\repo)", "report.pdf", "report.pdf"},
    RelativePathCase{R"(C:\proj\repo)", R"(out\sub/chart.png)", "out/sub/chart.png"},
    RelativePathCase{R"( C:\proj\repo\ )", R"(  c:/PROJ/Repo/docs\a.md )", "docs/a.md"},
    RelativePathCase{"C:/proj/repo", R"(C:\proj\repo\x\..\y.txt)", "y.txt"},
    RelativePathCase{R"(\\vm\share\repo)", R"(\\VM\Share\repo\f.txt)", "f.txt"},
    RelativePathCase{R"(C:\proj\repo)", R"(..\secret.txt)", ""},
    RelativePathCase{R"(C:\proj\repo)", R"(sub\..\..\repo2\f)", ""},
    RelativePathCase{R"(C:\proj\repo)", R"(C:\proj\repo)", ""},
    RelativePathCase{R"(C:\proj\repo)", ".", ""},
    RelativePathCase{R"(C:\proj\repo)", R"(C:\proj\repository\f)", ""},
    RelativePathCase{R"(C:\proj\repo)", R"(D:\proj\repo\f)", ""},
    RelativePathCase{R"(C:\proj\repo)", R"(\proj\repo\f)", ""},
    RelativePathCase{"", "f.txt", ""}));

TEST(CodexExecutionEnvironmentTest, ReadsTheEnvironmentAndRefusesBadOnes)
{
    // An absent key and an explicit null both mean that there is no remote environment. That is a
    // normal answer, not an error.
    EXPECT_FALSE(codexExecutionEnvironment(Json::object()));
    EXPECT_FALSE(codexExecutionEnvironment(Json{{"execution_environment", nullptr}}));

    // Values are trimmed, and blank or null roots are dropped: three entries leave only `repo`.
    const std::optional<KernelExecutionEnvironment> read = codexExecutionEnvironment(Json::parse(R"({
        "execution_environment": {"environment_id": " env-1 ", "exec_server_url": "ws://vm:4611", "cwd": "C:\\proj",
                                  "runtime_workspace_roots": ["", "  repo  ", null]}})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->environmentId, q("env-1"));
    EXPECT_EQ(read->execServerUrl, q("ws://vm:4611"));
    EXPECT_EQ(read->cwd, q(R"(C:\proj)"));
    EXPECT_EQ(read->runtimeWorkspaceRoots, QStringList{q("repo")});

    // A value of the wrong type is reported as invalid, a missing or blank required field as
    // incomplete.
    const struct {
        const char *params;
        const char *error;
    } refused[] = {
        {R"({"execution_environment": "env"})", "Codex execution environment is invalid"},
        {R"({"execution_environment": {"environment_id": "e", "exec_server_url": "u", "cwd": "c",
             "runtime_workspace_roots": "C:\\"}})", "Codex execution environment is invalid"},
        {R"({"execution_environment": {"environment_id": "e", "exec_server_url": "u"}})",
         "Codex execution environment metadata is incomplete"},
        {R"({"execution_environment": {"environment_id": " ", "exec_server_url": "u", "cwd": "c"}})",
         "Codex execution environment metadata is incomplete"},
    };
    for (const auto &c : refused) {
        try {
            codexExecutionEnvironment(Json::parse(c.params));
            ADD_FAILURE() << "accepted " << c.params;
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), q(c.error)) << c.params;
        }
    }
}

TEST(DynamicToolResultTextTest, TakesTheFirstNonBlankTextItem)
{
    const auto text = [](const char *response) {
        return dynamicToolResultText(JsonObject(Json::parse(response)), q("fallback"));
    };
    // The blank item and the bare string are passed over, and the third text is trimmed from `
    // done ` to `done`.
    EXPECT_EQ(text(R"({"contentItems": [{"text": "  "}, "x", {"type": "inputText", "text": " done "}]})"), q("done"));
    EXPECT_EQ(text(R"({"contentItems": [{"type": "inputText"}]})"), q("fallback"));
    EXPECT_EQ(text(R"({"contentItems": {"text": "not a list"}})"), q("fallback"));
    EXPECT_EQ(text(R"({})"), q("fallback"));
}

TEST(ResolveCodexToolPathTest, PlacesRelativePathsUnderTheBase)
{
    const QString base = QDir::tempPath();
    // The path is joined but not normalised, so `..` stays in it.
    EXPECT_EQ(resolveCodexToolPath(base, q("a/../b.txt")), base + u'/' + q("a/../b.txt"));
    EXPECT_EQ(resolveCodexToolPath(base, q("/etc/hosts")), q("/etc/hosts"));
    // A relative base is itself placed under the current directory.
    EXPECT_EQ(resolveCodexToolPath(q("rel"), q("b.txt")), QDir::currentPath() + q("/rel/b.txt"));
}

} // namespace
