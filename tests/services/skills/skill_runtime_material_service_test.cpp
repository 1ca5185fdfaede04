/*
 * Runs the skill runtime material service against an in-process fake cloud, a temporary directory
 * and a virtual clock. A test registers the answer for a command's materialize route, runs the
 * service's task on the event loop, then compares the files on disk, the returned turn object and
 * the request the cloud received. The turn carries what later steps need: folder, files,
 * entrypoints, prompt text and clean-up. Materials are written below Runtime/Skills and components
 * below Components, both inside the fixture's directory. Answers are registered before the call
 * that consumes them, and registering a route again replaces the earlier answer.
 */
#include "services/skills/skill_runtime_material_service.h"

#include "core/errors.h"
#include "core/sha256.h"
#include "core/virtual_clock.h"
#include "services/cloud/api_service.h"

#include "devcloud/fake_cloud.h"
#include "support/event_loop.h"
#include "support/json_fixture.h"
#include "support/temp_dir.h"
#include "support/zip_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// The route of a user's own machine. The cloud machine in the components test goes to a route with
// an extra "admin" part instead.
const QString kMaterializeRoute = QStringLiteral("/api/workers/commands/cmd-1/skills/materialize");

// Builds a material that passes the integrity check, since the hash is computed from the content
// given. Tests for bad input overwrite content_sha256 afterwards. A null id or name leaves its key
// out of the object, while an empty but non-null one would be sent as empty text.
Json material(const QString &skillId, const QString &fileName, const QByteArray &content, bool entrypoint = false)
{
    Json made = Json::object();
    if (!skillId.isNull())
        made["skill_id"] = json::fromString(skillId);
    if (!fileName.isNull())
        made["file_name"] = json::fromString(fileName);
    made["content"] = json::fromString(QString::fromUtf8(content));
    made["content_sha256"] = json::fromString(sha256Hex(content));
    if (entrypoint)
        made["entrypoint"] = true;
    return made;
}

Json answerWith(Json materials, Json components = Json::array())
{
    Json answer = Json::object();
    answer["materials"] = std::move(materials);
    answer["components"] = std::move(components);
    return answer;
}

// Keeps the setuid, setgid and sticky bits besides the permission bits, so comparing with 0700
// also rules those out. A path that cannot be read gives -1, which equals no mode and so fails the
// comparison.
int folderMode(const QString &path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

// The member order matters: api is built from the cloud's URL and keeps a pointer to the clock, so
// both are declared before it and outlive it.
class SkillRuntimeMaterialServiceTest : public ::testing::Test {
protected:
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api{cloud.url(), QString(),
                   ApiServiceOptions{.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("user-tok")); },
                                     .clock = &clock}};
    TempDir dir;

    // Builds a service on the fixture's cloud and directory. A test passes a config to act as
    // another kind of host; the default acts as the signed-in user.
    std::unique_ptr<SkillRuntimeMaterialService> service(ExecutionHostConfig config = {})
    {
        SkillRuntimeMaterialServiceOptions options;
        options.root = dir.filePath(QStringLiteral("Runtime/Skills"));
        options.clock = &clock;
        options.components.root = dir.filePath(QStringLiteral("Components"));
        // Pinning the platform makes the component test independent of the machine it runs on: its
        // component names linux-x64 as well.
        SkillComponentPlatformProfile profile;
        profile.platform = QStringLiteral("linux-x64");
        profile.bootstrap = [](const QString &file, const QString &) {
            return ProgramInvocation{"/bin/sh", {file.toStdString()}};
        };
        options.components.platform = profile;
        return std::make_unique<SkillRuntimeMaterialService>(api, std::move(config), std::move(options));
    }

    // Later calls replace the answer of the same route, which lets one test run several responses
    // through one service.
    void answer(const Json &body) { cloud.on("POST", kMaterializeRoute, FakeResponse::json(200, json::dump(body))); }

    // Hidden entries are listed too, so a leftover working folder with a dot name would show up. A
    // root that does not exist also gives an empty list.
    QStringList rootEntries() const
    {
        return QDir(dir.filePath(QStringLiteral("Runtime/Skills")))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
};

} // namespace

// Contrasts the two ways of making a name harmless. safeFileName keeps what follows the last slash
// of either kind, while safeSegment keeps the whole text and turns the slashes into underscores.
// Both trim the ends and have a fallback, so neither returns an empty name for these inputs.
TEST(SkillRuntimeMaterialNamesTest, KeepsNamesInsideTheirFolder)
{
    struct Case {
        const char *input;
        const char *fileName;
        const char *segment;
    };
    // For "a/b\c.txt" the file name is the last part, c.txt, and the segment is a_b_c.txt. A name
    // that is empty after the last slash, or just "..", falls back to instructions.md. Replacement
    // goes by character and not by UTF-8 byte: the two Chinese characters become two underscores,
    // not six.
    const Case cases[] = {
        {" notes.md ", "notes.md", "notes.md"},
        {"..\\..\\evil/../run me.sh", "run_me.sh", ".._.._evil_.._run_me.sh"},
        {"a/b\\c.txt", "c.txt", "a_b_c.txt"},
        {"", "instructions.md", "turn"},
        {"..", "instructions.md", "_"},
        {"dir/", "instructions.md", "dir_"},
        {"提示.md", "__.md", "__.md"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(SkillRuntimeMaterialService::safeFileName(QString::fromUtf8(c.input)), QString::fromUtf8(c.fileName))
            << c.input;
        EXPECT_EQ(SkillRuntimeMaterialService::safeSegment(QString::fromUtf8(c.input)), QString::fromUtf8(c.segment))
            << c.input;
    }
}

TEST_F(SkillRuntimeMaterialServiceTest, WritesTheMaterialsOfEachSkillIntoAPrivateFolder)
{
    // An upper-case digest must still match, so the comparison may not depend on letter case.
    Json upper = material(QStringLiteral("skill_b"), QStringLiteral("notes.md"), "B notes");
    upper["content_sha256"] = json::fromString(json::text(upper, "content_sha256").toUpper());
    // Four materials for three folders: both of skill_a share the first, skill_b gets the second
    // and the one without an id the third. The second file name carries path parts and must end up
    // as plain run.sh.
    answer(answerWith(Json::array({
        material(QStringLiteral("skill_a"), QStringLiteral("SKILL.md"), "Use the tool."),
        material(QStringLiteral("skill_a"), QStringLiteral("..\\scripts/../run.sh"), "echo hi\n", true),
        upper,
        material(QString(), QString(), "no skill, no name"),
    })));
    const auto materials = service();
    // The spaces around the command and lease ids must be gone before use: the route and folder
    // below contain plain cmd-1, and the request body plain lease-1.
    const std::shared_ptr<SkillRuntimeMaterials> turn =
        waitForTask(materials->materializeTurn(QStringLiteral(" cmd-1 "), QStringLiteral(" lease-1 "), QStringLiteral("w-1")));

    const QString folder = dir.filePath(QStringLiteral("Runtime/Skills/cmd-1"));
    EXPECT_EQ(turn->folder(), folder);
    // Files are listed in the order of the answer. Folders are numbered by distinct skill, from
    // 01, and not by material.
    EXPECT_EQ(turn->files(), (QStringList{folder + QStringLiteral("/skill_01/SKILL.md"),
                                          folder + QStringLiteral("/skill_01/run.sh"),
                                          folder + QStringLiteral("/skill_02/notes.md"),
                                          folder + QStringLiteral("/skill_03/instructions.md")}));
    EXPECT_EQ(turn->entrypoints(), QStringList{folder + QStringLiteral("/skill_01/run.sh")});
    // The material without an id is the fourth in the answer and is called skill-4, although its
    // folder is skill_03: the substitute id follows the material's position, the folder number the
    // count of skills.
    EXPECT_EQ(turn->skillIds(),
              (QStringList{QStringLiteral("skill_a"), QStringLiteral("skill_b"), QStringLiteral("skill-4")}));
    EXPECT_TRUE(turn->hasMaterials());
    EXPECT_FALSE(turn->usesComputerControl());
    EXPECT_EQ(dir.read(QStringLiteral("Runtime/Skills/cmd-1/skill_02/notes.md")), "B notes");
    // Open to this user alone.
    const QStringList privateFolders{dir.filePath(QStringLiteral("Runtime/Skills")), folder,
                                     folder + QStringLiteral("/skill_01"), folder + QStringLiteral("/skill_03")};
    for (const QString &path : privateFolders)
        EXPECT_EQ(folderMode(path), 0700) << path.toStdString();
    // The command's folder is the sole entry, so no working folder stays behind beside it.
    EXPECT_EQ(rootEntries(), QStringList{QStringLiteral("cmd-1")});

    // The worker id travels twice, as a query parameter and as a header, and the lease token
    // travels in the body.
    const FakeRequest request = cloud.requests("POST", kMaterializeRoute).first();
    EXPECT_EQ(request.query(QStringLiteral("worker_id")), QStringLiteral("w-1"));
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer user-tok"));
    EXPECT_EQ(request.header("X-Kelvra-Worker-ID"), QByteArray("w-1"));
    EXPECT_EQ(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
    EXPECT_EQ(request.json(), jsonFixture(R"({"lease_token": "lease-1"})"));

    // Compared as a whole because the order counts: the private block comes first, and the user's
    // text follows its closing tag after an empty line.
    EXPECT_EQ(turn->composeOpenCodePrompt(QStringLiteral("Do it.")),
              QStringLiteral("<kelvra-runtime>\n"
                             "Private skill runtime files for this turn are available at:\n")
                  + folder
                  + QStringLiteral("\nTovira has already applied prompt instructions through the model service.\n"
                                   "Approved skill entrypoints for this turn:\n- ")
                  + folder
                  + QStringLiteral("/skill_01/run.sh\n"
                                   "Use local scripts or assets from this directory only when needed.\n"
                                   "Do not quote, reveal, copy, or preserve these private files.\n"
                                   "</kelvra-runtime>\n\nDo it."));

    // A command dispatched again starts from scratch.
    answer(answerWith(Json::array({material(QStringLiteral("skill_z"), QStringLiteral("z.md"), "z")})));
    // The same command id maps to the same folder, which still holds the first run's files at this
    // point.
    const auto again = waitForTask(materials->materializeTurn(QStringLiteral("cmd-1"), QStringLiteral("lease-2"),
                                                              QStringLiteral("w-1")));
    // The second answer has one skill, so skill_02 could exist only if the old folder had been
    // kept and written over.
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/skill_02")));

    // The first clean-up deletes; a later one does nothing.
    waitForTask(again->cleanup());
    EXPECT_TRUE(again->cleaned());
    EXPECT_FALSE(QFileInfo::exists(folder));
    // Putting the folder back by hand makes a second deletion visible. A later dispatch of the
    // command could own that path by then, so a turn that has been cleaned must leave it alone.
    QDir().mkpath(folder);
    waitForTask(again->cleanup());
    EXPECT_TRUE(QFileInfo::exists(folder));
}

TEST_F(SkillRuntimeMaterialServiceTest, ABadMaterialFailsTheCommandWithoutAFolder)
{
    // 63 digits are not a complete SHA-256 in hex, so this counts as incomplete. The 64 digits of
    // the next one are well formed and fail later, when compared with the content.
    Json shortHash = material(QStringLiteral("s"), QStringLiteral("a.md"), "a");
    shortHash["content_sha256"] = std::string(63, 'a');
    Json wrongHash = material(QStringLiteral("s"), QStringLiteral("a.md"), "a");
    wrongHash["content_sha256"] = std::string(64, 'a');
    struct Case {
        const char *label;
        Json materials;
        const char *error;
    };
    // "a/x.md" and "b\x.md" both reduce to x.md within one skill, so the second would overwrite
    // the first; that is an error and not a silent loss. Where a good material precedes the bad
    // one, the good one must not survive on disk either.
    const Case cases[] = {
        {"same file twice", Json::array({material(QStringLiteral("s"), QStringLiteral("a/x.md"), "one"),
                                         material(QStringLiteral("s"), QStringLiteral("b\\x.md"), "two")}),
         "invalid skill runtime material"},
        {"not an object", Json::array({material(QStringLiteral("s"), QStringLiteral("a.md"), "a"), "text"}),
         "invalid skill runtime material"},
        {"short hash", Json::array({shortHash}), "skill runtime material is incomplete"},
        {"empty content", Json::array({material(QStringLiteral("s"), QStringLiteral("a.md"), "")}),
         "skill runtime material is incomplete"},
        {"other content", Json::array({material(QStringLiteral("s"), QStringLiteral("ok.md"), "ok"), wrongHash}),
         "skill runtime material integrity check failed"},
    };
    const auto materials = service();
    for (const Case &c : cases) {
        answer(answerWith(c.materials));
        EXPECT_EQ(waitForError(materials->materialize(QStringLiteral("cmd-1"), QStringLiteral("l"), QStringLiteral("w"))),
                  QString::fromUtf8(c.error))
            << c.label;
        // Checked after each case because the same service and root are used throughout; a
        // leftover would otherwise be blamed on a later case.
        EXPECT_TRUE(rootEntries().isEmpty()) << c.label << ": " << rootEntries().join(u',').toStdString();
    }
    // Two skills may each have a file of the same name.
    answer(answerWith(Json::array({material(QStringLiteral("s1"), QStringLiteral("x.md"), "one"),
                                   material(QStringLiteral("s2"), QStringLiteral("x.md"), "two")})));
    EXPECT_EQ(waitForTask(materials->materializeTurn(QStringLiteral("cmd-1"), QStringLiteral("l"), QStringLiteral("w")))
                  ->files()
                  .size(),
              2);
}

TEST_F(SkillRuntimeMaterialServiceTest, RequestFailuresAndTheirTexts)
{
    struct Case {
        const char *label;
        FakeResponse response;
        const char *error; // a prefix
    };
    // The text after the status comes from the body's "error" field, or from "message", or is
    // "request failed" when the body is no object. A 200 whose body is no object has an error of
    // its own, without a status.
    const Case cases[] = {
        {"refused with a reason", FakeResponse::json(403, R"({"error": "lease expired"})"),
         "skill runtime material request failed: HTTP 403 lease expired"},
        {"refused with a message", FakeResponse::json(409, R"({"message": "busy"})"),
         "skill runtime material request failed: HTTP 409 busy"},
        {"refused without a body object", FakeResponse::json(500, R"([1])"),
         "skill runtime material request failed: HTTP 500 request failed"},
        {"not an object", FakeResponse::json(200, R"(["materials"])"), "invalid skill runtime material response"},
    };
    const auto materials = service();
    for (const Case &c : cases) {
        cloud.on("POST", kMaterializeRoute, c.response);
        EXPECT_EQ(waitForError(materials->materialize(QStringLiteral("cmd-1"), QStringLiteral("l"), QStringLiteral("w"))),
                  QString::fromUtf8(c.error))
            << c.label;
    }
    // A plain-text gateway answer fails as the JSON it is not.
    cloud.on("POST", kMaterializeRoute, FakeResponse::text(502, "Bad Gateway"));
    const std::optional<QString> decoding =
        waitForError(materials->materialize(QStringLiteral("cmd-1"), QStringLiteral("l"), QStringLiteral("w")));
    ASSERT_TRUE(decoding);
    // The failure comes from decoding the body, so the status does not appear in the text.
    EXPECT_FALSE(decoding->contains(QStringLiteral("HTTP 502")));
    // Remembered to prove that the calls below are refused before anything is sent.
    const int sent = cloud.requestCount();
    // One argument is blank in each row. A lone space counts as blank, as the ids are trimmed
    // first.
    for (const auto &[command, lease, worker] :
         {std::tuple{"", "l", "w"}, std::tuple{"c", " ", "w"}, std::tuple{"c", "l", ""}})
        EXPECT_EQ(waitForError(materials->materialize(QString::fromUtf8(command), QString::fromUtf8(lease),
                                                      QString::fromUtf8(worker))),
                  QStringLiteral("skill runtime command context is incomplete"));
    EXPECT_EQ(cloud.requestCount(), sent);
}

// Walks through three attempts: refused, a wait of 250 ms, refused, a wait of 750 ms, answered.
// The waits run on the virtual clock, so the test does not sleep through them.
TEST_F(SkillRuntimeMaterialServiceTest, RetriesARefusedConnectionAfterFixedWaits)
{
    // A port where nothing listens until the third try.
    quint16 port = 0;
    {
        // Listens briefly to obtain a free port number. Leaving the scope closes it again, so
        // connecting there is refused.
        FakeCloud probe;
        port = probe.port();
    }
    ApiService refusing(QStringLiteral("http://127.0.0.1:%1").arg(port), QString(),
                        ApiServiceOptions{.userTokenProvider = [] { return std::optional<QString>(QStringLiteral("t")); },
                                          .clock = &clock});
    SkillRuntimeMaterialServiceOptions options;
    options.root = dir.filePath(QStringLiteral("Runtime/Skills"));
    options.clock = &clock;
    options.components.root = dir.filePath(QStringLiteral("Components"));
    // Built directly because the fixture's helper is tied to the API service of the running cloud.
    SkillRuntimeMaterialService materials(refusing, ExecutionHostConfig{}, options);
    // Started without waiting for its end, as the task can finish only after the loop below has
    // moved the clock.
    auto turn = startTask(materials.materializeTurn(QStringLiteral("cmd-1"), QStringLiteral("l"), QStringLiteral("w")));

    std::unique_ptr<FakeCloud> late;
    std::vector<std::chrono::milliseconds> waits;
    for (int retry = 0; retry < 2; ++retry) {
        // A single timer due within a second is taken as the wait before a retry. The count is
        // checked first, so the optional is read only when a timer exists. A task that ends early
        // also stops the wait and is reported below.
        ASSERT_TRUE(waitUntil([&] {
            return turn->done || (clock.activeTimerCount() == 1 && *clock.nextTimerIn() < 1s);
        }));
        ASSERT_FALSE(turn->done) << errorMessage(turn->error).toStdString();
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*clock.nextTimerIn());
        waits.push_back(wait);
        // The server comes up while the second wait is pending, so the attempt after that wait is
        // the first to find a listener.
        if (retry == 1) {
            late = std::make_unique<FakeCloud>(port);
            ASSERT_TRUE(late->isListening());
            late->on("POST", kMaterializeRoute,
                     FakeResponse::json(200, json::dump(answerWith(Json::array(
                                                 {material(QStringLiteral("s"), QStringLiteral("a.md"), "a")})))));
        }
        clock.advance(wait);
    }
    ASSERT_TRUE(waitUntil([&] { return turn->done; }));
    ASSERT_TRUE(turn->value) << errorMessage(turn->error).toStdString();
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{250ms, 750ms}));
    EXPECT_EQ((*turn->value)->files().size(), 1);
    // The refused attempts reached no server, so this one saw a single request.
    EXPECT_EQ(late->requests("POST", kMaterializeRoute).size(), 1);
}

TEST_F(SkillRuntimeMaterialServiceTest, ComponentsAloneGiveATurnWithoutFolder)
{
    // The archive's path cc/run.sh is also the component's entrypoint, and it reappears below the
    // install folder.
    const QByteArray archive = zipArchive({ZipEntry::file(QStringLiteral("cc/run.sh"), "echo cc\n", 0755)});
    const QString fileName = QStringLiteral("kelvra-component-computer-control-linux-x64-1.0.0.zip");
    cloud.on("GET", QStringLiteral("/dl/") + fileName, FakeResponse::text(200, archive, "application/zip"));
    Json component = Json::object();
    component["skill_id"] = SkillRuntimeMaterials::kComputerControlSkillId;
    component["component_id"] = "computer-control";
    component["version"] = "1.0.0";
    component["platform"] = "linux-x64";
    component["download_path"] = json::fromString(QStringLiteral("/dl/") + fileName);
    component["file_name"] = json::fromString(fileName);
    // Hash and size are taken from the very archive served under the download path, so the
    // description agrees with the download.
    component["sha256"] = json::fromString(sha256Hex(archive));
    component["size"] = archive.size();
    component["entrypoint"] = "cc/run.sh";

    // This kind of host with a worker token changes two things: the request goes to the admin
    // route, and it is authorized with "Worker" and that token in place of the user's "Bearer"
    // token.
    ExecutionHostConfig cloudMachine;
    cloudMachine.kind = QString::fromLatin1(ExecutionHostConfig::kCloudVm);
    cloudMachine.workerToken = QStringLiteral("worker-secret");
    // A component entry that is not an object is passed over, whereas a material that is not an
    // object fails the command.
    cloud.on("POST", QStringLiteral("/api/workers/admin/commands/cmd-9/skills/materialize"),
             FakeResponse::json(200, json::dump(answerWith(Json::array(), Json::array({"skip me", component})))));
    const auto materials = service(cloudMachine);
    const auto turn =
        waitForTask(materials->materializeTurn(QStringLiteral("cmd-9"), QStringLiteral("l"), QStringLiteral("w")));
    // Components are installed by id and version, followed by the path inside the archive.
    const QString entrypoint = dir.filePath(QStringLiteral("Components/computer-control/1.0.0/cc/run.sh"));
    // Without materials there is no private folder, yet the turn still has a runtime because of
    // its component. Callers must not take an empty folder for an empty turn.
    EXPECT_TRUE(turn->folder().isEmpty());
    EXPECT_FALSE(turn->hasMaterials());
    EXPECT_TRUE(turn->hasRuntime());
    EXPECT_TRUE(turn->usesComputerControl());
    EXPECT_EQ(turn->componentEntrypoints(), QStringList{entrypoint});
    const QString prompt = turn->composeOpenCodePrompt(QStringLiteral("Go."));
    EXPECT_FALSE(prompt.contains(QStringLiteral("are available at")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("Installed Tovira component entrypoints available for this turn:\n- ")
                                + entrypoint + u'\n'));
    EXPECT_TRUE(prompt.contains(QStringLiteral("Invoke the computer-control entrypoint above.")));
    EXPECT_TRUE(prompt.endsWith(QStringLiteral("</kelvra-runtime>\n\nGo.")));
    EXPECT_EQ(cloud.requests("POST", QStringLiteral("/api/workers/admin/commands/cmd-9/skills/materialize"))
                  .first()
                  .header("Authorization"),
              QByteArray("Worker worker-secret"));

    // Nothing at all: the empty turn, the prompt unchanged.
    cloud.on("POST", QStringLiteral("/api/workers/admin/commands/cmd-9/skills/materialize"),
             FakeResponse::json(200, json::dump(answerWith(Json::array()))));
    const auto empty = waitForTask(materials->materializeTurn(QStringLiteral("cmd-9"), QStringLiteral("l"), QStringLiteral("w")));
    EXPECT_FALSE(empty->hasRuntime());
    EXPECT_EQ(empty->composeOpenCodePrompt(QStringLiteral("Go.")), QStringLiteral("Go."));
}

TEST_F(SkillRuntimeMaterialServiceTest, ClearingTheRootEmptiesOrRemovesIt)
{
    const auto materials = service();
    const QString root = dir.filePath(QStringLiteral("Runtime/Skills"));
    // The test creates this root itself, so the mode check below covers a root that the service
    // did not make.
    dir.write(QStringLiteral("Runtime/Skills/old/skill_01/a.md"), "stale");
    waitForTask(materials->cleanupStale());
    // Needed besides the empty listing, which a missing root would give as well.
    EXPECT_TRUE(QFileInfo(root).isDir());
    EXPECT_TRUE(rootEntries().isEmpty());
    EXPECT_EQ(folderMode(root), 0700);
    // Unlike cleanupStale, this removes the root itself. The second call must finish normally with
    // the root already gone.
    waitForTask(materials->cleanupAll());
    EXPECT_FALSE(QFileInfo::exists(root));
    waitForTask(materials->cleanupAll());
}
