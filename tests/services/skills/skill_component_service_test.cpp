/*
 * Checks how a component manifest is read and how the component it names is downloaded, verified,
 * unpacked and bootstrapped on disk. Most tests pack a zip in memory, derive a manifest from its
 * bytes, let the fake cloud serve it and pass the manifest to `ensureFromJson`, which fetches the
 * file through `ApiService`. The results are then read back from a temporary folder and from the
 * cloud's request log. The archive has to be served before the installation is awaited. Tests that
 * expect a refusal also check that the component's folder holds no entries afterwards.
 */
#include "services/skills/skill_component_service.h"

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

#include <csignal>

namespace {

// Serves as the manifest's `file_name` and as the last part of its `download_path`; a manifest in
// which only one of the two is changed is refused further down.
const QString kComponentFile = QStringLiteral("kelvra-component-demo-linux-x64-1.2.3.zip");

// Takes `sha256` and `size` from the given bytes, so a manifest passes the download checks for
// exactly that archive. A test that wants a mismatch therefore serves other bytes than it passes
// here. Any platform starting with "windows" gets the Windows file name and all others the Linux
// one.
Json componentManifestJson(const QByteArray &archive, const QString &platform = QStringLiteral("linux-x64"),
                           const QString &bootstrap = QString())
{
    const QString fileName = platform.startsWith(QLatin1String("windows"))
        ? QStringLiteral("kelvra-component-demo-windows-x64-1.2.3.zip")
        : kComponentFile;
    Json manifest = Json::object();
    manifest["skill_id"] = "skill_kelvra_demo";
    manifest["component_id"] = "demo";
    manifest["version"] = "1.2.3";
    manifest["platform"] = json::fromString(platform);
    manifest["download_path"] = json::fromString(QStringLiteral("/dl/") + fileName);
    manifest["file_name"] = json::fromString(fileName);
    manifest["sha256"] = json::fromString(sha256Hex(archive));
    manifest["size"] = archive.size();
    manifest["entrypoint"] = "bin/run.sh";
    // The key is left out rather than written as an empty string, so the default manifest declares
    // no bootstrap at all.
    if (!bootstrap.isEmpty())
        manifest["bootstrap"] = json::fromString(bootstrap);
    return manifest;
}

// Gives a profile any platform name while still running scripts through `/bin/sh`, so the Windows
// path can be exercised on the test machine. The script file comes first and the component root
// second, which is why the scripts below find the root in `$1`.
SkillComponentPlatformProfile shProfile(const QString &platform)
{
    SkillComponentPlatformProfile profile;
    profile.platform = platform;
    profile.bootstrap = [](const QString &file, const QString &root) {
        return ProgramInvocation{"/bin/sh", {file.toStdString(), root.toStdString()}};
    };
    return profile;
}

class SkillComponentServiceTest : public ::testing::Test {
protected:
    // Declaration order matters: `api` is built from the cloud's address and a pointer to the
    // clock, so both must exist before it and outlive it.
    VirtualClock clock;
    FakeCloud cloud;
    ApiService api{cloud.url(), QString(), ApiServiceOptions{.clock = &clock}};
    TempDir dir;

    // Service and `api` share the one virtual clock. The receipt's time can thus be compared
    // exactly, and the bootstrap's time limit is reached by advancing the clock instead of
    // waiting.
    SkillComponentServiceOptions options(const QString &platform = QStringLiteral("linux-x64"))
    {
        SkillComponentServiceOptions made;
        made.root = dir.filePath(QStringLiteral("Components"));
        made.clock = &clock;
        made.platform = shProfile(platform);
        return made;
    }

    // Tests that loop over cases call this again for the same file name and rely on the newest
    // answer replacing the earlier one.
    void serve(const QString &fileName, const QByteArray &archive)
    {
        cloud.on("GET", QStringLiteral("/dl/") + fileName, FakeResponse::text(200, archive, "application/zip"));
    }

    // An installation lives at root, component id, version. The platform is no part of the path,
    // so a Windows manifest for demo 1.2.3 lands in this same folder.
    QString versionFolder() const { return dir.filePath(QStringLiteral("Components/demo/1.2.3")); }

    // Only the installed version (if any) and current.json: no temporaries.
    QStringList componentFolderEntries() const
    {
        // Hidden entries are listed as well, so a leftover whose name starts with a dot is
        // noticed. Sorting by name allows comparison with a fixed list. A folder that was never
        // created gives an empty list, which the refusal tests accept too.
        return QDir(dir.filePath(QStringLiteral("Components/demo")))
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
};

// Content for the entry point. The tests look at the file's path and mode and never run it.
const QByteArray kRunScript = "#!/bin/sh\necho run\n";

} // namespace

// Every case alters a single key of a manifest that is known to be accepted, so the outcome can be
// put down to that key.
TEST(SkillComponentManifestTest, ReadsAndChecksEveryRule)
{
    const QByteArray archive = zipArchive({ZipEntry::file(QStringLiteral("bin/run.sh"), kRunScript)});
    const Json valid = componentManifestJson(archive);
    const SkillComponentManifest manifest = SkillComponentManifest::fromJson(valid);
    EXPECT_EQ(manifest.entrypoint, QStringLiteral("bin/run.sh"));
    EXPECT_EQ(manifest.size, archive.size());
    EXPECT_EQ(manifest.installKey(), QStringLiteral("demo:1.2.3"));

    struct Case {
        const char *key;
        Json value;
        const char *error; // none: accepted
    };
    // Reading is lenient about form: the platform may carry spaces and capitals, a path may start
    // with `./` or use backslashes, and a size may be the string "42" or the fraction 42.9. It is
    // strict about content: `bin/../run.sh` is refused although it would stay inside the
    // component, and so is a size of 536870913, one byte more than 512 MiB. An empty entry point
    // counts as an invalid manifest, not as an unsafe path.
    const Case cases[] = {
        {"platform", " MACOS-arm64 ", nullptr},
        {"entrypoint", "./bin\\run.sh", nullptr},
        {"size", "42", nullptr},
        {"size", 42.9, nullptr},
        {"entrypoint", "bin/../run.sh", "skill component path is unsafe"},
        {"entrypoint", "/bin/run.sh", "skill component path is unsafe"},
        {"entrypoint", "C:run.sh", "skill component path is unsafe"},
        {"entrypoint", "bin//run.sh", "skill component path is unsafe"},
        {"bootstrap", "..\\setup.sh", "skill component path is unsafe"},
        {"entrypoint", "", "skill component manifest is invalid"},
        {"size", 0, "skill component manifest is invalid"},
        {"size", 536870913, "skill component manifest is invalid"},
        {"size", "many", "skill component manifest is invalid"},
        {"platform", "linux-x86", "skill component manifest is invalid"},
        {"skill_id", "skill_other_demo", "skill component manifest is invalid"},
        {"component_id", "Demo", "skill component manifest is invalid"},
        {"component_id", "demo-", "skill component manifest is invalid"},
        {"version", "1.2", "skill component manifest is invalid"},
        {"download_path", "/dl/other.zip", "skill component manifest is invalid"},
        {"file_name", "demo.zip", "skill component manifest is invalid"},
        {"sha256", "abc", "skill component manifest is invalid"},
    };
    for (const Case &c : cases) {
        Json changed = valid;
        // Replaces the key, or adds it in the case of `bootstrap`, which the valid manifest does
        // not have.
        changed[c.key] = c.value;
        // Stays empty when nothing is thrown, so accepted and refused cases go through the same
        // comparison. Exceptions other than `FormatError` are not caught and fail the test.
        std::optional<QString> error;
        try {
            SkillComponentManifest::fromJson(changed);
        } catch (const FormatError &failure) {
            error = failure.message();
        }
        EXPECT_EQ(error, c.error ? std::optional<QString>(QString::fromUtf8(c.error)) : std::nullopt)
            << c.key << " = " << c.value.dump();
    }
    // The entry point is checked before the other rules.
    Json both = valid;
    // A zero size alone would give "manifest is invalid", so the path message expected below shows
    // which check came first.
    both["size"] = 0;
    both["entrypoint"] = "../x";
    EXPECT_THROW(
        {
            try {
                SkillComponentManifest::fromJson(both);
            } catch (const FormatError &failure) {
                EXPECT_EQ(failure.message(), QStringLiteral("skill component path is unsafe"));
                // `EXPECT_THROW` checks only the type and swallows the exception. The message is
                // therefore compared in here, and the exception is thrown on for the outer check
                // to see.
                throw;
            }
        },
        FormatError);
}

TEST_F(SkillComponentServiceTest, InstallsOnceRunsTheBootstrapAndReusesTheVersion)
{
    // The script writes its first argument into a file inside the folder that argument names,
    // which later tells where and with what root it ran. The entry with a backslash in its name
    // must come out as a file in a `docs` folder, and the empty file must be created as well.
    const QByteArray archive = zipArchive({
        ZipEntry::directory(QStringLiteral("bin/")),
        ZipEntry::file(QStringLiteral("bin/run.sh"), kRunScript, 0755),
        ZipEntry::file(QStringLiteral("setup.sh"), "echo \"$1\" > \"$1/bootstrapped\"\n"),
        ZipEntry::file(QStringLiteral("docs\\empty.txt"), QByteArray()),
    });
    serve(kComponentFile, archive);
    SkillComponentService service(api, options());

    // Two callers at once share one installation.
    const Json manifest = componentManifestJson(archive, QStringLiteral("linux-x64"), QStringLiteral("setup.sh"));
    // Both tasks are started before either is awaited, so the second call arrives while the first
    // installation is still open. The single download counted below shows that it joined in.
    auto first = startTask(service.ensureFromJson(manifest));
    auto second = startTask(service.ensureFromJson(manifest));
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    ASSERT_TRUE(first->value) << errorMessage(first->error).toStdString();
    ASSERT_TRUE(second->value);
    const QString entrypoint = QDir(versionFolder()).filePath(QStringLiteral("bin/run.sh"));
    EXPECT_EQ(first->value->entrypoint, entrypoint);
    EXPECT_EQ(second->value->entrypoint, entrypoint);
    EXPECT_EQ(cloud.requests("GET", QStringLiteral("/dl/") + kComponentFile).size(), 1);

    EXPECT_TRUE(QFileInfo(entrypoint).isExecutable());
    EXPECT_TRUE(QFileInfo::exists(QDir(versionFolder()).filePath(QStringLiteral("docs/empty.txt"))));
    QFile marker(QDir(versionFolder()).filePath(QStringLiteral("bootstrapped")));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    // The root handed to the script is the final version folder, not a temporary one. The version
    // is thus already in place when the bootstrap runs, and a bootstrap that fails has to have it
    // removed again.
    EXPECT_EQ(marker.readAll().trimmed(), versionFolder().toUtf8());
    const Json receipt = jsonFixture(dir.read(QStringLiteral("Components/demo/1.2.3/.installed.json")).constData());
    QStringList receiptKeys;
    for (auto it = receipt.begin(); it != receipt.end(); ++it)
        receiptKeys << QString::fromStdString(it.key());
    // The comparison depends on order. The keys are not alphabetical, so it holds only because
    // `Json` keeps the order in which they were written.
    EXPECT_EQ(receiptKeys, (QStringList{QStringLiteral("component_id"), QStringLiteral("version"),
                                        QStringLiteral("sha256"), QStringLiteral("installed_at")}));
    EXPECT_EQ(json::text(receipt, "sha256"), sha256Hex(archive));
    // Equality holds because this test never advances the clock between the installation and this
    // line.
    EXPECT_EQ(json::text(receipt, "installed_at"), clock.now().toUtc().toIso8601());
    EXPECT_EQ(jsonFixture(dir.read(QStringLiteral("Components/demo/current.json")).constData()),
              jsonFixture(R"({"version": "1.2.3"})"));
    EXPECT_EQ(componentFolderEntries(), (QStringList{QStringLiteral("1.2.3"), QStringLiteral("current.json")}));

    // Installed: no network, even with the cloud's copy gone.
    cloud.on("GET", QStringLiteral("/dl/") + kComponentFile, FakeResponse::text(404, "gone"));
    EXPECT_EQ(waitForTask(service.ensureFromJson(manifest)).entrypoint, entrypoint);
    EXPECT_EQ(cloud.requests("GET", QStringLiteral("/dl/") + kComponentFile).size(), 1);
}

TEST_F(SkillComponentServiceTest, ABrokenOrForeignReceiptLeadsToAFreshInstallation)
{
    const QByteArray archive = zipArchive({ZipEntry::file(QStringLiteral("bin/run.sh"), kRunScript)});
    serve(kComponentFile, archive);
    SkillComponentService service(api, options());
    const Json manifest = componentManifestJson(archive);
    // This first installation is the one download that the counter below starts from.
    waitForTask(service.ensureFromJson(manifest));

    const QString receipt = QDir(versionFolder()).filePath(QStringLiteral(".installed.json"));
    // These are, in turn, text that does not parse, valid JSON that is not an object, and an
    // object whose hash belongs to another archive. None may be taken as proof of an installation,
    // and none may surface as an error.
    const QByteArray receipts[] = {"{not json", R"(["a list"])", R"({"sha256": "0000"})"};
    int downloads = 1;
    for (const QByteArray &content : receipts) {
        QFile file(receipt);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        EXPECT_EQ(waitForTask(service.ensureFromJson(manifest)).entrypoint,
                  QDir(versionFolder()).filePath(QStringLiteral("bin/run.sh")))
            << content.constData();
        // The expected count rises by one each round, to 2, 3 and 4. Each round also leaves a
        // proper receipt behind, which the next one overwrites.
        EXPECT_EQ(cloud.requests("GET", QStringLiteral("/dl/") + kComponentFile).size(), ++downloads);
        EXPECT_EQ(json::text(jsonFixture(dir.read(QStringLiteral("Components/demo/1.2.3/.installed.json")).constData()),
                             "sha256"),
                  sha256Hex(archive));
    }
}

TEST_F(SkillComponentServiceTest, RefusesHostileArchivesAndLeavesNothingBehind)
{
    // Added to most of the archives so that the entry point is present and the refusal must come
    // from the other entry.
    const ZipEntry run = ZipEntry::file(QStringLiteral("bin/run.sh"), kRunScript);
    const QByteArray zeros(4 << 20, '\0');
    struct Case {
        const char *label;
        QByteArray archive;
        const char *error;
    };
    // Each archive breaks one rule of unpacking. The entry `./` climbs nowhere but names the
    // staging folder itself, and gets a message of its own. Mode 020644 marks a character device
    // in Unix file modes. The bomb holds 4 MiB of zeros but records a size of 16, so it is caught
    // only if the bytes really expanded are counted.
    const Case cases[] = {
        {"climbs out", zipArchive({run, ZipEntry::file(QStringLiteral("bin/../../evil.txt"), "x")}),
         "skill component archive path is unsafe"},
        {"climbs out with backslashes", zipArchive({run, ZipEntry::file(QStringLiteral("..\\evil.txt"), "x")}),
         "skill component archive path is unsafe"},
        {"absolute", zipArchive({run, ZipEntry::file(QStringLiteral("/tmp/evil.txt"), "x")}),
         "skill component archive path is unsafe"},
        {"drive", zipArchive({run, ZipEntry::file(QStringLiteral("C:evil.txt"), "x")}),
         "skill component archive path is unsafe"},
        {"the staging folder itself", zipArchive({run, ZipEntry::directory(QStringLiteral("./"))}),
         "skill component archive escaped staging"},
        {"symbolic link", zipArchive({ZipEntry::symlink(QStringLiteral("bin/run.sh"), QStringLiteral("/etc/passwd"))}),
         "skill component archive holds a link or a special file"},
        {"device", withUnixMode(zipArchive({run, ZipEntry::file(QStringLiteral("dev"), "x")}), QStringLiteral("dev"), 020644),
         "skill component archive holds a link or a special file"},
        {"bomb", withRecordedSize(zipArchive({run, ZipEntry::file(QStringLiteral("zeros.bin"), zeros)}),
                                  QStringLiteral("zeros.bin"), 16),
         "skill component archive is too large"},
        {"no entry point", zipArchive({ZipEntry::file(QStringLiteral("bin/other.sh"), kRunScript)}),
         "skill component entrypoint is missing"},
        {"not a zip", QByteArray("plain text, not an archive"), "skill component archive is unreadable"},
    };
    SkillComponentServiceOptions made = options();
    // The limit is 1048576 bytes, a quarter of the 4194304 zeros in the bomb, while the other
    // archives stay far below it.
    made.maxExpandedBytes = 1 << 20;
    SkillComponentService service(api, made);
    for (const Case &c : cases) {
        serve(kComponentFile, c.archive);
        // The manifest is made from the very bytes being served, so size and hash agree and the
        // download is accepted. Whatever is refused here is refused while unpacking. One service
        // handles all cases under the same component and version, so a failure must not be
        // remembered for the next attempt.
        const std::optional<QString> error = waitForError(service.ensureFromJson(componentManifestJson(c.archive)));
        ASSERT_TRUE(error) << c.label;
        // Only the start is compared, which leaves room for details after the fixed text.
        EXPECT_TRUE(error->startsWith(QString::fromUtf8(c.error))) << c.label << ": " << error->toStdString();
        EXPECT_TRUE(componentFolderEntries().isEmpty()) << c.label << ": " << componentFolderEntries().join(u',').toStdString();
        EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("evil.txt"))));
    }
}

TEST_F(SkillComponentServiceTest, RejectsDownloadsThatDoNotMatchTheManifest)
{
    const QByteArray archive = zipArchive({ZipEntry::file(QStringLiteral("bin/run.sh"), kRunScript)});
    QByteArray tampered = archive;
    // XOR with a value other than zero always changes the byte. The length stays the same, so the
    // size checks pass and only the hash can tell the difference.
    tampered[tampered.size() - 1] = char(tampered.back() ^ 0x5a);
    struct Case {
        const char *label;
        FakeResponse response;
        const char *error;
    };
    // The manifest is the same throughout and only the answer varies. Two answers are too long but
    // fail differently: 5 extra bytes in a plain answer are reported as a changed size, 100 extra
    // in a generated one as exceeding the declared size. A generated body 10 bytes short is
    // reported as incomplete.
    const Case cases[] = {
        {"missing", FakeResponse::text(404, "missing"), "skill component download failed: HTTP 404"},
        {"announced size", FakeResponse::text(200, archive + "extra"), "skill component size changed"},
        {"longer body", FakeResponse::generated(archive.size() + 100), "skill component exceeds declared size"},
        {"shorter body", FakeResponse::generated(archive.size() - 10), "skill component download is incomplete"},
        {"other bytes", FakeResponse::text(200, tampered), "skill component integrity check failed"},
    };
    SkillComponentService service(api, options());
    for (const Case &c : cases) {
        cloud.on("GET", QStringLiteral("/dl/") + kComponentFile, c.response);
        EXPECT_EQ(waitForError(service.ensureFromJson(componentManifestJson(archive))), QString::fromUtf8(c.error))
            << c.label;
        EXPECT_TRUE(componentFolderEntries().isEmpty()) << c.label;
    }

    // Plain http goes only to this machine's loopback names.
    ApiService remote(QStringLiteral("http://127.0.0.2:9"), QString(), ApiServiceOptions{.clock = &clock});
    SkillComponentService remoteService(remote, options());
    EXPECT_EQ(waitForError(remoteService.ensureFromJson(componentManifestJson(archive))),
              QStringLiteral("skill component download requires HTTPS"));
}

TEST_F(SkillComponentServiceTest, InstallsOnlyComponentsOfItsOwnPlatform)
{
    const QByteArray archive = zipArchive({ZipEntry::file(QStringLiteral("bin/run.sh"), kRunScript),
                                           ZipEntry::file(QStringLiteral("setup.ps1"), "exit 0\n")});
    // The script is named like a PowerShell file, but `exit 0` means the same to `/bin/sh`, which
    // is what the test profile starts.
    const Json windows = componentManifestJson(archive, QStringLiteral("windows-x64"), QStringLiteral("setup.ps1"));
    serve(json::text(windows, "file_name"), archive);

    SkillComponentService linux(api, options(QStringLiteral("linux-x64")));
    EXPECT_EQ(waitForError(linux.ensureFromJson(windows)),
              QStringLiteral("skill component is unavailable on this platform"));
    // The platform is compared before anything is requested. This has to be checked here, since
    // the Windows service below does download.
    EXPECT_EQ(cloud.requestCount(), 0);

    // Under a Windows profile the same manifest installs, its bootstrap run
    // through the profile's program.
    SkillComponentService windowsService(api, options(QStringLiteral("windows-x64")));
    EXPECT_EQ(waitForTask(windowsService.ensureFromJson(windows)).entrypoint,
              QDir(versionFolder()).filePath(QStringLiteral("bin/run.sh")));

    // The real profile of this system.
    EXPECT_EQ(SkillComponentPlatformProfile::current().platform, QStringLiteral("linux-x64"));
    const ProgramInvocation invocation =
        SkillComponentPlatformProfile::current().bootstrap(QStringLiteral("/c/setup.sh"), QStringLiteral("/c"));
    EXPECT_EQ(invocation.program, "/bin/sh");
    // The real profile puts `-ComponentRoot` between script and root, so a script started by it
    // finds the root in `$2`, not in `$1` as under `shProfile`.
    EXPECT_EQ(invocation.arguments, (std::vector<std::string>{"/c/setup.sh", "-ComponentRoot", "/c"}));
}

TEST_F(SkillComponentServiceTest, AFailedBootstrapLeavesNoVersionInstalled)
{
    struct Case {
        const char *label;
        QByteArray script;
        const char *bootstrap;
        const char *error;
    };
    // A script that writes nothing to its error output gets the general message. Otherwise its own
    // words are reported, trimmed, so `  disk full  ` becomes `disk full` and the exit status 3 is
    // not mentioned. The last case names a script that the archive does not hold.
    const Case cases[] = {
        {"silent failure", "exit 1\n", "setup.sh", "component bootstrap failed"},
        {"failure with a reason", "echo '  disk full  ' >&2; exit 3\n", "setup.sh", "disk full"},
        {"missing script", "exit 0\n", "other.sh", "skill component bootstrap is missing"},
    };
    SkillComponentService service(api, options());
    for (const Case &c : cases) {
        const QByteArray archive = zipArchive({ZipEntry::file(QStringLiteral("bin/run.sh"), kRunScript),
                                               ZipEntry::file(QStringLiteral("setup.sh"), c.script)});
        serve(kComponentFile, archive);
        EXPECT_EQ(waitForError(service.ensureFromJson(
                      componentManifestJson(archive, QStringLiteral("linux-x64"), QString::fromUtf8(c.bootstrap)))),
                  QString::fromUtf8(c.error))
            << c.label;
        // An empty list also means that `current.json` was not left pointing at the failed
        // version.
        EXPECT_TRUE(componentFolderEntries().isEmpty()) << c.label;
    }
}

TEST_F(SkillComponentServiceTest, ABootstrapThatOutlivesItsWaitIsEndedWithWhatItStarted)
{
    // The script starts a child of its own and waits for it.
    const QByteArray script = "sleep 300 &\necho $! > \"$1/../../child.pid\"\nwait\n";
    const QByteArray archive = zipArchive({ZipEntry::file(QStringLiteral("bin/run.sh"), kRunScript),
                                           ZipEntry::file(QStringLiteral("setup.sh"), script)});
    serve(kComponentFile, archive);
    SkillComponentService service(api, options());
    auto install = startTask(
        service.ensureFromJson(componentManifestJson(archive, QStringLiteral("linux-x64"), QStringLiteral("setup.sh"))));
    // The script writes to `$1/../../child.pid`. From `Components/demo/1.2.3` two steps up lead to
    // `Components`, outside the component's own folder, so the file survives the cleanup and does
    // not disturb the check for leftovers.
    const QString pidFile = dir.filePath(QStringLiteral("Components/child.pid"));
    // Waits for content and not merely for the file, because the shell creates it before `echo`
    // writes the number. It also ensures that the bootstrap is running before the clock moves.
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(pidFile).size() > 0; }));
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const pid_t child = pid_t(file.readAll().trimmed().toLongLong());
    // Guards the `kill` at the end: a process id of 0 would address the test's own process group.
    ASSERT_GT(child, 0);

    // Only virtual time passes. The child's `sleep 300` runs on real time, so it cannot have ended
    // by itself when it is looked at below.
    clock.advance(std::chrono::seconds(1800));
    ASSERT_TRUE(waitUntil([&] { return install->done; }));
    EXPECT_EQ(errorMessage(install->error), QStringLiteral("skill component bootstrap timed out"));
    EXPECT_TRUE(componentFolderEntries().isEmpty());
    // The script's own child went with it (gone, or a zombie awaiting its
    // reaper).
    const auto childEnded = [child] {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
        // The entry under `/proc` vanishes once the process has been reaped.
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        // The state follows the command name, which is in parentheses and may contain some itself,
        // so the last one is searched for. In `4242 (sleep) Z 1` it is at index 11, and the state
        // is the character at index 13.
        const qsizetype close = line.lastIndexOf(')');
        return close > 0 && line.mid(close + 2, 1) == "Z";
    };
    // Polled, because a process need not be gone at the moment its signal is sent.
    EXPECT_TRUE(waitUntil(childEnded));
    // Reached with a living child only when the check above has failed; it keeps the sleeper from
    // outliving the tests.
    if (!childEnded())
        ::kill(child, SIGKILL);
}
