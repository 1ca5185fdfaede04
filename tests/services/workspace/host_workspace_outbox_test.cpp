/*
 * Checks how a host workspace empties the two on-disk outboxes under a session's .kelvra folder,
 * and how it serves the project and trash tools. The fixture builds the workspace over a fake
 * cloud; a test drops files and manifests into a temporary folder, runs a flush, then compares the
 * requests the cloud saw with what is left on disk. A sent entry loses its folder while a refused
 * or failed one keeps it, so both sides are read together. The combined flush sends nothing until
 * a command is active for the session.
 */
#include "services/workspace/host_workspace.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "services/execution_host/execution_host_state.h"
#include "services/workspace/cloud_machine_runtime.h"
#include "services/workspace/project_binding_proposal.h"
#include "services/workspace/safe_delete_history_service.h"
#include "services/workspace/session_workspace_service.h"

#include "support/event_loop.h"
#include "support/execution_host_fixture.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

QString hw(const char *text)
{
    return QString::fromUtf8(text);
}

// The hash is taken over a folded form of the path, so spellings of one folder agree. "
// C:/Work/App/ " is trimmed, its slashes become backslashes, its letters go lower case and the
// last separator drops, giving c:\work\app. Repeated separators collapse to one, which also turns
// the leading pair of a network share into a single one. A bare drive root loses its separator too
// and becomes "d:".
TEST(ProjectPathFingerprint, FoldsSeparatorsCaseBlanksAndEveryTrailingSeparator)
{
    const struct {
        const char *path;
        const char *form;
    } cases[] = {{" C:/Work/App/ ", "c:\\work\\app"},   {"C:\\Work\\\\App\\\\", "c:\\work\\app"},
                 {"\\\\server\\share", "\\server\\share"}, {"D:\\", "d:"},
                 {"/home/u/proj/", "\\home\\u\\proj"}};
    for (const auto &c : cases)
        EXPECT_EQ(projectPathFingerprint(hw(c.path)), sha256Hex(QByteArray(c.form))) << c.path;
}

// The host workspace over the fixture's host state and fake cloud, worker
// "w1" registered; session s1 works in `work`.
class HostWorkspaceOutboxTest : public ::testing::Test, public ExecutionHostFixture {
protected:
    // Each test starts attached with the default configuration; one that needs another calls
    // attach again, which replaces this workspace.
    HostWorkspaceOutboxTest() { attach(ExecutionHostConfig{}); }

    // The worker id is set after configure and before any flush, because proposals are refused
    // while it is empty. Both endpoints get a 200 answer here; a test that wants a failure
    // registers its own answer afterwards.
    void attach(const ExecutionHostConfig &config)
    {
        configure(config);
        state->workerId = QStringLiteral("w1");
        workspace = std::make_shared<HostWorkspace>(std::make_shared<SessionWorkspaceService>(),
                                                    std::make_shared<CloudMachineRuntime>(nullptr));
        workspace->attachHost(*state, alive.token());
        cloud.on("POST", QStringLiteral("/api/workers/admin/files/upload"), FakeResponse::json(200, R"({"file_id":"f"})"));
        cloud.on("POST", QStringLiteral("/api/workers/project-binding-proposals"), FakeResponse::json(200, "{}"));
    }

    // Command c1 becomes the active one of s1, and its id is what an upload carries in its
    // command_id field.
    void activate() { state->activateSessionCommand(hw("s1"), ActiveCommandContext{hw("c1"), hw("l1")}); }

    // The folder name matters: with no id in the manifest it is sent as the candidate_id.
    void proposal(const char *folder, const Json &manifest)
    {
        files.write(QStringLiteral("work/.kelvra/binding-proposals/") + hw(folder) + QStringLiteral("/manifest.json"),
                    json::dump(manifest));
    }

    bool proposalLeft(const char *folder) const
    {
        return files.exists(QStringLiteral("work/.kelvra/binding-proposals/") + hw(folder));
    }

    // Leaving out the ids passes nullopt, which places no limit on the entries. An error in the
    // task would be thrown from here, so tests that expect one call the workspace directly through
    // waitForError.
    void flush(std::optional<QStringList> entryIds = std::nullopt)
    {
        waitForTask(workspace->flushOpenCodeOutbox(hw("s1"), work(), std::move(entryIds)));
    }

    QString work() const { return files.filePath(QStringLiteral("work")); }

    // Members are destroyed in reverse order: this handle to the workspace goes first, then the
    // lifetime whose token it was attached with, then the folder.
    TempDir files;
    Lifetime alive;
    std::shared_ptr<HostWorkspace> workspace;
};

TEST_F(HostWorkspaceOutboxTest, FilesGoUpAsChatFilesAndProposalsToTheCloud)
{
    files.write(QStringLiteral("work/.kelvra/outbox/e1/a.txt"), "a");
    files.write(QStringLiteral("work/.kelvra/outbox/e1/manifest.json"), R"({"file_name":"a.txt","caption":"Here"})");
    QDir().mkpath(files.filePath(QStringLiteral("projects/app")));
    // The folder must exist before this line, since Qt returns an empty string as the canonical
    // path of a missing one. The canonical form is needed because the request body is compared
    // with it exactly.
    const QString projectPath = QFileInfo(files.filePath(QStringLiteral("projects/app"))).canonicalFilePath();
    // The blanks around the name and the slash after the path are there to be tidied: the body
    // below must hold "App" and the path without its slash.
    proposal("p1", {{"tool", "kelvra_propose_project_binding"}, {"project_name", " App "}, {"project_path", projectPath.toStdString() + "/"}});
    // Apart from the name's length this manifest matches the accepted one. Such a refusal is
    // silent: the flush still ends without an error, unlike one for a missing directory.
    proposal("long", {{"tool", "kelvra_propose_project_binding"},
                      {"id", "x"},
                      {"project_name", std::string(201, 'n')},
                      {"project_path", projectPath.toStdString()}});
    proposal("other", {{"tool", " kelvra_propose_project_binding"}, {"project_name", "A"}, {"project_path", "/"}});

    // Nothing moves without an active command of the session.
    flush();
    // The count covers uploads and proposals alike. The entries are still on disk afterwards, and
    // the second flush sends these same ones.
    EXPECT_EQ(cloud.requestCount(), 0);

    activate();
    flush();
    const QList<FakeRequest> uploads = cloud.requests("POST", QStringLiteral("/api/workers/admin/files/upload"));
    ASSERT_EQ(uploads.size(), 1);
    // The body is multipart form data, so a part's value follows a blank line. Matching name,
    // blank line and value together ties "Here" to the caption field.
    EXPECT_TRUE(uploads[0].body.contains("name=\"caption\"\r\n\r\nHere\r\n"));
    EXPECT_TRUE(uploads[0].body.contains("name=\"command_id\"\r\n\r\nc1\r\n"));
    // The whole entry folder goes after the upload, manifest included, so the file cannot be sent
    // twice.
    EXPECT_FALSE(files.exists(QStringLiteral("work/.kelvra/outbox/e1")));

    const QList<FakeRequest> proposals = cloud.requests("POST", QStringLiteral("/api/workers/project-binding-proposals"));
    ASSERT_EQ(proposals.size(), 1);
    const Json body = Json::parse(proposals[0].body.toStdString());
    // Comparing whole objects also fails on an extra or a missing key. The fingerprint is computed
    // from the tidied path, not from the manifest's spelling with its slash.
    EXPECT_EQ(body, Json({{"session_id", "s1"},
                          {"worker_id", "w1"},
                          {"candidate_id", "p1"},
                          {"project_name", "App"},
                          {"project_path", projectPath.toStdString()},
                          {"path_fingerprint", projectPathFingerprint(projectPath).toStdString()}}));
    EXPECT_EQ(proposals[0].header("X-Kelvra-Worker-ID"), QByteArray("w1"));
    EXPECT_EQ(proposals[0].header("Authorization"), QByteArray("Bearer ") + token.toUtf8());
    EXPECT_FALSE(proposalLeft("p1"));
    // A 201-character name and a tool name that is not exact stay unsent.
    EXPECT_TRUE(proposalLeft("long"));
    EXPECT_TRUE(proposalLeft("other"));
}

TEST_F(HostWorkspaceOutboxTest, AFailedProposalStaysForTheNextTurn)
{
    activate();
    proposal("gone", {{"tool", "kelvra_propose_project_binding"}, {"project_name", "A"},
                      {"project_path", files.filePath(QStringLiteral("nowhere")).toStdString()}});
    // The directory is checked at flush time, and a missing one ends the flush with an error
    // instead of a quiet skip.
    EXPECT_EQ(waitForError(workspace->flushOpenCodeOutbox(hw("s1"), work(), std::nullopt)),
              hw("Proposed project directory no longer exists"));
    EXPECT_TRUE(proposalLeft("gone"));
    // The stale proposal has to go, or the next flush would fail on it with the first message and
    // the HTTP case would not be seen.
    ASSERT_TRUE(QDir(files.filePath(QStringLiteral("work/.kelvra/binding-proposals/gone"))).removeRecursively());

    QDir().mkpath(files.filePath(QStringLiteral("app")));
    proposal("p", {{"tool", "kelvra_propose_project_binding"}, {"project_name", "A"},
                   {"project_path", files.filePath(QStringLiteral("app")).toStdString()}});
    // This replaces the 200 answer from attach. The folder may be removed only after the cloud
    // accepts, so a 503 must leave it for a later flush.
    cloud.on("POST", QStringLiteral("/api/workers/project-binding-proposals"), FakeResponse::json(503, "{}"));
    EXPECT_EQ(waitForError(workspace->flushOpenCodeOutbox(hw("s1"), work(), std::nullopt)),
              hw("Project binding proposal failed: HTTP 503"));
    EXPECT_TRUE(proposalLeft("p"));
}

TEST_F(HostWorkspaceOutboxTest, ACloudMachineSendsFilesButNeverReadsProposals)
{
    // The configuration is the only thing that differs from a normal send: the command is active
    // and the proposal names an existing folder, so its staying behind is due to the machine's
    // kind.
    attach(cloudMachineConfig());
    state->workerId = QStringLiteral("w1");
    activate();
    files.write(QStringLiteral("work/.kelvra/outbox/e1/a.txt"), "a");
    files.write(QStringLiteral("work/.kelvra/outbox/e1/manifest.json"), R"({"file_name":"a.txt"})");
    QDir().mkpath(files.filePath(QStringLiteral("app")));
    proposal("p", {{"tool", "kelvra_propose_project_binding"}, {"project_name", "A"},
                   {"project_path", files.filePath(QStringLiteral("app")).toStdString()}});
    flush();
    EXPECT_EQ(cloud.requests("POST", QStringLiteral("/api/workers/admin/files/upload")).size(), 1);
    EXPECT_TRUE(cloud.requests("POST", QStringLiteral("/api/workers/project-binding-proposals")).isEmpty());
    EXPECT_TRUE(proposalLeft("p"));
    // The tools' own proposals are refused there too.
    EXPECT_EQ(waitForError(workspace->createProjectBindingProposal(hw("c"), hw("f"), hw("n"), hw("/p"), hw("s1"))),
              hw("A local desktop worker is required"));
}

TEST_F(HostWorkspaceOutboxTest, TheFileOutboxAloneLeavesProposalsForLater)
{
    activate();
    QDir().mkpath(files.filePath(QStringLiteral("app")));
    proposal("p", {{"tool", "kelvra_propose_project_binding"}, {"project_name", "A"},
                   {"project_path", files.filePath(QStringLiteral("app")).toStdString()}});
    files.write(QStringLiteral("work/.kelvra/outbox/e1/a.txt"), "a");
    files.write(QStringLiteral("work/.kelvra/outbox/e1/manifest.json"), R"({"file_name":"a.txt"})");
    // The file-only flush runs just the first half of the combined one, so a valid proposal with
    // an active command still stays.
    waitForTask(workspace->flushFileOutbox(hw("s1"), work()));
    EXPECT_EQ(cloud.requests("POST", QStringLiteral("/api/workers/admin/files/upload")).size(), 1);
    EXPECT_TRUE(proposalLeft("p"));

    // Before the host has a worker id no proposal can be made.
    state->workerId.clear();
    EXPECT_EQ(waitForError(workspace->flushOpenCodeOutbox(hw("s1"), work(), std::nullopt)),
              hw("A local desktop worker is required"));
}

TEST_F(HostWorkspaceOutboxTest, TheCodexToolsFindProposeAndRecycleThroughTheDesktopServices)
{
    QDir().mkpath(files.filePath(QStringLiteral("roots/app/.git")));
    SafeDeleteHistoryOptions recycle;
    recycle.folder = files.filePath(QStringLiteral("trash"));
    recycle.clock = &clock;
    // Declared before the workspace that takes its address, so it is destroyed after it.
    SafeDeleteHistoryService recycleArea(recycle);
    const QString searchRoot = files.filePath(QStringLiteral("roots"));
    // A separate workspace is built because the fixture's one has neither a recycle area nor
    // search roots. The single root is the parent of "app", and the clock is the fixture's.
    HostWorkspace tools(std::make_shared<SessionWorkspaceService>(), std::make_shared<CloudMachineRuntime>(nullptr),
                        &recycleArea, ProjectCandidateServiceOptions{&clock, [searchRoot] { return QStringList{searchRoot}; }});
    tools.attachHost(*state, alive.token());

    // No command was activated in this test: searching and proposing through the tools do not need
    // one, unlike the outbox flush.
    const QList<CodexToolProjectCandidate> found = waitForTask(tools.findProjects(hw("app"), hw("s1")));
    ASSERT_EQ(found.size(), 1);
    const std::optional<CodexToolProjectCandidate> candidate = tools.resolveCandidate(found[0].candidateId, hw("s1"));
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->toolJson.at("project_name"), "app");
    // The values come from the resolved candidate, so the proposal carries the id and fingerprint
    // that the search handed out.
    waitForTask(tools.createProjectBindingProposal(candidate->candidateId, candidate->pathFingerprint,
                                                   candidate->projectName, candidate->displayPath, hw("s1")));
    // Consuming comes after the proposal has gone through; from then on the id no longer resolves,
    // so one search result cannot be proposed again.
    tools.consumeCandidate(candidate->candidateId, hw("s1"));
    EXPECT_FALSE(tools.resolveCandidate(candidate->candidateId, hw("s1")));
    const QList<FakeRequest> proposals = cloud.requests("POST", QStringLiteral("/api/workers/project-binding-proposals"));
    ASSERT_EQ(proposals.size(), 1);
    const Json body = Json::parse(proposals[0].body.toStdString());
    EXPECT_EQ(body.at("candidate_id"), candidate->candidateId.toStdString());
    EXPECT_EQ(body.at("path_fingerprint"), ProjectCandidateService::fingerprint(candidate->displayPath).toStdString());

    const QString doomed = files.write(QStringLiteral("work/old.txt"), "old");
    // One path in gives one moved file, no failures and an operation id, and the file is gone from
    // its old place.
    const CodexToolTrashResult moved = waitForTask(tools.moveToTrash({doomed}, hw("tidy"), false));
    EXPECT_EQ(moved.movedCount, 1);
    EXPECT_FALSE(moved.operationId.isEmpty());
    EXPECT_TRUE(moved.failures.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(doomed));
}

} // namespace
